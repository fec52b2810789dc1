/*
 * Turns the code-trace messages of one request into JSON. TraceAssembler gathers the header, the
 * trace data and the additional data per request id, and when the additional data arrives it calls
 * decodeTrace. decodeTrace checks the protobuf header's announced sizes, reads the checkpoints
 * with a CT reader and passes each one to TreeBuilder. TreeBuilder nests calls and includes into a
 * tree by matching each return to the call it links to, and it resolves names, files and values
 * through AdditionalData, which turns raw pointers into offsets in the additional-data block. Any
 * inconsistency is thrown as Malformed and ends up as the error text.
 */
#include "devd/devd_trace_decode.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "codetrace/ct_add_data.h"
#include "codetrace/ct_reader.h"
#include "ct.pb.h"
#include "devd/devd_decode.h"
#include "transport/quorix_message.h"

namespace Devd {

namespace {

using CT::CheckpointType;
using nlohmann::json;

// Thrown anywhere during decoding and caught only in decodeTrace, where `why` becomes the reported
// error.
struct Malformed {
    std::string why;
};

// Text that is not valid UTF-8 is replaced by a placeholder that gives its length, so a JSON
// string never holds it. For example, three stray bytes become "<3 bytes, not UTF-8>".
std::string printable(std::string_view text) {
    return isValidUtf8(text) ? std::string(text) : fmt::format("<{} bytes, not UTF-8>", text.size());
}

// The records of the additional data, found through the trace's pointer fields.
class AdditionalData {
  public:
    // `base` is the address the block had in the traced process, so a pointer minus `base` is an
    // offset into `block`.
    AdditionalData(std::string_view block, uint64_t base) : block_(block), base_(base) {}

    // A zero pointer means the string is absent and gives "". Otherwise the text runs up to the
    // first NUL inside the block, and a missing NUL throws.
    std::string string(uint64_t pointer) const {
        if (pointer == 0) return {};
        const size_t at = offset(pointer, 1, "string");
        const void* end = std::memchr(block_.data() + at, '\0', block_.size() - at);
        if (!end)
            throw Malformed{fmt::format("string at additional-data offset {} has no terminating NUL", at)};
        return printable(
            std::string_view(block_.data() + at, static_cast<const char*>(end) - (block_.data() + at)));
    }

    // Reads a class record: the type byte at 0, the name pointer at 8, and the file pointer at 24
    // with its line at 32. File and line are added only when the file pointer is nonzero.
    json class_entry(uint64_t pointer) const {
        const size_t at = offset(pointer, CT::Record::kClassSize, "class record");
        json out{{"name", string(u64(at + 8))}, {"kind", kind(at, "class")}};
        if (const uint64_t file = u64(at + 24)) {
            out["file"] = string(file);
            out["line"] = u32(at + 32);
        }
        return out;
    }

    // Function records share their first fields. Only after the type reads "user" is the larger
    // user-record size checked, and only then are the file at 32 and the line at 40 read. Of the
    // scope, only the class name is kept.
    json function(uint64_t pointer) const {
        const size_t at = offset(pointer, CT::Record::kInternalFunctionSize, "function record");
        const std::string type = kind(at, "function");
        json out{{"kind", type}};
        if (const uint64_t name = u64(at + 8)) out["name"] = string(name);
        if (const uint64_t scope = u64(at + 16)) out["class"] = class_entry(scope)["name"];
        if (type == "user") {
            offset(pointer, CT::Record::kUserFunctionSize, "user function record");
            if (const uint64_t file = u64(at + 32)) {
                out["file"] = string(file);
                out["line"] = u32(at + 40);
            }
        }
        return out;
    }

  private:
    // The conditions run in an order that keeps the unsigned subtractions from wrapping: `pointer
    // - base_` is formed only once pointer >= base_ holds, and the remaining size only once the
    // distance fits the block. For example, with base 0x1000 and a 64-byte block, pointer 0x1038
    // with size 16 leaves 8 bytes, so it throws.
    size_t offset(uint64_t pointer, size_t size, const char* what) const {
        if (pointer < base_ || pointer - base_ > block_.size() || block_.size() - (pointer - base_) < size)
            throw Malformed{
                fmt::format("{} pointer 0x{:x} lies outside the additional data (base 0x{:x}, {} bytes)",
                            what, pointer, base_, block_.size())};
        return static_cast<size_t>(pointer - base_);
    }
    // The first byte of every record is its type. Only the internal and user types are accepted.
    std::string kind(size_t at, const char* what) const {
        const auto type = static_cast<uint8_t>(block_[at]);
        if (type == CT::Record::kInternal) return "internal";
        if (type == CT::Record::kUser) return "user";
        throw Malformed{fmt::format("{} record at offset {} has type {}", what, at, type)};
    }
    // memcpy reads a possibly unaligned field in host byte order.
    uint64_t u64(size_t at) const {
        uint64_t value;
        std::memcpy(&value, block_.data() + at, sizeof value);
        return value;
    }
    uint32_t u32(size_t at) const {
        uint32_t value;
        std::memcpy(&value, block_.data() + at, sizeof value);
        return value;
    }

