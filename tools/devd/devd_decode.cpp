/*
 * Turns the body of a received message into JSON for display. payloadPrototype maps a message type
 * to a protobuf class, decodePayload parses the body with that class and hands the result to
 * protoToJson, which walks the set fields through reflection. protoToJson, fieldValue and
 * mapToJson call one another, so nested messages and map values recurse to any depth. A body with
 * no class, or one that fails to parse, becomes its size plus a hex prefix. String and bytes
 * fields pass through isValidUtf8, so bytes that are not text come out base64-encoded rather than
 * as broken JSON strings.
 */
#include "devd/devd_decode.h"

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "config.pb.h"
#include "ct.pb.h"
#include "jq.pb.h"
#include "korvaphp.pb.h"
#include "login.pb.h"
#include "monitor.pb.h"
#include "scry.pb.h"
#include "support/kutils.h"

namespace Devd {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using Quorix::MessageType;

// Only this many leading bytes are shown in hex, so a 1000-byte body gets a "head" of 32 hex
// digits.
constexpr std::size_t kHeadBytes = 16;

// Used for bodies that cannot be shown field by field. It reports the full size and the first
// kHeadBytes as lowercase hex, and an empty body gets an empty head.
nlohmann::json rawSummary(std::span<const std::uint8_t> body) {
    std::string head;
    for (std::size_t i = 0; i < body.size() && i < kHeadBytes; ++i)
        head += fmt::format("{:02x}", body[i]);
    return {{"size", body.size()}, {"head", head}};
}

// nlohmann::json expects UTF-8 strings when dumping, so text that is not UTF-8 is wrapped as
// {"base64": ...} instead of being stored raw.
nlohmann::json textToJson(const std::string& text) {
    if (isValidUtf8(text)) return text;
    return {{"base64", KUtils::base64Encode(text)}};
}

// One value of `field`: element `index` of a repeated field, or the single value (index -1).
nlohmann::json fieldValue(const Message& message, const FieldDescriptor* field, int index) {
    // An index of 0 or more selects the repeated accessors and -1 the singular ones. Callers must
    // therefore pass -1 for singular fields, including the key and value of a map entry, and an
    // in-range index for repeated ones.
    const auto* reflection = message.GetReflection();
    const bool repeated = index >= 0;
    switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            return repeated ? reflection->GetRepeatedInt32(message, field, index)
                            : reflection->GetInt32(message, field);
        case FieldDescriptor::CPPTYPE_INT64:
            return repeated ? reflection->GetRepeatedInt64(message, field, index)
                            : reflection->GetInt64(message, field);
        case FieldDescriptor::CPPTYPE_UINT32:
            return repeated ? reflection->GetRepeatedUInt32(message, field, index)
                            : reflection->GetUInt32(message, field);
        case FieldDescriptor::CPPTYPE_UINT64:
            return repeated ? reflection->GetRepeatedUInt64(message, field, index)
                            : reflection->GetUInt64(message, field);
        case FieldDescriptor::CPPTYPE_DOUBLE:
            return repeated ? reflection->GetRepeatedDouble(message, field, index)
                            : reflection->GetDouble(message, field);
        case FieldDescriptor::CPPTYPE_FLOAT:
            return repeated ? reflection->GetRepeatedFloat(message, field, index)
                            : reflection->GetFloat(message, field);
        case FieldDescriptor::CPPTYPE_BOOL:
            return repeated ? reflection->GetRepeatedBool(message, field, index)
                            : reflection->GetBool(message, field);
        case FieldDescriptor::CPPTYPE_ENUM: {
            const int number = repeated ? reflection->GetRepeatedEnumValue(message, field, index)
                                        : reflection->GetEnumValue(message, field);
            // An enum number that has no named value in the schema is returned as the bare number
            // rather than being dropped.
            const auto* value = field->enum_type()->FindValueByNumber(number);
            return value ? nlohmann::json(value->name()) : nlohmann::json(number);
        }
        case FieldDescriptor::CPPTYPE_STRING: {
            // The reflection API may fill this buffer and return a reference into it, so it has to
            // live until textToJson has copied the text.
            std::string scratch;
            return textToJson(repeated
                                  ? reflection->GetRepeatedStringReference(message, field, index, &scratch)
                                  : reflection->GetStringReference(message, field, &scratch));
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
            // The sub-message recurses through protoToJson, so the JSON nests as deeply as the
            // message does.
            return protoToJson(repeated ? reflection->GetRepeatedMessage(message, field, index)
                                        : reflection->GetMessage(message, field));
    }
    // This is reached only for a cpp_type outside the cases above, and it yields JSON null.
    return nullptr;
}

nlohmann::json mapToJson(const Message& message, const FieldDescriptor* field) {
    const auto* reflection = message.GetReflection();
    // Protobuf stores a map as a repeated message of entries, and these two descriptors read the
    // key and value of each entry.
    const auto* keyField = field->message_type()->map_key();
    const auto* valueField = field->message_type()->map_value();
    nlohmann::json object = nlohmann::json::object();
    for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
        const Message& entry = reflection->GetRepeatedMessage(message, field, i);
        const nlohmann::json key = fieldValue(entry, keyField, -1);
        // JSON object keys must be strings, so string keys are used as they are and any other key
        // is dumped: an int32 key 7 becomes "7" and a bool key true becomes "true". A key that is
        // not UTF-8 becomes the dump of its {"base64": ...} object. When two entries share a key,
        // the later one wins.
        object[key.is_string() ? key.get<std::string>() : key.dump()] = fieldValue(entry, valueField, -1);
    }
    return object;
}

}  // namespace

