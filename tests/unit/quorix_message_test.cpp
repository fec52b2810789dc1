/*
 * Tests the Quorix message envelope. This covers the 12-byte header written by writeHeader,
 * messages built with room for a payload, and ScryMessageWithId, which puts a 4-byte request
 * reference before its body. Received messages pass through a real inproc PUSH/PULL pair, so
 * header parsing runs on bytes as they arrive, including short and out-of-range frames.
 * checkEnvelope is tested for the fault it reports and the values it read. Protobuf payloads are
 * serialised into messages and parsed back, both directly and across the socket pair.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "korvaphp.pb.h"
#include "login.pb.h"
#include "support/ktime.h"
#include "transport/quorix_message.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Quorix::MessageType;

// Copies a message's bytes so two messages can be compared, or one can be kept after ZeroMQ
// empties it.
Bytes bytesOf(const ZMQ::Message& message) {
    return {message.data(), message.data() + message.size()};
}

// A bare header of kHeaderSize bytes for the given type and seconds; tests then alter it byte by
// byte.
Bytes header(MessageType type, std::int64_t seconds) {
    Bytes bytes(Quorix::kHeaderSize);
    Quorix::Message::writeHeader(bytes.data(), type, seconds);
    return bytes;
}

// Delivers raw bytes through a real PUSH/PULL pair, as a daemon reply would arrive.
class InprocPair : public ::testing::Test {
  protected:
    // The PULL end binds the inproc name before the PUSH end connects to it.
    void SetUp() override {
        ASSERT_TRUE(pull_.bind("inproc://quorix-message-test"));
        ASSERT_TRUE(push_.connect("inproc://quorix-message-test"));
    }

    // Received defaults to Quorix::Message; passing ScryMessageWithId reads the same frame as one
    // with a request reference.
    template <typename Received = Quorix::Message>
    Received deliver(const Bytes& bytes) {
        ZMQ::Message raw(bytes.size());
        // An empty byte list becomes a zero-length frame with nothing to copy.
        if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), raw.data());
        EXPECT_TRUE(push_.send(raw));
        Received received;
        EXPECT_TRUE(pull_.receive(received));
        return received;
    }

    // Declared before both sockets, so member order builds it first and destroys it last.
    ZMQ::Context context_;
    ZMQ::Socket pull_{context_, ZMQ_PULL};
    ZMQ::Socket push_{context_, ZMQ_PUSH};
};

TEST(QuorixEnvelope, HeaderBytes) {
    struct Case {
        MessageType type;
        std::int64_t seconds;
        Bytes expected;
    };
    // Each case lists the full header for one type and seconds value, and the last four bytes are
    // the same in every case.
    const Case cases[] = {
        {MessageType::LOGIN, 0, {0x30, 0x00, 0, 0, 0, 0, 0, 0, 0x01, 0x34, 0xFF, 0xEB}},
        {MessageType::RINIT,
         0x0102030405,
         {0x30, 0x0A, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x01, 0x34, 0xFF, 0xEB}},
        {MessageType::JQ_DONE, 1, {0x30, 0x35, 0, 0, 0, 0, 0, 0x01, 0x01, 0x34, 0xFF, 0xEB}},
        // 2^32 + 1 seconds: the time stamp is not cut to 32 bits.
        {MessageType::ACK,
         (std::int64_t{1} << 32) + 1,
         {0x30, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01, 0x34, 0xFF, 0xEB}},
        // Only the low 48 bits of the seconds are kept.
        {MessageType::CONF,
         0x123456789ABCDEF0,
         {0x30, 0x09, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x34, 0xFF, 0xEB}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(header(c.type, c.seconds), c.expected) << Quorix::messageTypeName(c.type);
    }
}

TEST(QuorixEnvelope, BuiltMessageCarriesHeaderAndPayloadRoom) {
    // The time stamp must lie between clock readings taken just before and just after
    // construction, compared in whole seconds.
    const std::int64_t before = KTime::now().sec;
    Quorix::Message message(MessageType::MON_SERVER_VARS, 5);
    const std::int64_t after = KTime::now().sec;
    ASSERT_TRUE(message.valid());
    // 12 header bytes plus the 5 asked for give 17, and the payload starts right after the header,
    // at offset 12.
    EXPECT_EQ(message.size(), 17u);
    EXPECT_EQ(message.type(), MessageType::MON_SERVER_VARS);
    EXPECT_EQ(message.version(), 3u);
    EXPECT_EQ(message.apiNumber(), 20250603);
    EXPECT_GE(message.timestamp(), static_cast<std::uint64_t>(before));
    EXPECT_LE(message.timestamp(), static_cast<std::uint64_t>(after));
    ASSERT_EQ(message.payload().size(), 5u);
    EXPECT_EQ(message.payload().data(), message.data() + 12);
}

TEST(QuorixEnvelope, TwoEnvelopesDifferOnlyInTimeStamp) {
    Quorix::ScryMessageWithId first(MessageType::RSHUTDOWN, 9, 0);
    Quorix::ScryMessageWithId second(MessageType::RSHUTDOWN, 9, 0);
    Bytes a = bytesOf(first), b = bytesOf(second);
    ASSERT_EQ(a.size(), b.size());
    // Bytes 2 to 7 carry the time stamp. They are cleared in both copies, so the envelopes compare
    // equal when everything else matches.
    std::fill(a.begin() + 2, a.begin() + 8, 0);
    std::fill(b.begin() + 2, b.begin() + 8, 0);
    EXPECT_EQ(a, b);
}

TEST(QuorixEnvelope, HeaderOnlyMessageHasEmptyPayload) {
    Quorix::Message message(MessageType::GET_CONF_ID, 0);
    ASSERT_TRUE(message.valid());
    EXPECT_EQ(message.size(), 12u);
    EXPECT_EQ(message.type(), MessageType::GET_CONF_ID);
    // With no payload bytes the view has a null pointer and size 0, and parsing it into a protobuf
    // still succeeds, as parsing empty input does.
    EXPECT_EQ(message.payload().data(), nullptr);
    EXPECT_EQ(message.payload().size(), 0u);
    korva::protobuf::KorvaPHP::Error error;
    EXPECT_TRUE(message.parsePayload(error));
}

TEST(QuorixEnvelope, OversizedMessagesAreInvalidNotWrapped) {
    // Sizes whose sum with the header would wrap must fail, not allocate a tiny block.
    Quorix::Message message(MessageType::CT_DATA, SIZE_MAX - 4);
    // SIZE_MAX - 4 plus the 12-byte header wraps, so the message reports ENOMEM and type INVALID
    // instead.
    EXPECT_FALSE(message.valid());
    EXPECT_EQ(message.lastErrno(), ENOMEM);
    EXPECT_EQ(message.type(), MessageType::INVALID);
    // SIZE_MAX - 14 plus the 16 leading bytes wraps the same way, and the body stays empty.
    Quorix::ScryMessageWithId withId(MessageType::CT_DATA, 1, SIZE_MAX - 14);
    EXPECT_FALSE(withId.valid());
    EXPECT_EQ(withId.body().size(), 0u);
}

TEST(QuorixEnvelope, TypeNames) {
    EXPECT_EQ(Quorix::messageTypeName(MessageType::LOGIN), "LOGIN");
    EXPECT_EQ(Quorix::messageTypeName(MessageType::RINIT), "RINIT");
    EXPECT_EQ(Quorix::messageTypeName(MessageType::MON_SERVER_VARS), "MON_SERVER_VARS");
    EXPECT_EQ(Quorix::messageTypeName(MessageType::CT_ADD_DATA), "CT_ADD_DATA");
    EXPECT_EQ(Quorix::messageTypeName(MessageType::JQ_JOB_SCHEDULED_EVENT), "JQ_JOB_SCHEDULED_EVENT");
    EXPECT_EQ(Quorix::messageTypeName(MessageType::JQ_DONE), "JQ_DONE");
    EXPECT_EQ(Quorix::messageTypeName(MessageType::INVALID), "INVALID");
    // A value past the last type reads back as INVALID.
    EXPECT_EQ(Quorix::messageTypeName(static_cast<MessageType>(60)), "INVALID");
    // Every real type has a name of its own.
    std::set<std::string_view> names;
    // Types 0 to 53 must map to 54 distinct names, none of them INVALID.
    for (unsigned type = 0; type < 54; ++type)
        names.insert(Quorix::messageTypeName(static_cast<MessageType>(type)));
    EXPECT_EQ(names.size(), 54u);
    EXPECT_EQ(names.count("INVALID"), 0u);
}

TEST(QuorixEnvelope, TypesFormatAsNumbers) {
    // fmt prints MessageType as its number: NACK is 3 and LOGIN_ACK is 1.
    EXPECT_EQ(fmt::format("{} (expected {})", MessageType::NACK, MessageType::LOGIN_ACK), "3 (expected 1)");
}

TEST_F(InprocPair, ReceivedEnvelopeFields) {
    struct Case {
        const char* what;
        Bytes bytes;
        MessageType type;
        unsigned version;
        std::int64_t api;
    };
    // Each variant starts from a valid header and changes single bytes. Byte 1 set to 60 is an
    // unknown type, byte 0 set to 0x20 reads as version 2, byte 11 set to 0xEC reads as API
    // 20250604, and dropping the last byte leaves 11 bytes.
    Bytes typeSixty = header(MessageType::LOGIN, 7);
    typeSixty[1] = 60;
    Bytes versionTwo = header(MessageType::ACK, 7);
    versionTwo[0] = 0x20;
    Bytes maxType = header(MessageType::ACK, 7);
    maxType[0] = 0x3F;
    maxType[1] = 0xFF;
    Bytes otherApi = header(MessageType::ACK, 7);
    otherApi[11] = 0xEC;
    Bytes eleven = header(MessageType::LOGIN_ACK, 7);
    eleven.pop_back();
    // Frames shorter than a header read as type INVALID, version 15 and API -1. An unknown type
    // still yields its version and API. A version or API other than the usual one is read as is,
    // since receiving does no checking.
    const Case cases[] = {
        {"12 bytes", header(MessageType::LOGIN_ACK, 7), MessageType::LOGIN_ACK, 3, 20250603},
        {"11 bytes", eleven, MessageType::INVALID, 15, -1},
        {"empty", {}, MessageType::INVALID, 15, -1},
        {"type 60", typeSixty, MessageType::INVALID, 3, 20250603},
        {"type 4095", maxType, MessageType::INVALID, 3, 20250603},
        {"version 2", versionTwo, MessageType::ACK, 2, 20250603},
        {"other API", otherApi, MessageType::ACK, 3, 20250604},
    };
    for (const Case& c : cases) {
        const Quorix::Message received = deliver(c.bytes);
        EXPECT_EQ(received.type(), c.type) << c.what;
        EXPECT_EQ(received.version(), c.version) << c.what;
        EXPECT_EQ(received.apiNumber(), c.api) << c.what;
        EXPECT_EQ(received.payload().size(), 0u) << c.what;
    }
}

TEST_F(InprocPair, EnvelopeChecksReportReceivedValues) {
    using Quorix::EnvelopeFault;
    struct Case {
        const char* what;
        Bytes bytes;
        EnvelopeFault fault;
        unsigned version;
        std::int64_t api;
        MessageType type;
    };
    Bytes badVersion = header(MessageType::NACK, 1);
    // Byte 0 set to 0x40 reads as version 4.
    badVersion[0] = 0x40;
    Bytes badApiAndNack = header(MessageType::NACK, 1);
    // Clearing byte 8 makes the API number 0x0034FFEB while the type stays NACK, so this frame has
    // two faults.
    badApiAndNack[8] = 0x00;
    const Case cases[] = {
        {"expected", header(MessageType::LOGIN_ACK, 1), EnvelopeFault::None, 3, 20250603,
         MessageType::LOGIN_ACK},
        // Version is checked first, then the API number, then the type.
        {"version", badVersion, EnvelopeFault::Version, 4, 20250603, MessageType::NACK},
        {"short", {0x30, 0x01}, EnvelopeFault::Version, 15, -1, MessageType::INVALID},
        {"api", badApiAndNack, EnvelopeFault::Api, 3, 0x0034FFEB, MessageType::NACK},
        {"nack", header(MessageType::NACK, 1), EnvelopeFault::Nack, 3, 20250603, MessageType::NACK},
        {"type", header(MessageType::CONF, 1), EnvelopeFault::Type, 3, 20250603, MessageType::CONF},
    };
    for (const Case& c : cases) {
        // Every row is checked against LOGIN_ACK as the wanted type. Even on a fault, the check
        // reports the version, API number and type it read.
        const Quorix::EnvelopeCheck check = Quorix::checkEnvelope(deliver(c.bytes), MessageType::LOGIN_ACK);
        EXPECT_EQ(check.fault, c.fault) << c.what;
        EXPECT_EQ(check.ok(), c.fault == EnvelopeFault::None) << c.what;
        EXPECT_EQ(check.version, c.version) << c.what;
        EXPECT_EQ(check.apiNumber, c.api) << c.what;
        EXPECT_EQ(check.type, c.type) << c.what;
    }
}

TEST(QuorixRequestReference, InternalIdAndRewrite) {
    Quorix::ScryMessageWithId message(MessageType::RINIT, 5, 0);
    ASSERT_TRUE(message.valid());
    // 12 header bytes, the 4-byte reference and an empty body.
    ASSERT_EQ(message.size(), 16u);
    // An internal id is stored with its top bit set, most significant byte first: id 5 becomes
    // 0x80000005.
    EXPECT_EQ(Bytes(message.data() + 12, message.data() + 16), (Bytes{0x80, 0x00, 0x00, 0x05}));
    EXPECT_EQ(message.internalId(), 5u);
    EXPECT_EQ(message.body().data(), nullptr);

    // External id 1234 overwrites the reference with 0x000004D2 and no top bit, so internalId then
    // reads 0 and the type is untouched.
    ASSERT_TRUE(message.setExternalId(1234));
    EXPECT_EQ(Bytes(message.data() + 12, message.data() + 16), (Bytes{0x00, 0x00, 0x04, 0xD2}));
    EXPECT_EQ(message.requestReference(), 1234u);
    EXPECT_EQ(message.internalId(), 0u);
    EXPECT_EQ(message.type(), MessageType::RINIT);

    // A forwarded reference never looks like an internal one.
    ASSERT_TRUE(message.setExternalId(0x80000007));
    // 0x80000007 is stored with its top bit cleared, so requestReference reads 7.
    EXPECT_EQ(message.requestReference(), 7u);
}

TEST(QuorixRequestReference, LargestInternalId) {
    // The largest internal id, 0x7FFFFFFF, plus the top bit makes a reference of 0xFFFFFFFF.
    Quorix::ScryMessageWithId message(MessageType::RSHUTDOWN, 0x7FFFFFFF, 0);
    EXPECT_EQ(message.requestReference(), 0xFFFFFFFFu);
    EXPECT_EQ(message.internalId(), 0x7FFFFFFFu);
}

TEST_F(InprocPair, MessageWithoutReference) {
    // A 12-byte frame read as ScryMessageWithId has no reference, so both ids read 0 and
    // setExternalId has nowhere to write.
    auto received = deliver<Quorix::ScryMessageWithId>(header(MessageType::RINIT, 1));
    EXPECT_EQ(received.type(), MessageType::RINIT);
    EXPECT_EQ(received.requestReference(), 0u);
    EXPECT_EQ(received.internalId(), 0u);
    EXPECT_FALSE(received.setExternalId(3));
}

TEST(QuorixProtoPayload, SerializedPayloadParsesBack) {
    korva::protobuf::Login::Login login;
    // Host names are bytes on the wire: anything the system hands over survives.
    login.set_host_name(std::string("web\xff\x01", 5));
    // fromProto serialises the protobuf straight after the header, so the size is 12 plus its byte
    // size.
    const auto message = Quorix::Message::fromProto(MessageType::LOGIN, login);
    ASSERT_TRUE(message.valid());
    EXPECT_EQ(message.type(), MessageType::LOGIN);
    EXPECT_EQ(message.size(), 12 + login.ByteSizeLong());
    korva::protobuf::Login::Login parsed;
    ASSERT_TRUE(message.parsePayload(parsed));
    EXPECT_EQ(parsed.host_name(), login.host_name());
}

TEST(QuorixProtoPayload, SerializedBodyFollowsReference) {
    korva::protobuf::KorvaPHP::RInitData data;
    data.mutable_php_version()->set_major_version(8);
    data.set_url("http://example.test:80/a?b=1");
    data.set_pid(4242);
    const auto message = Quorix::ScryMessageWithId::fromProto(MessageType::RINIT_DATA, 7, data);
    ASSERT_TRUE(message.valid());
    EXPECT_EQ(message.size(), 16 + data.ByteSizeLong());
    EXPECT_EQ(message.internalId(), 7u);
    korva::protobuf::KorvaPHP::RInitData parsed;
    ASSERT_TRUE(message.parseBody(parsed));
    // Comparing the serialised forms checks every field at once.
    EXPECT_EQ(parsed.SerializeAsString(), data.SerializeAsString());
}

TEST(QuorixProtoPayload, EmptyProtoGivesEmptyPayload) {
    const korva::protobuf::KorvaPHP::Error empty;
    // An empty protobuf serialises to no bytes, leaving just the header, or the header and
    // reference.
    EXPECT_EQ(Quorix::Message::fromProto(MessageType::ACK, empty).size(), 12u);
    const auto withId = Quorix::ScryMessageWithId::fromProto(MessageType::CT_REQUESTED, 3, empty);
    EXPECT_EQ(withId.size(), 16u);
    EXPECT_EQ(withId.internalId(), 3u);
}

TEST_F(InprocPair, RoundTripOfPerRequestMessage) {
    korva::protobuf::KorvaPHP::RShutdownData data;
    data.set_http_response_code(404);
    data.set_memory_limit(-1);
    auto sent = Quorix::ScryMessageWithId::fromProto(MessageType::RSHUTDOWN_DATA, 12, data);
    const Bytes wire = bytesOf(sent);
    // ZMQ_DONTWAIT makes send return at once rather than block.
    ASSERT_TRUE(push_.send(sent, ZMQ_DONTWAIT));
    // ZeroMQ took the content; the sender's message is left empty.
    EXPECT_EQ(sent.size(), 0u);

    Quorix::ScryMessageWithId received;
    ASSERT_TRUE(pull_.receive(received));
    EXPECT_EQ(bytesOf(received), wire);
    EXPECT_EQ(received.type(), MessageType::RSHUTDOWN_DATA);
    EXPECT_EQ(received.internalId(), 12u);
    korva::protobuf::KorvaPHP::RShutdownData parsed;
    ASSERT_TRUE(received.parseBody(parsed));
    EXPECT_EQ(parsed.http_response_code(), 404);
    // has_memory_limit shows the field's presence came through, so -1 was sent rather than left
    // unset.
    ASSERT_TRUE(parsed.has_memory_limit());
    EXPECT_EQ(parsed.memory_limit(), -1);

    // Receiving again into the same message replaces its content.
    Quorix::ScryMessageWithId next(MessageType::RSHUTDOWN, 12, 0);
    ASSERT_TRUE(push_.send(next));
    ASSERT_TRUE(pull_.receive(received));
    EXPECT_EQ(received.type(), MessageType::RSHUTDOWN);
    // 16 bytes means the earlier protobuf body is gone.
    EXPECT_EQ(received.size(), 16u);
}

}  // namespace
