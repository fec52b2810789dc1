// Writes the binary seeds of the fuzz corpora (envelopes and cache files) under the
// directory given, one subdirectory per target. Text seeds are kept as they are.
//   fuzz_make_seeds tests/fuzz/corpus
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

#include "config.pb.h"
#include "config/korvaphp_cache.h"
#include "devd/devd_decode.h"
#include "fuzz_support.h"
#include "korvaphp.pb.h"
#include "login.pb.h"
#include "transport/quorix_message.h"

using google::protobuf::FieldDescriptor;
using Quorix::MessageType;

namespace {

// A fixed time stamp keeps regenerated seeds identical.
constexpr std::int64_t kStamp = 1765500000;
// One monitoring rule with one condition and one action. It serves as the rules value of the
// sample set and as the rules record of the cache file seed.
constexpr const char* kRulesJson =
    R"([{"rule_id":1,"rule_type":"function-slow-exec","rule_name":"Slow","regex_match":"build_report",)"
    R"("conditions":[{"condition_id":1,"severity":"warning","threshold":20}],)"
    R"("actions":[{"action_id":1,"action_type":"url","action_target":"https://example.com/hook"}]}])";

// Builds a whole message. The header is written with the fixed stamp, then the version replaces
// the top four bits of byte 0 and the API number is stored big-endian at bytes 8 to 11, and the
// payload is appended. The defaults give a current envelope.
std::string envelope(MessageType type, const std::string& payload,
                     unsigned version = Quorix::kEnvelopeVersion, std::uint32_t api = Quorix::kProtocolApi) {
    std::uint8_t header[Quorix::kHeaderSize];
    Quorix::Message::writeHeader(header, type, kStamp);
    // Keeps the low nibble the header writer set and replaces only the high one. For example,
    // version 2 over a low nibble of 0x5 gives 0x25.
    header[0] = static_cast<std::uint8_t>(version << 4 | (header[0] & 0x0F));
    Quorix::storeBigEndian32(header + 8, api);
    return std::string(reinterpret_cast<const char*>(header), sizeof header) + payload;
}

// Four big-endian bytes, the form a request reference takes in a message. For example, 17 gives 00
// 00 00 11.
std::string reference(std::uint32_t id) {
    std::uint8_t bytes[4];
    Quorix::storeBigEndian32(bytes, id);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string serialized(const google::protobuf::MessageLite& proto) {
    std::string bytes;
    // Aborts instead of writing an incomplete seed.
    if (!proto.SerializeToString(&bytes)) std::abort();
    return bytes;
}

// Sets every field of `message` to a sample value, nested messages `depth` levels down.
void fill(google::protobuf::Message& message, int depth) {
    const auto* descriptor = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    // Each field gets one fixed value per C++ type. A repeated field gets one element appended, so
    // it ends with at least one.
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        // Once a oneof holds a value, its later fields are skipped, because setting them would
        // replace the first one.
        if (field->containing_oneof() && reflection->HasOneof(message, field->containing_oneof())) continue;
        const bool repeated = field->is_repeated();
        switch (field->cpp_type()) {
            case FieldDescriptor::CPPTYPE_INT32:
                repeated ? reflection->AddInt32(&message, field, -7)
                         : reflection->SetInt32(&message, field, -7);
                break;
            case FieldDescriptor::CPPTYPE_INT64:
                repeated ? reflection->AddInt64(&message, field, 1LL << 40)
                         : reflection->SetInt64(&message, field, 1LL << 40);
                break;
            case FieldDescriptor::CPPTYPE_UINT32:
                repeated ? reflection->AddUInt32(&message, field, 42)
                         : reflection->SetUInt32(&message, field, 42);
                break;
            case FieldDescriptor::CPPTYPE_UINT64:
                repeated ? reflection->AddUInt64(&message, field, 4242)
                         : reflection->SetUInt64(&message, field, 4242);
                break;
            case FieldDescriptor::CPPTYPE_DOUBLE:
                repeated ? reflection->AddDouble(&message, field, 1.5)
                         : reflection->SetDouble(&message, field, 1.5);
                break;
            case FieldDescriptor::CPPTYPE_FLOAT:
                repeated ? reflection->AddFloat(&message, field, 2.5f)
                         : reflection->SetFloat(&message, field, 2.5f);
                break;
            case FieldDescriptor::CPPTYPE_BOOL:
                repeated ? reflection->AddBool(&message, field, true)
                         : reflection->SetBool(&message, field, true);
                break;
            case FieldDescriptor::CPPTYPE_ENUM: {
                // Takes the number of the enum's last declared value, so the value is always a
                // declared one.
                const int number = field->enum_type()->value(field->enum_type()->value_count() - 1)->number();
                repeated ? reflection->AddEnumValue(&message, field, number)
                         : reflection->SetEnumValue(&message, field, number);
                break;
            }
            case FieldDescriptor::CPPTYPE_STRING: {
                // Bytes fields get bytes that are not valid UTF-8, which the decoders must render
                // without a string field's guarantees; string fields get plain text.
                const std::string text =
                    field->type() == FieldDescriptor::TYPE_BYTES ? "\xff\xfe bytes" : "text";
                repeated ? reflection->AddString(&message, field, text)
                         : reflection->SetString(&message, field, text);
                break;
            }
            case FieldDescriptor::CPPTYPE_MESSAGE:
                // At depth 0 nested messages stay unset, which ends the recursion. A call with
                // depth 3 fills three nested levels below the top message.
                if (depth == 0) break;
                fill(repeated ? *reflection->AddMessage(&message, field)
                              : *reflection->MutableMessage(&message, field),
                     depth - 1);
                break;
        }
    }
}

// Writes one seed under each named target directory, creating the directory if needed and
// replacing any file of the same name.
class Corpus {
  public:
    explicit Corpus(std::filesystem::path root) : root_(std::move(root)) {}
    void write(std::initializer_list<const char*> targets, const std::string& name,
               const std::string& bytes) const {
        for (const char* target : targets) {
            std::filesystem::create_directories(root_ / target);
            std::ofstream(root_ / target / name, std::ios::binary | std::ios::trunc) << bytes;
        }
    }

