#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "transport/zmq_owners.h"

namespace google::protobuf {
class MessageLite;
}

// The daemon envelope: every message exchanged with quorixd is a 12-byte header
// followed by a payload. Header, big-endian throughout:
//   byte 0 high nibble  envelope version (3)
//   byte 0 low nibble + byte 1  message type (12 bits)
//   bytes 2-7  wall-clock seconds when the envelope was built, low 48 bits
//   bytes 8-11  protocol API number
namespace Quorix {

enum class MessageType : std::uint16_t {
    LOGIN = 0,
    LOGIN_ACK = 1,
    ACK = 2,
    NACK = 3,
    GET_REQUEST_ID = 4,
    REQUEST_ID = 5,
    GET_CONF_ID = 6,
    CONF_ID = 7,
    GET_CONF = 8,
    CONF = 9,
    RINIT = 10,
    RINIT_DATA = 11,
    RSHUTDOWN_DATA = 12,
    RSHUTDOWN = 13,
    SCRY_FUNCTIONS = 14,
    SCRY_ERROR = 15,
    SCRY_STORAGE = 16,
    SCRY_SUPERGLOBALS = 17,
    SCRY_RESPONSE_HEADERS = 18,
    SCRY_REQUEST_HEADERS = 19,
    SCRY_RAW_POST_DATA = 20,
    SCRY_RESPONSE_BODY = 21,
    SCRY_SQL_CONNECTIONS = 22,
    SCRY_SQL_TRANSACTIONS = 23,
    SCRY_SQL_QUERIES = 24,
    MON_SERVER_VARS = 25,
    MON_FUNCTION_ERROR = 26,
    MON_SLOW_FUNCTION_EXEC = 27,
    MON_PHP_ERROR = 28,
    MON_SLOW_REQUEST = 29,
    MON_HIGH_MEMORY_USAGE = 30,
    MON_CUSTOM_EVENT = 31,
    CT_REQUESTED = 32,
    CT_HEADER = 33,
    CT_DATA = 34,
    CT_ADD_DATA = 35,
    JQ_HAS_QUEUE = 36,
    JQ_GET_QUEUES = 37,
    JQ_QUEUES = 38,
    JQ_CREATE_QUEUE = 39,
    JQ_QUEUE = 40,
    JQ_MODIFY_QUEUE = 41,
    JQ_DELETE_QUEUE = 42,
    JQ_IS_QUEUE_SUSPENDED = 43,
    JQ_SUSPEND_QUEUE = 44,
    JQ_RESUME_QUEUE = 45,
    JQ_QUEUE_JOB = 46,
    JQ_JOB = 47,
    JQ_JOB_SCHEDULED_EVENT = 48,
    JQ_GET_JOBS = 49,
    JQ_JOBS = 50,
    JQ_DELETE_JOB = 51,
    JQ_RESULT = 52,
    JQ_DONE = 53,
    // One past the last real type: stands for "invalid".
    INVALID = 54,
};

// The type's name as used in log texts ("RINIT", "MON_SERVER_VARS"); "INVALID" for 54 and above.
std::string_view messageTypeName(MessageType type);

inline constexpr unsigned kEnvelopeVersion = 3;
inline constexpr std::uint32_t kProtocolApi = 20250603;
inline constexpr std::size_t kHeaderSize = 12;
// Reported by version() and apiNumber() for messages too short to have a header.
inline constexpr unsigned kNoVersion = 15;
inline constexpr std::int64_t kNoApiNumber = -1;

inline std::uint32_t loadBigEndian32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
           std::uint32_t{bytes[3]};
}

inline void storeBigEndian32(std::uint8_t* bytes, std::uint32_t value) {
    bytes[0] = static_cast<std::uint8_t>(value >> 24);
    bytes[1] = static_cast<std::uint8_t>(value >> 16);
    bytes[2] = static_cast<std::uint8_t>(value >> 8);
    bytes[3] = static_cast<std::uint8_t>(value);
}

// Parses `bytes` into `proto` (an empty span parses as an empty message).
bool parseProto(std::span<const std::uint8_t> bytes, google::protobuf::MessageLite& proto);

class Message : public ZMQ::Message {
  public:
    // An empty message to receive into.
    Message() = default;
    // A message of `type` with room for `payloadSize` payload bytes; the header is written
    // with the current time. When the allocation fails valid() is false.
    Message(MessageType type, std::size_t payloadSize);