    std::string_view block_;
    uint64_t base_;
};

// Maps one traced value to an object with a "type" member, recursing into array elements. Objects
// report only their class name and handle, and resources report their type string.
json value_json(const CT::Trace::Value& value, const AdditionalData& records) {
    switch (value.tag) {
        case CT::Tag::kUndef:
            return {{"type", "undef"}};
        case CT::Tag::kNull:
            return {{"type", "null"}};
        case CT::Tag::kFalse:
        case CT::Tag::kTrue:
            return {{"type", "bool"}, {"value", value.tag == CT::Tag::kTrue}};
        case CT::Tag::kLong:
            return {{"type", "int"}, {"value", value.integer}};
        case CT::Tag::kDouble:
            return {{"type", "float"}, {"value", value.real}};
        case CT::Tag::kString: {
            json out{{"type", "string"}, {"value", printable(value.string.text)}};
            if (value.string.cut()) out["length"] = value.string.length;
            return out;
        }
        case CT::Tag::kArray: {
            json out{{"type", "array"},
                     {"count", value.count < 0 ? -static_cast<int64_t>(value.count) : value.count}};
            if (value.count < 0) {
                out["expanded"] = false;
                return out;
            }
            json elements = json::array();
            // Each element becomes a [key, value] pair. The key is an integer for kLong keys and a
            // string otherwise.
            for (const auto& [key, element] : value.elements)
                elements.push_back(
                    {key.tag == CT::Tag::kLong ? json(key.integer) : json(printable(key.string.text)),
                     value_json(element, records)});
            out["elements"] = std::move(elements);
            return out;
        }
        case CT::Tag::kObject:
            return {{"type", "object"},
                    {"class", records.class_entry(value.pointer)["name"]},
                    {"handle", value.identity}};
        case CT::Tag::kResource:
            return {{"type", "resource"}, {"resource_type", records.string(value.pointer)}};
        case CT::Tag::kReference:
            return {{"type", "reference"}};
        default:
            return {{"type", "other"}, {"tag", value.tag}};
    }
}

// Looks the number up in the protobuf enum descriptor. A number with no name, such as 42, prints
// as "42".
std::string reason_name(int reason) {
    const auto* descriptor = korva::protobuf::CT::Header::Reason_descriptor()->FindValueByNumber(reason);
    return descriptor ? std::string(descriptor->name()) : std::to_string(reason);
}

bool is_call(uint32_t type) {
    return type == uint32_t(CheckpointType::FunctionCall) || type == uint32_t(CheckpointType::MethodCall);
}

// root_ holds the top-level nodes. open_ is a stack of calls and includes whose nodes are not yet
// placed in their parent. Every new node goes into the "children" of the innermost open entry, and
// an entry moves into the children of the entry below it, or into the root, only when it is
// popped.
class TreeBuilder {
  public:
    TreeBuilder(const AdditionalData& records, uint64_t traceBase)
        : records_(records), traceBase_(traceBase) {}

