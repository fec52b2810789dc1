// How the development daemon records what it receives.
#include <gtest/gtest.h>

#include "devd/devd_decode.h"
#include "devd/devd_recorder.h"
#include "jq.pb.h"
#include "korvaphp.pb.h"
#include "login.pb.h"

namespace {

using Quorix::MessageType;

// Checks how a received message becomes a record: a UTF-8 check, conversion of protobuf messages
// to JSON, decoding of raw payloads by message type, the set of types that carry a request id, and
// describe(), which puts type, request id and payload together. Each test calls these functions
// directly on hand-built strings, protobuf messages and Quorix messages, with no daemon running.
TEST(DevdDecode, Utf8Validation) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Invalid cases cover a sequence cut short, overlong forms, a surrogate, a code point past the
    // Unicode limit, a byte that never starts a sequence and a continuation byte with no lead.
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9t\xC3\xA9", true},  // é
        {"\xE2\x82\xAC", true},       // €
        {"\xF0\x9F\x98\x80", true},   // U+1F600
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xC3", false},              // cut short
        {"\xC0\xAF", false},          // overlong '/'
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\xFF", false},
        {"a\x80", false},  // stray continuation byte
        {std::string("nul\0inside", 10), true},
    };
    // The last case's explicit length of 10 keeps its NUL inside, and it must still count as
    // valid, so the check reads the whole length.
    for (const auto& c : cases)
        EXPECT_EQ(Devd::isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(DevdDecode, BytesFieldsAreTextOrBase64) {
    korva::protobuf::KorvaPHP::RInitData data;
    data.set_url("http://example.test/\xC3\xA9");
    // Three bytes that are not valid UTF-8, kept whole by the explicit length.
    data.set_method(std::string("\xFF\x00G", 3));
    data.set_pid(42);
    data.mutable_start_time()->set_seconds(7);
    const auto json = Devd::protoToJson(data);
    EXPECT_EQ(json["url"], "http://example.test/\xC3\xA9");
    // Bytes that are not valid UTF-8 become an object holding their base64 form instead of a
    // string.
    EXPECT_EQ(json["method"], nlohmann::json({{"base64", "/wBH"}}));
    EXPECT_EQ(json["pid"], 42);
    // A nested message is an object of its own, listing only seconds because nanos is left at 0.
    EXPECT_EQ(json["start_time"], nlohmann::json({{"seconds", 7}}));
    // Fields left at their defaults are not listed.
    EXPECT_FALSE(json.contains("node_name"));
}

TEST(DevdDecode, EnumsRepeatedFieldsAndMaps) {
    korva::protobuf::JQ::AttrList attributes;
    // Map keys are integers; in the JSON they appear as the strings "3" and "5".
    auto& name = (*attributes.mutable_attributes())[3];
    name.set_type(korva::protobuf::KorvaPHP::ZVal::TYPE_STRING);
    name.set_string_value("nightly");
    auto& odd = (*attributes.mutable_attributes())[5];
    // An enum value outside the schema's list, forced in by a cast.
    odd.set_type(static_cast<korva::protobuf::KorvaPHP::ZVal::Type>(99));
    const auto json = Devd::protoToJson(attributes);
    EXPECT_EQ(json["attributes"]["3"],
              nlohmann::json({{"type", "TYPE_STRING"}, {"string_value", "nightly"}}));
    // An enum value the schema does not know stays a number.
    EXPECT_EQ(json["attributes"]["5"]["type"], 99);

    korva::protobuf::JQ::JobIdList list;
    list.add_ids()->set_job_id(1);
    list.add_ids()->set_job_name("two");
    // Repeated messages become an array in order, each element listing only the field set on it.
    EXPECT_EQ(Devd::protoToJson(list)["ids"],
              nlohmann::json::parse(R"([{"job_id": 1}, {"job_name": "two"}])"));
}

TEST(DevdDecode, PayloadsByType) {
    const std::uint8_t raw[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    // CT_DATA is not parsed: the record gives the payload's size, 20, and its first 16 bytes as 32
    // lowercase hex digits, leaving out the last four.
    EXPECT_EQ(Devd::decodePayload(MessageType::CT_DATA, raw),
              nlohmann::json({{"size", 20}, {"head", "deadbeef000102030405060708090a0b"}}));
    // An empty RINIT payload is null, while an empty LOGIN payload parses as a message with no
    // fields set and gives an empty object.
    EXPECT_TRUE(Devd::decodePayload(MessageType::RINIT, {}).is_null());
    EXPECT_EQ(Devd::decodePayload(MessageType::LOGIN, {}), nlohmann::json::object());
    const std::uint8_t garbage[] = {0xff, 0xff};
    // Bytes that do not parse as the type's message fall back to size and hex head, flagged
    // unparsable.
    EXPECT_EQ(Devd::decodePayload(MessageType::LOGIN, garbage),
              nlohmann::json({{"size", 2}, {"head", "ffff"}, {"unparsable", true}}));
}

TEST(DevdDecode, PerRequestTypes) {
    for (unsigned number = 0; number < 54; ++number) {
        const auto type = static_cast<MessageType>(number);
        // Of the numbers 0 to 53, only 10 to 35 and 48 are per-request types; every other value
        // cast to MessageType must report no request id.
        const bool expected = (number >= 10 && number <= 35) || number == 48;
        EXPECT_EQ(Devd::carriesRequestId(type), expected) << number;
    }
}

TEST(DevdRecord, LinesCarryTypeRequestIdAndPayload) {
    korva::protobuf::KorvaPHP::RShutdownData data;
    data.set_http_response_code(404);
    auto message = Quorix::ScryMessageWithId::fromProto(MessageType::RSHUTDOWN_DATA, 0, data);
    message.setExternalId(12);
    const auto record = Devd::describe(message);
    EXPECT_EQ(record.type, MessageType::RSHUTDOWN_DATA);
    EXPECT_EQ(record.requestId, 12u);
    // payload keeps the raw serialized bytes, while json holds the decoded form.
    EXPECT_EQ(record.payload, data.SerializeAsString());
    EXPECT_EQ(record.json,
              nlohmann::json::parse(
                  R"({"type": "RSHUTDOWN_DATA", "request_id": 12, "payload": {"http_response_code": 404}})"));

    // A reference still in the internal form says so.
    const auto unmapped = Devd::describe(Quorix::ScryMessageWithId(MessageType::RINIT, 5, 0));
    // Without setExternalId the internal id 5 is reported with bit 31 set, 0x80000000 | 5, and the
    // JSON names it internal_request_id instead of request_id.
    EXPECT_EQ(unmapped.requestId, 0x80000005u);
    EXPECT_EQ(unmapped.json,
              nlohmann::json::parse(R"({"type": "RINIT", "internal_request_id": 5, "payload": null})"));

    korva::protobuf::Login::Login login;
    login.set_host_name("web1");
    const auto control = Devd::describe(Quorix::Message::fromProto(MessageType::LOGIN, login));
    // A control message like LOGIN carries no request id, and its JSON has no id key at all.
    EXPECT_FALSE(control.requestId);
    EXPECT_EQ(control.json, nlohmann::json::parse(R"({"type": "LOGIN", "payload": {"host_name": "web1"}})"));
}

}  // namespace