// The result depends on the numeric order of MessageType: every type numbered from RINIT through
// CT_ADD_DATA inclusive, plus JQ_JOB_SCHEDULED_EVENT, counts. Reordering that enum changes the
// answer.
bool carriesRequestId(MessageType type) {
    const auto number = static_cast<unsigned>(type);
    return (number >= static_cast<unsigned>(MessageType::RINIT) &&
            number <= static_cast<unsigned>(MessageType::CT_ADD_DATA)) ||
           type == MessageType::JQ_JOB_SCHEDULED_EVENT;
}

// Returns a shared default instance, which decodePayload uses only as a factory through New().
// Several types share one class, and any type without a case gets null.
const Message* payloadPrototype(MessageType type) {
    namespace pb = korva::protobuf;
    switch (type) {
        case MessageType::LOGIN:
            return &pb::Login::Login::default_instance();
        case MessageType::LOGIN_ACK:
            return &pb::Login::Config::default_instance();
        case MessageType::NACK:
            return &pb::KorvaPHP::Error::default_instance();
        case MessageType::CONF_ID:
        case MessageType::CONF:
            return &pb::Config::Set::default_instance();
        case MessageType::RINIT_DATA:
            return &pb::KorvaPHP::RInitData::default_instance();
        case MessageType::RSHUTDOWN_DATA:
            return &pb::KorvaPHP::RShutdownData::default_instance();
        case MessageType::SCRY_FUNCTIONS:
            return &pb::Scry::Functions::default_instance();
        case MessageType::SCRY_ERROR:
            return &pb::Scry::Error::default_instance();
        case MessageType::SCRY_STORAGE:
            return &pb::Scry::Storage::default_instance();
        case MessageType::SCRY_SUPERGLOBALS:
            return &pb::Scry::Superglobals::default_instance();
        case MessageType::SCRY_RESPONSE_HEADERS:
            return &pb::Scry::ResponseHeaders::default_instance();
        case MessageType::SCRY_REQUEST_HEADERS:
            return &pb::Scry::RequestHeaders::default_instance();
        case MessageType::SCRY_RAW_POST_DATA:
            return &pb::Scry::RawPostData::default_instance();
        case MessageType::SCRY_RESPONSE_BODY:
            return &pb::Scry::ResponseBody::default_instance();
        case MessageType::SCRY_SQL_CONNECTIONS:
            return &pb::Scry::SqlConnections::default_instance();
        case MessageType::SCRY_SQL_TRANSACTIONS:
            return &pb::Scry::SqlTransactions::default_instance();
        case MessageType::SCRY_SQL_QUERIES:
            return &pb::Scry::SqlQueries::default_instance();
        case MessageType::MON_SERVER_VARS:
            return &pb::Monitor::Superglobals::default_instance();
        case MessageType::MON_FUNCTION_ERROR:
        case MessageType::MON_SLOW_FUNCTION_EXEC:
        case MessageType::MON_PHP_ERROR:
        case MessageType::MON_SLOW_REQUEST:
        case MessageType::MON_HIGH_MEMORY_USAGE:
        case MessageType::MON_CUSTOM_EVENT:
            return &pb::Monitor::Event::default_instance();
        case MessageType::CT_HEADER:
            return &pb::CT::Header::default_instance();
        case MessageType::JQ_HAS_QUEUE:
        case MessageType::JQ_DELETE_QUEUE:
        case MessageType::JQ_IS_QUEUE_SUSPENDED:
        case MessageType::JQ_SUSPEND_QUEUE:
        case MessageType::JQ_RESUME_QUEUE:
            return &pb::JQ::QueueId::default_instance();
        case MessageType::JQ_GET_QUEUES:
            return &pb::JQ::QueueIdList::default_instance();
        case MessageType::JQ_QUEUES:
            return &pb::JQ::QueueList::default_instance();
        case MessageType::JQ_CREATE_QUEUE:
        case MessageType::JQ_MODIFY_QUEUE:
        case MessageType::JQ_QUEUE_JOB:
            return &pb::JQ::AttrList::default_instance();
        case MessageType::JQ_QUEUE:
            return &pb::JQ::Queue::default_instance();
        case MessageType::JQ_JOB:
            return &pb::JQ::Job::default_instance();
        case MessageType::JQ_JOB_SCHEDULED_EVENT:
        case MessageType::JQ_DELETE_JOB:
            return &pb::JQ::JobId::default_instance();
        case MessageType::JQ_GET_JOBS:
            return &pb::JQ::JobIdList::default_instance();
        case MessageType::JQ_JOBS:
            return &pb::JQ::JobList::default_instance();
        case MessageType::JQ_RESULT:
            return &pb::JQ::Result::default_instance();
        default:
            return nullptr;
    }
}

