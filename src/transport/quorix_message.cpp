/*
 * Builds and reads the envelope of daemon messages: a header holding the envelope version, a type
 * number, a 48-bit seconds stamp and the protocol API number, followed by a protobuf payload.
 * fromProto asks the proto for its size, allocates a message of header plus payload through the
 * ZMQ::Message base, has the constructor write the header, then serializes into the payload span.
 * A failure is recorded on the message with fail() and an errno code, not thrown, so callers check
 * valid(). ScryMessageWithId puts a 32-bit reference word between header and body. checkEnvelope
 * judges a received reply against the type a waiting state expects.
 */
#include "transport/quorix_message.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

#include <google/protobuf/message_lite.h>

#include "support/ktime.h"

namespace Quorix {

namespace {

constexpr std::size_t kTypeCount = static_cast<std::size_t>(MessageType::INVALID);
// Keeps the low 48 bits of the seconds, the width of the stamp in the header.
constexpr std::uint64_t kTimestampMask = (std::uint64_t{1} << 48) - 1;

constexpr std::array<std::string_view, kTypeCount + 1> kTypeNames = {
    "LOGIN",
    "LOGIN_ACK",
    "ACK",
    "NACK",
    "GET_REQUEST_ID",
    "REQUEST_ID",
    "GET_CONF_ID",
    "CONF_ID",
    "GET_CONF",
    "CONF",
    "RINIT",
    "RINIT_DATA",
    "RSHUTDOWN_DATA",
    "RSHUTDOWN",
    "SCRY_FUNCTIONS",
    "SCRY_ERROR",
    "SCRY_STORAGE",
    "SCRY_SUPERGLOBALS",
    "SCRY_RESPONSE_HEADERS",
    "SCRY_REQUEST_HEADERS",
    "SCRY_RAW_POST_DATA",
    "SCRY_RESPONSE_BODY",
    "SCRY_SQL_CONNECTIONS",
    "SCRY_SQL_TRANSACTIONS",
    "SCRY_SQL_QUERIES",
    "MON_SERVER_VARS",
    "MON_FUNCTION_ERROR",
    "MON_SLOW_FUNCTION_EXEC",
    "MON_PHP_ERROR",
    "MON_SLOW_REQUEST",
    "MON_HIGH_MEMORY_USAGE",
    "MON_CUSTOM_EVENT",
    "CT_REQUESTED",
    "CT_HEADER",
    "CT_DATA",
    "CT_ADD_DATA",
    "JQ_HAS_QUEUE",
    "JQ_GET_QUEUES",
    "JQ_QUEUES",
    "JQ_CREATE_QUEUE",
    "JQ_QUEUE",
    "JQ_MODIFY_QUEUE",
    "JQ_DELETE_QUEUE",
    "JQ_IS_QUEUE_SUSPENDED",
    "JQ_SUSPEND_QUEUE",
    "JQ_RESUME_QUEUE",
    "JQ_QUEUE_JOB",
    "JQ_JOB",
    "JQ_JOB_SCHEDULED_EVENT",
    "JQ_GET_JOBS",
    "JQ_JOBS",
    "JQ_DELETE_JOB",
    "JQ_RESULT",
    "JQ_DONE",
    "INVALID",
};

// Writes `proto` into `target`, which has exactly the size ByteSizeLong() just returned.
// The cached sizes of that call are reused, so the message is walked only once more.
bool serializeInto(const google::protobuf::MessageLite& proto, std::span<std::uint8_t> target) {
    // A proto with no fields set serializes to zero bytes, so an empty payload counts as success.
    if (target.empty()) return true;
    // The write must end exactly at the end of the target; a size that changed since ByteSizeLong
    // cached it fails here.
    return proto.SerializeWithCachedSizesToArray(target.data()) == target.data() + target.size();
}

// `a + b`, or SIZE_MAX (which no allocation satisfies) when the sum overflows.
std::size_t saturatingAdd(std::size_t a, std::size_t b) {
    std::size_t sum = 0;
    // Example: SIZE_MAX - 4 plus 12 overflows, so SIZE_MAX is returned and the allocation of the
    // message fails instead of wrapping to a small size.
    return __builtin_add_overflow(a, b, &sum) ? SIZE_MAX : sum;
}

// Wall-clock seconds for the envelope time stamp.
std::int64_t envelopeSeconds() {
    return KTime::now().sec;
}

}  // namespace

std::string_view messageTypeName(MessageType type) {
    const auto index = static_cast<std::size_t>(type);
    // Any number at or beyond the count of types is named by the last entry, "INVALID".
    return kTypeNames[index < kTypeCount ? index : kTypeCount];
}

bool parseProto(std::span<const std::uint8_t> bytes, google::protobuf::MessageLite& proto) {
    // ParseFromArray takes an int length, so larger inputs are refused before the cast could wrap.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
    return proto.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// ---- Message ----------------------------------------------------------------

Message::Message(MessageType type, std::size_t payloadSize)
    : ZMQ::Message(saturatingAdd(kHeaderSize, payloadSize)) {
    // The header is written only when the allocation succeeded; an invalid message carries no
    // header.
    if (valid()) writeHeader(data(), type, envelopeSeconds());
}

template <typename Built, typename Make, typename Target>
Built Message::serialized(const google::protobuf::MessageLite& proto, Make make, Target target) {
    // ByteSizeLong caches sizes that serializeInto reuses, so it must run right before
    // serialization without the proto changing in between.
    const std::size_t size = proto.ByteSizeLong();
    // Protobuf refuses to serialize anything of 2 GiB or more.
    if (size > static_cast<std::size_t>(INT_MAX)) {
        Built tooLarge;
        tooLarge.fail(EMSGSIZE);
        return tooLarge;
    }
    Built built = make(size);
    // A message whose allocation failed is returned as it is; one that was allocated but not
    // filled completely is marked with EPROTO.
    if (built.valid() && !serializeInto(proto, target(built))) built.fail(EPROTO);
    return built;
}

Message Message::fromProto(MessageType type, const google::protobuf::MessageLite& proto) {
    return serialized<Message>(
        proto, [type](std::size_t size) { return Message(type, size); },
        [](Message& message) { return message.payload(); });
}

void Message::writeHeader(std::uint8_t* header, MessageType type, std::int64_t seconds) {
    const auto number = static_cast<unsigned>(type);
    // Byte 0 holds the version in its high nibble and bits 8 to 11 of the type number in its low
    // nibble; byte 1 holds the low 8 bits. Example: type number 0x123 puts 0x1 in the low nibble
    // of byte 0 and 0x23 in byte 1.
    header[0] = static_cast<std::uint8_t>(kEnvelopeVersion << 4 | (number >> 8 & 0x0F));
    header[1] = static_cast<std::uint8_t>(number);
    const std::uint64_t stamp = static_cast<std::uint64_t>(seconds) & kTimestampMask;
    // Bytes 2 to 7 hold the stamp big-endian, most significant byte first, and bytes 8 to 11 hold
    // the API number.
    for (int i = 0; i < 6; ++i)
        header[2 + i] = static_cast<std::uint8_t>(stamp >> (8 * (5 - i)));
    storeBigEndian32(header + 8, kProtocolApi);
}

MessageType Message::type() const {
    if (!hasHeader()) return MessageType::INVALID;
    const std::uint8_t* header = data();
    // Reassembles the 12-bit type number from the two header bytes written by writeHeader.
    const unsigned number = (header[0] & 0x0Fu) << 8 | header[1];
    return number < kTypeCount ? static_cast<MessageType>(number) : MessageType::INVALID;
}

unsigned Message::version() const {
    return hasHeader() ? data()[0] >> 4 : kNoVersion;
}

std::int64_t Message::apiNumber() const {
    return hasHeader() ? loadBigEndian32(data() + 8) : kNoApiNumber;
}

std::uint64_t Message::timestamp() const {
    if (!hasHeader()) return 0;
    std::uint64_t stamp = 0;
    // Reads bytes 2 to 7 big-endian, the inverse of writeHeader; a message without a header reads
    // as 0.
    for (int i = 2; i < 8; ++i)
        stamp = stamp << 8 | data()[i];
    return stamp;
}

std::span<const std::uint8_t> Message::bytesFrom(std::size_t offset) const {
    // An offset at or past the end gives an empty span, so a header-only message has an empty
    // payload.
    if (!valid() || size() <= offset) return {};
    return {data() + offset, size() - offset};
}

std::span<std::uint8_t> Message::bytesFrom(std::size_t offset) {
    const auto view = std::as_const(*this).bytesFrom(offset);
    // Casting the const away is valid because this overload is only reached through a non-const
    // message.
    return {const_cast<std::uint8_t*>(view.data()), view.size()};
}

// ---- ScryMessageWithId ------------------------------------------------------

ScryMessageWithId::ScryMessageWithId(MessageType type, std::uint32_t internalId, std::size_t bodySize)
    : Message(type, saturatingAdd(kReferenceSize, bodySize)) {
    // The reference word directly after the header carries the internal id tagged with
    // kInternalFlag.
    if (valid()) storeBigEndian32(data() + kHeaderSize, kInternalFlag | internalId);
}

ScryMessageWithId ScryMessageWithId::fromProto(MessageType type, std::uint32_t internalId,
                                               const google::protobuf::MessageLite& proto) {
    return serialized<ScryMessageWithId>(
        proto, [type, internalId](std::size_t size) { return ScryMessageWithId(type, internalId, size); },
        [](ScryMessageWithId& message) { return message.body(); });
}

std::uint32_t ScryMessageWithId::requestReference() const {
    return hasReference() ? loadBigEndian32(data() + kHeaderSize) : 0;
}

std::uint32_t ScryMessageWithId::internalId() const {
    const std::uint32_t reference = requestReference();
    // Only a flagged reference is an internal id; an external id, or a message too short to hold a
    // reference, gives 0.
    return reference & kInternalFlag ? reference & ~kInternalFlag : 0;
}

bool ScryMessageWithId::setExternalId(std::uint32_t externalId) {
    if (!hasReference()) return false;
    // The flag is cleared, so internalId() returns 0 for this message afterwards.
    storeBigEndian32(data() + kHeaderSize, externalId & ~kInternalFlag);
    return true;
}

// ---- received envelopes -----------------------------------------------------

EnvelopeCheck checkEnvelope(const Message& reply, MessageType expected) {
    EnvelopeCheck check{EnvelopeFault::None, reply.version(), reply.apiNumber(), reply.type()};
    // Version is checked first, then API number, then NACK, then type: a reply that fails several
    // checks reports only the first.
    if (check.version != kEnvelopeVersion) {
        check.fault = EnvelopeFault::Version;
    } else if (check.apiNumber != kProtocolApi) {
        check.fault = EnvelopeFault::Api;
    } else if (check.type == MessageType::NACK) {
        check.fault = EnvelopeFault::Nack;
    } else if (check.type != expected) {
        check.fault = EnvelopeFault::Type;
    }
    return check;
}

}  // namespace Quorix