    // Times are kept in milliseconds relative to the first checkpoint that has a time. For
    // example, 10 s and 500000 ns give 10000.5 ms, and that first checkpoint itself gets 0. Calls
    // and includes leave through open() and returns through close(), so neither is appended here:
    // a return's data is merged into its call's node.
    void add(const CT::Trace::Checkpoint& checkpoint) {
        json node{{"type", CT::checkpoint_type_name(checkpoint.type)}, {"offset", checkpoint.offset}};
        if (checkpoint.hasTime) {
            const double ms = static_cast<double>(checkpoint.seconds) * 1000.0 + checkpoint.nanoseconds / 1e6;
            if (!start_) start_ = ms;
            node["ms"] = ms - *start_;
        }
        if (checkpoint.hasMemory) node["memory"] = checkpoint.memory;
        if (checkpoint.hasLocation) {
            node["file"] = records_.string(checkpoint.file);
            node["line"] = checkpoint.line;
        }
        switch (checkpoint.kind()) {
            case CheckpointType::Startup: {
                // The four string pointers come in this order. The last Startup seen also becomes
                // the trace's top-level "request".
                static constexpr const char* kNames[] = {"uri", "url", "host", "method"};
                json request;
                for (size_t i = 0; i < 4; ++i)
                    request[kNames[i]] = records_.string(checkpoint.strings[i]);
                node["request"] = request;
                request_ = request;
                break;
            }
            case CheckpointType::FunctionCall:
            case CheckpointType::MethodCall: {
                node["function"] = records_.function(checkpoint.pointer);
                if (checkpoint.hasThis) node["this"] = value_json(checkpoint.self, records_);
                json arguments = json::array();
                for (const auto& argument : checkpoint.arguments)
                    arguments.push_back(value_json(argument, records_));
                node["arguments"] = std::move(arguments);
                return open(checkpoint, std::move(node));
            }
            case CheckpointType::IncludeCall:
                node["included"] = records_.string(checkpoint.pointer);
                return open(checkpoint, std::move(node));
            case CheckpointType::FunctionReturn:
            case CheckpointType::FunctionException:
            case CheckpointType::IncludeReturn:
            case CheckpointType::IncludeException:
                return close(checkpoint, std::move(node));
            case CheckpointType::SapiWriteStart:
                node["output"] = printable(checkpoint.text.text);
                if (checkpoint.text.cut()) node["length"] = checkpoint.text.length;
                // The start offsets are remembered so that a later SAPI_WRITE_END can be checked
                // against them.
                writes_.push_back(checkpoint.offset);
                break;
            case CheckpointType::SapiWriteEnd: {
                const size_t target = link_offset(checkpoint);
                if (std::find(writes_.begin(), writes_.end(), target) == writes_.end())
                    throw Malformed{fmt::format(
                        "SAPI_WRITE_END at offset {} links to offset {}, not to a SAPI_WRITE_START",
                        checkpoint.offset, target)};
                node["start"] = target;
                break;
            }
            case CheckpointType::SapiHeader:
                node["operation"] = checkpoint.operation;
                if (checkpoint.hasText) node["header"] = printable(checkpoint.text.text);
                break;
            case CheckpointType::SapiSendHeaders:
                node["status"] = checkpoint.number;
                node["status_line"] = printable(checkpoint.text.text);
                break;
            case CheckpointType::ScriptError:
                node["error_type"] = checkpoint.number;
                node["message"] = printable(checkpoint.text.text);
                break;
            case CheckpointType::ScriptExit:
            case CheckpointType::Shutdown:
                // Written at the top level, whatever was left open (a trace cut short).
                while (!open_.empty())
                    pop();
                break;
            case CheckpointType::UserEvent:
                node["name"] = records_.string(checkpoint.pointer);
                node["sequence"] = checkpoint.number;
                break;
            default:
                break;
        }
        // Goes to the innermost open entry's children, or to root_ when nothing is open.
        children().push_back(std::move(node));
    }

    // Entries still open are popped with "unclosed" set. root_ is moved out, so finish is meant to
    // be called once.
    json finish() {
        while (!open_.empty())
            pop();
        return std::move(root_);
    }
    const json& request() const { return request_; }

  private:
    struct Open {
        size_t offset;
        uint32_t type;
        json node;
        bool ended = false;
    };

    // While an entry is open, this returns its children array; with the stack empty it returns
    // root_.
    json& children() { return open_.empty() ? root_ : open_.back().node["children"]; }

    void open(const CT::Trace::Checkpoint& checkpoint, json node) {
        node["children"] = json::array();
        open_.push_back({checkpoint.offset, checkpoint.type, std::move(node)});
    }

    // A link is an address in the trace block and must point strictly before the checkpoint
    // itself. For example, base 0x2000, link 0x2010 and offset 0x40 give 16.
    size_t link_offset(const CT::Trace::Checkpoint& checkpoint) const {
        if (checkpoint.link < traceBase_ || checkpoint.link - traceBase_ >= checkpoint.offset)
            throw Malformed{fmt::format(
                "{} at offset {} links to 0x{:x}, outside the trace before it (base 0x{:x})",
                CT::checkpoint_type_name(checkpoint.type), checkpoint.offset, checkpoint.link, traceBase_)};
        return static_cast<size_t>(checkpoint.link - traceBase_);
    }

    // The linked call may lie below calls still open: those of another fiber, which go
    // on after this one ends. It stays in place, ended, until the calls above it end.
    void close(const CT::Trace::Checkpoint& checkpoint, json node) {
        // The search runs from the bottom of the stack for the first entry at that offset that has
        // not ended. An include return must close an INCLUDE_CALL, and a function return or
        // exception must close a function or method call.
        const size_t target = link_offset(checkpoint);
        const bool include = checkpoint.kind() == CheckpointType::IncludeReturn ||
                             checkpoint.kind() == CheckpointType::IncludeException;
        auto call = std::find_if(open_.begin(), open_.end(),
                                 [&](const Open& entry) { return entry.offset == target && !entry.ended; });
        if (call == open_.end() ||
            (include ? call->type != uint32_t(CheckpointType::IncludeCall) : !is_call(call->type)))
            throw Malformed{
                fmt::format("{} at offset {} links to offset {}, which is no open {} it can close",
                            CT::checkpoint_type_name(checkpoint.type), checkpoint.offset, target,
                            include ? "INCLUDE_CALL" : "FUNCTION_CALL or METHOD_CALL")};
        json& ended = call->node;
        ended["end"] = CT::checkpoint_type_name(checkpoint.type);
        if (node.contains("ms")) ended["end_ms"] = node["ms"];
        if (node.contains("memory")) ended["end_memory"] = node["memory"];
        if (checkpoint.hasValue) {
            const bool thrown = checkpoint.kind() == CheckpointType::FunctionException ||
                                checkpoint.kind() == CheckpointType::IncludeException;
            ended[thrown ? "exception" : "return"] = value_json(checkpoint.value, records_);
        }
        call->ended = true;
        // Only ended entries at the top are popped. With [A, B] open, ending A pops nothing; when
        // B ends, B is popped into A's children and then A is popped too.
        while (!open_.empty() && open_.back().ended)
            pop();
    }