    // A message of `type` whose payload is `proto` serialized; invalid when serialization fails.
    static Message fromProto(MessageType type, const google::protobuf::MessageLite& proto);

    // Writes the 12 header bytes; `seconds` is the wall-clock time to stamp.
    static void writeHeader(std::uint8_t* header, MessageType type, std::int64_t seconds);

    // INVALID when the message is not valid, shorter than the header, or of a type above 54.
    MessageType type() const;
    // kNoVersion / kNoApiNumber when the message is shorter than the header.
    unsigned version() const;
    std::int64_t apiNumber() const;
    // The 48-bit time stamp; 0 when the message is shorter than the header.
    std::uint64_t timestamp() const;

    // The bytes after the header; an empty span with a null pointer when there are none.
    std::span<const std::uint8_t> payload() const { return bytesFrom(kHeaderSize); }
    std::span<std::uint8_t> payload() { return bytesFrom(kHeaderSize); }
    bool parsePayload(google::protobuf::MessageLite& proto) const { return parseProto(payload(), proto); }

  protected:
    bool hasHeader() const { return valid() && size() >= kHeaderSize; }
    // The bytes from `offset` on; an empty span with a null pointer when there are none.
    std::span<const std::uint8_t> bytesFrom(std::size_t offset) const;
    std::span<std::uint8_t> bytesFrom(std::size_t offset);

    // Builds a `Built` with `make(size)` and serializes `proto` into `target(built)`;
    // the result is invalid when `proto` cannot be serialized.
    template <typename Built, typename Make, typename Target>
    static Built serialized(const google::protobuf::MessageLite& proto, Make make, Target target);
};

// A per-request message: its payload starts with the 4-byte big-endian request
// reference, then the body (a serialized protobuf, raw trace data or nothing).
// The PHP side writes the internal request id with bit 31 set; the worker rewrites
// the field to the daemon's external id (bit 31 clear) just before forwarding.
class ScryMessageWithId : public Message {
  public:
    static constexpr std::uint32_t kInternalFlag = 0x80000000u;
    static constexpr std::size_t kReferenceSize = 4;
    static constexpr std::size_t kBodyOffset = kHeaderSize + kReferenceSize;

    // An empty message to receive into.
    ScryMessageWithId() = default;
    // A message of `type` for `internalId` with room for `bodySize` body bytes.
    ScryMessageWithId(MessageType type, std::uint32_t internalId, std::size_t bodySize);

    // A message of `type` for `internalId` whose body is `proto` serialized; invalid
    // when serialization fails.
    static ScryMessageWithId fromProto(MessageType type, std::uint32_t internalId,
                                       const google::protobuf::MessageLite& proto);

    // The raw reference field; 0 when the message has none.
    std::uint32_t requestReference() const;
    // The internal request id, or 0 when the field holds an external id or is missing.
    std::uint32_t internalId() const;
    // Rewrites the field to the daemon's id (bit 31 is kept clear); false when there is no field.
    bool setExternalId(std::uint32_t externalId);

    // The bytes after the request reference; empty (null pointer) when there are none.
    std::span<const std::uint8_t> body() const { return bytesFrom(kBodyOffset); }
    std::span<std::uint8_t> body() { return bytesFrom(kBodyOffset); }
    bool parseBody(google::protobuf::MessageLite& proto) const { return parseProto(body(), proto); }

  private:
    bool hasReference() const { return valid() && size() >= kBodyOffset; }
};

// Outcome of the checks on a received envelope, in the order they are applied.
enum class EnvelopeFault : std::uint8_t {
    None,     // the expected type with a good version and API number
    Version,  // version is not kEnvelopeVersion
    Api,      // API number is not kProtocolApi
    Nack,     // the daemon refused: the payload is a KorvaPHP::Error
    Type,     // some other type than the one expected
};

// What a received envelope carried, so that each receiver can log its own text.
struct EnvelopeCheck {
    EnvelopeFault fault;
    unsigned version;
    std::int64_t apiNumber;
    MessageType type;

    bool ok() const { return fault == EnvelopeFault::None; }
};

EnvelopeCheck checkEnvelope(const Message& reply, MessageType expected);

}  // namespace Quorix

// Message types appear in log lines as their numbers.
template <>
struct fmt::formatter<Quorix::MessageType> : fmt::formatter<unsigned> {
    template <typename FormatContext>
    auto format(Quorix::MessageType type, FormatContext& context) const {
        return fmt::formatter<unsigned>::format(static_cast<unsigned>(type), context);
    }
};