nlohmann::json decodePayload(MessageType type, std::span<const std::uint8_t> body) {
    const Message* prototype = payloadPrototype(type);
    // When the type has no class, an empty body becomes JSON null and any other body becomes a raw
    // summary.
    if (!prototype) return body.empty() ? nlohmann::json() : rawSummary(body);
    const std::unique_ptr<Message> message(prototype->New());
    // ParseFromArray takes an int size, so a body above INT_MAX is reported as unparsable instead
    // of having its size truncated by the cast.
    if (body.size() > static_cast<std::size_t>(INT_MAX) ||
        !message->ParseFromArray(body.data(), static_cast<int>(body.size()))) {
        auto summary = rawSummary(body);
        summary["unparsable"] = true;
        return summary;
    }
    return protoToJson(*message);
}

// ListFields returns only the fields that are set, in field-number order. Unset fields are
// therefore absent from the object, not shown with their default values.
nlohmann::json protoToJson(const Message& message) {
    const auto* reflection = message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    nlohmann::json object = nlohmann::json::object();
    for (const auto* field : fields) {
        // Maps are checked before repeated fields because a map field is also a repeated field.
        if (field->is_map()) {
            object[field->name()] = mapToJson(message, field);
        } else if (field->is_repeated()) {
            auto& list = object[field->name()] = nlohmann::json::array();
            for (int i = 0; i < reflection->FieldSize(message, field); ++i)
                list.push_back(fieldValue(message, field, i));
        } else {
            object[field->name()] = fieldValue(message, field, -1);
        }
    }
    return object;
}

// Checks each multi-byte sequence and rejects it if the lead byte is not a legal lead, a
// continuation byte lacks the 10xxxxxx form, the sequence runs past the end, or the decoded point
// is not a Unicode scalar. Empty text is valid.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length;
        char32_t point;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            point = lead & 0x07;
        } else {
            return false;
        }
        // A sequence cut short by the end of the text fails; for example, a lone 0xE2 as the last
        // byte is rejected.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Worked example: E2 82 AC starts with point 0x2, becomes 0x2<<6|0x02 = 0x82, then
            // 0x82<<6|0x2C = 0x20AC.
            point = point << 6 | (next & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and points beyond Unicode are not UTF-8.
        const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        // E0 80 80 decodes to 0, which is below 0x800, so it is rejected as overlong. ED A0 80
        // decodes to 0xD800, which is a surrogate.
        if (point < smallest || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return false;
        i += length;
    }
    return true;
}

}  // namespace Devd