    void pop() {
        // The entry is moved out before pop_back, so children() then names its parent's list.
        Open top = std::move(open_.back());
        open_.pop_back();
        if (!top.ended) top.node["unclosed"] = true;
        children().push_back(std::move(top.node));
    }

    const AdditionalData& records_;
    uint64_t traceBase_;
    std::optional<double> start_;
    json root_ = json::array();
    json request_ = json::object();
    std::vector<Open> open_;
    std::vector<size_t> writes_;
};

}  // namespace

// On failure this sets `error` and returns nullopt, and on success it leaves `error` alone. Both
// Malformed and nlohmann exceptions raised while building the tree are turned into the error text.
std::optional<json> decodeTrace(const TraceParts& parts, std::string& error) {
    korva::protobuf::CT::Header header;
    if (!header.ParseFromString(parts.header)) {
        error = "the trace header does not parse";
        return std::nullopt;
    }
    // The sizes must match exactly. A trace whose CT_DATA never arrived therefore fails here
    // unless the header announces zero trace bytes.
    if (header.trace_size() != parts.data.size() || header.add_data_size() != parts.addData.size()) {
        error =
            fmt::format("the header announces {} trace and {} additional bytes, {} and {} arrived",
                        header.trace_size(), header.add_data_size(), parts.data.size(), parts.addData.size());
        return std::nullopt;
    }
    try {
        const AdditionalData records(parts.addData, header.add_data_base());
        TreeBuilder tree(records, header.trace_base());
        const std::span<const uint8_t> block(reinterpret_cast<const uint8_t*>(parts.data.data()),
                                             parts.data.size());
        CT::Trace::Reader reader(block, true);
        CT::Trace::Checkpoint checkpoint;
        size_t count = 0;
        while (reader.next(checkpoint)) {
            tree.add(checkpoint);
            ++count;
        }
        // The reader stops either at the end or on bad data. Only the second case leaves it short
        // of the end, and then its error is reported.
        if (!reader.at_end()) throw Malformed{reader.error()};
        json out{{"reason", reason_name(header.reason())},  {"flags", header.flags()},
                 {"truncated", (header.flags() & 4) != 0},  {"format_version", header.format_version()},
                 {"format_api", header.format_api()},       {"trace_size", header.trace_size()},
                 {"add_data_size", header.add_data_size()}, {"checkpoint_count", count}};
        // finish() is called once, after the header fields are set. request() is still valid
        // afterwards because only root_ is moved.
        out["checkpoints"] = tree.finish();
        out["request"] = tree.request();
        return out;
    } catch (const Malformed& malformed) {
        error = malformed.why;
    } catch (const json::exception& failure) {
        error = failure.what();
    }
    return std::nullopt;
}

// A CT_HEADER starts, or restarts, the parts for its request id. CT_DATA without a header is
// silently ignored. CT_ADD_DATA completes the parts, removes them and returns the decoded trace or
// an {"error": ...} object; every other call returns nullopt.
std::optional<json> TraceAssembler::add(int type, std::uint32_t requestId, const std::string& body) {
    switch (static_cast<Quorix::MessageType>(type)) {
        case Quorix::MessageType::CT_HEADER:
            pending_[requestId] = TraceParts{body, {}, {}};
            return std::nullopt;
        case Quorix::MessageType::CT_DATA: {
            const auto found = pending_.find(requestId);
            if (found != pending_.end()) found->second.data = body;
            return std::nullopt;
        }
        case Quorix::MessageType::CT_ADD_DATA: {
            const auto found = pending_.find(requestId);
            if (found == pending_.end()) return json{{"error", "CT_ADD_DATA without CT_HEADER"}};
            TraceParts parts = std::move(found->second);
            pending_.erase(found);
            parts.addData = body;
            std::string error;
            auto trace = decodeTrace(parts, error);
            if (!trace) return json{{"error", error}};
            return trace;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace Devd