  private:
    std::filesystem::path root_;
};

// A configuration set with the given id. It has a monitor namespace whose rules value holds
// kRulesJson, and a demo namespace with one value of each kind; the empty kind gets no value.
korva::protobuf::Config::Set sampleSet(std::uint32_t id) {
    using korva::protobuf::Config::Value;
    korva::protobuf::Config::Set set;
    set.set_id(id);
    auto& monitor = *set.add_namespaces();
    monitor.set_name("monitor");
    auto& rules = *monitor.add_values();
    rules.set_name("rules");
    rules.set_kind(Value::KIND_JSON);
    rules.set_json_value(kRulesJson);
    auto& demo = *set.add_namespaces();
    demo.set_name("demo");
    const auto add = [&](const char* name, Value::Kind kind) {
        auto& value = *demo.add_values();
        value.set_name(name);
        value.set_kind(kind);
        return &value;
    };
    add("flag", Value::KIND_BOOL)->set_bool_value(true);
    add("n", Value::KIND_INT64)->set_int64_value(-5);
    add("u", Value::KIND_UINT64)->set_uint64_value(5);
    add("d", Value::KIND_DOUBLE)->set_double_value(1.5);
    add("s", Value::KIND_STRING)->set_string_value("x");
    add("nothing", Value::KIND_EMPTY);
    return set;
}

void replies(const Corpus& corpus) {
    // Every reply seed below goes to all four reply-reading targets unless a call names its own.
    const auto targets = {"envelope", "worker_replies", "quorix_info_replies", "devd_decode"};
    korva::protobuf::Login::Config announced;
    announced.set_pub_endpoint("tcp://127.0.0.1:10092");
    corpus.write(targets, "login_ack", envelope(MessageType::LOGIN_ACK, serialized(announced)));
    corpus.write(targets, "login_ack_empty", envelope(MessageType::LOGIN_ACK, ""));
    korva::protobuf::KorvaPHP::Error error;
    error.set_code(3);
    error.set_message("refused");
    corpus.write(targets, "nack", envelope(MessageType::NACK, serialized(error)));
    corpus.write(targets, "ack", envelope(MessageType::ACK, ""));
    corpus.write(targets, "request_id", envelope(MessageType::REQUEST_ID, reference(17)));
    korva::protobuf::Config::Set idOnly;
    idOnly.set_id(7);
    corpus.write(targets, "conf_id", envelope(MessageType::CONF_ID, serialized(idOnly)));
    corpus.write(targets, "conf", envelope(MessageType::CONF, serialized(sampleSet(7))));
    // Explicit version and API arguments give headers that test how receivers check those fields.
    corpus.write(targets, "old_version", envelope(MessageType::LOGIN_ACK, "", 2));
    corpus.write(targets, "other_api", envelope(MessageType::CONF_ID, serialized(idOnly), 3, 20190101));
    // Only the first 7 bytes are kept, cutting the envelope inside its header, since the API
    // number alone ends at byte 11.
    corpus.write(targets, "short", envelope(MessageType::ACK, "").substr(0, 7));

    // More namespaces than a cache file may hold: once written, no process could read the file.
    korva::protobuf::Config::Set crowded;
    crowded.set_id(8);
    // n runs from 0 through kMaxNamespaces inclusive, so the set holds one namespace more than the
    // limit. Each namespace gets one value, so none is empty.
    for (std::uint64_t n = 0; n <= KorvaPHP::Cache::kMaxNamespaces; ++n) {
        auto& space = *crowded.add_namespaces();
        space.set_name(std::to_string(n));
        space.add_values()->set_name("v");
    }
    corpus.write({"worker_replies"}, "conf_too_many_namespaces",
                 envelope(MessageType::CONF, serialized(crowded)));
}

void requestMessages(const Corpus& corpus) {
    // Tries every type below INVALID. A type with no payload prototype that is not a trace type
    // keeps an empty body.
    for (unsigned number = 0; number < static_cast<unsigned>(MessageType::INVALID); ++number) {
        const auto type = static_cast<MessageType>(number);
        const auto* prototype = Devd::payloadPrototype(type);
        std::string body;
        if (prototype) {
            std::unique_ptr<google::protobuf::Message> message(prototype->New());
            fill(*message, 3);
            body = serialized(*message);
        } else if (type == MessageType::CT_DATA || type == MessageType::CT_ADD_DATA) {
            // The explicit length of 8 keeps the leading zero byte and the bytes after it; a bare
            // literal would end at the zero.
            body = std::string("\x00\x01\x02trace", 8);
        }
        // Types that carry a request id get the reference 3 with bit 31 set in front of the body.
        if (Devd::carriesRequestId(type)) body = reference(0x80000000u | 3) + body;
        // A type with no body and no reference yields no seed.
        if (body.empty()) continue;
        const std::string name = "msg_" + std::string(Quorix::messageTypeName(type));
        corpus.write({"devd_decode"}, name, envelope(type, body));
        // The metrics count requests from their data and events by rule.
        if (type == MessageType::RINIT || type == MessageType::RINIT_DATA ||
            type == MessageType::RSHUTDOWN_DATA || type == MessageType::MON_PHP_ERROR ||
            type == MessageType::MON_CUSTOM_EVENT)
            corpus.write({"devd_metrics"}, name, envelope(type, body));
        // The envelope needs only a few: the reference is all it reads of the body.
        if (type == MessageType::RINIT || type == MessageType::MON_PHP_ERROR || type == MessageType::CT_DATA)
            corpus.write({"envelope"}, name, envelope(type, body));
    }
}

void cacheFiles(const Corpus& corpus) {
    const Fuzz::ScratchDirectory directory;
    KorvaPHP::ConfRecords records;
    // One record of each variant kind, null and default-constructed included, so the written file
    // covers every encoding the cache uses.
    records["monitor"].emplace("rules", KVariant::createJson(kRulesJson));
    auto& demo = records["demo"];
    demo.emplace("flag", KVariant(true));
    demo.emplace("i32", KVariant(std::int32_t{-3}));
    demo.emplace("u32", KVariant(std::uint32_t{3}));
    demo.emplace("i64", KVariant(std::int64_t{-5}));
    demo.emplace("u64", KVariant(std::uint64_t{5}));
    demo.emplace("d", KVariant(1.5));
    demo.emplace("s", KVariant(std::string("text")));
    demo.emplace("null", KVariant::createNull());
    demo.emplace("empty", KVariant());
    std::string file;
    {
        KorvaPHP::Cache cache("seed", directory.path());
        // If the cache cannot write the records, no cache seed can be made, so the program aborts.
        if (!cache.set_records(9, records)) std::abort();
        std::ifstream in(cache.path(), std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto targets = {"config_cache_file"};
    corpus.write(targets, "records", file);
    // Copies cut at 8, 12 and 20 bytes test reads that run out of input at different points early
    // in the file.
    corpus.write(targets, "header_only", file.substr(0, 8));
    corpus.write(targets, "cut_to_20", file.substr(0, 20));
    corpus.write(targets, "cut_to_12", file.substr(0, 12));
    std::string changed = file;
    // XOR with 0x20 flips one bit of the middle byte. For an ASCII letter it swaps case, so 'm'
    // (0x6d) becomes 'M' (0x4d).
    changed[file.size() / 2] ^= 0x20;
    corpus.write(targets, "one_byte_changed", changed);
    // The first namespace name claims 1 GiB.
    std::string huge = file.substr(0, 20);
    const std::uint64_t length = std::uint64_t{1} << 30;
    // The 8-byte length is copied in the machine's own byte order and followed by only the 7 bytes
    // of "monitor", far fewer than it claims.
    huge += std::string(reinterpret_cast<const char*>(&length), sizeof length) + "monitor";
    corpus.write(targets, "huge_length", huge);
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument, the corpus root, is required; anything else prints usage and returns
    // 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIRECTORY\n", argv[0]);
        return 2;
    }
    const Corpus corpus(argv[1]);
    // Each group writes its own files under the shared root, so the order of these calls does not
    // change the result.
    replies(corpus);
    requestMessages(corpus);
    cacheFiles(corpus);
    return 0;
}
