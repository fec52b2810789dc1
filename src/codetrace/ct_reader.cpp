/*
 * Parses a trace block one checkpoint at a time. next() decodes the 4-byte header, checks the body
 * length against the block, reads the common time, memory and location fields, and hands a view
 * limited to that body to read_body. read_body dispatches on the type to the string, text, pointer
 * and recursive value readers. Every nonzero pointer field is logged with its offset in the whole
 * block, which is why reads go through the body view whose start is kept in bodyStart_. The first
 * failure stores a message in error_ and stops all later next() calls.
 */
#include "codetrace/ct_reader.h"

#include <fmt/format.h>

namespace CT::Trace {

namespace {

// Deeper values than the recording limits allow are refused, not recursed into.
constexpr int kMaxValueDepth = 64;

}  // namespace

Reader::Reader(std::span<const uint8_t> block, bool keepValues)
    : block_(block), view_(block), keepValues_(keepValues) {}

bool Reader::fail(const std::string& why) {
    error_ = why;
    return false;
}

bool Reader::next(Checkpoint& checkpoint) {
    // Stopping while error_ is set keeps a failed reader from resuming in the middle of a block.
    if (view_.remaining() == 0 || !error_.empty()) return false;
    checkpoint.reset();
    checkpoint.offset = view_.offset();
    uint32_t word = 0;
    if (!view_.retrieve(word))
        return fail(fmt::format("checkpoint at offset {}: {} bytes left for a 4-byte header",
                                checkpoint.offset, view_.remaining()));
    // The type comes from the bits kept by the type mask, and the body length from the bits above
    // the length shift.
    checkpoint.type = word & Header::kTypeMask;
    checkpoint.length = word >> Header::kLengthShift;
    if (checkpoint.type > kLastCheckpointType)
        return fail(
            fmt::format("checkpoint at offset {}: invalid type {}", checkpoint.offset, checkpoint.type));
    // Checked before any body read, so the body view below can never extend past the block.
    if (checkpoint.length > view_.remaining())
        return fail(fmt::format("{} at offset {}: body length {} overruns the block ({} bytes left)",
                                checkpoint_type_name(checkpoint.type), checkpoint.offset, checkpoint.length,
                                view_.remaining()));
    // The outer view moves past the whole body first, and the body is read through its own view
    // over just these bytes, so a field can never spill into the next checkpoint.
    bodyStart_ = view_.offset();
    MemBuf::View body(block_.subspan(bodyStart_, checkpoint.length));
    view_.skip(checkpoint.length);
    checkpoint.hasTime = word & Header::kTime;
    checkpoint.hasMemory = word & Header::kMemory;
    checkpoint.hasLocation = word & Header::kLocation;
    // Common fields come in a fixed order, each only when its header flag is set: seconds and
    // nanoseconds, then memory, then file pointer and line.
    const bool common = (!checkpoint.hasTime ||
                         (body.retrieve(checkpoint.seconds) && body.retrieve(checkpoint.nanoseconds))) &&
                        (!checkpoint.hasMemory || body.retrieve(checkpoint.memory)) &&
                        (!checkpoint.hasLocation ||
                         (read_pointer(body, checkpoint.file, PointerKind::String, checkpoint.pointers) &&
                          body.retrieve(checkpoint.line)));
    if (!common || !read_body(checkpoint, body)) {
        // A bare retrieve failure leaves error_ empty and gets a generic message, while a message
        // set by fail() is prefixed with the checkpoint's name and offset.
        if (error_.empty())
            error_ = fmt::format("{} at offset {}: body of {} bytes ends inside a field",
                                 checkpoint_type_name(checkpoint.type), checkpoint.offset, checkpoint.length);
        else
            error_ = fmt::format("{} at offset {}: {}", checkpoint_type_name(checkpoint.type),
                                 checkpoint.offset, error_);
        return false;
    }
    // A body longer than its fields is malformed too, so the declared length must match the fields
    // exactly.
    if (body.remaining() != 0)
        return fail(fmt::format("{} at offset {}: {} bytes left over after its fields",
                                checkpoint_type_name(checkpoint.type), checkpoint.offset, body.remaining()));
    return true;
}

bool Reader::read_body(Checkpoint& checkpoint, MemBuf::View& body) {
    auto& pointers = checkpoint.pointers;
    switch (checkpoint.kind()) {
        case CheckpointType::Startup:
            for (uint64_t& text : checkpoint.strings) {
                if (!read_pointer(body, text, PointerKind::String, pointers)) return false;
            }
            return true;
        case CheckpointType::FunctionCall:
        case CheckpointType::MethodCall: {
            if (!read_pointer(body, checkpoint.pointer, PointerKind::Function, pointers)) return false;
            // A method call carries $this as a value between the function pointer and the argument
            // count.
            if (checkpoint.kind() == CheckpointType::MethodCall) {
                checkpoint.hasThis = true;
                if (!read_value(body, checkpoint.self, pointers, 0)) return false;
            }
            int32_t count = 0;
            if (!body.retrieve(count)) return false;
            if (count < 0) return fail(fmt::format("negative argument count {}", count));
            for (int32_t i = 0; i < count; ++i) {
                Value argument;
                if (!read_value(body, argument, pointers, 0)) return false;
                // Without keepValues_ each argument is still parsed, which advances the view and
                // logs its pointer fields, and is then dropped.
                if (keepValues_) checkpoint.arguments.push_back(std::move(argument));
            }
            return true;
        }
        case CheckpointType::FunctionReturn:
        case CheckpointType::FunctionException:
        case CheckpointType::IncludeException:
            checkpoint.hasValue = true;
            return body.retrieve(checkpoint.link) && read_value(body, checkpoint.value, pointers, 0);
        case CheckpointType::IncludeCall:
        case CheckpointType::UserEvent:
            if (!read_pointer(body, checkpoint.pointer, PointerKind::String, pointers)) return false;
            return checkpoint.kind() != CheckpointType::UserEvent || body.retrieve(checkpoint.number);
        case CheckpointType::IncludeReturn:
        case CheckpointType::SapiWriteEnd:
            return body.retrieve(checkpoint.link);
        case CheckpointType::SapiWriteStart:
            checkpoint.hasText = true;
            return read_cut_string(body, checkpoint.text);
        case CheckpointType::SapiHeader:
            if (!body.retrieve(checkpoint.operation)) return false;
            // Only operations 0 to 2 carry a text; any other operation ends the body after the
            // operation byte.
            checkpoint.hasText = checkpoint.operation <= 2;
            return !checkpoint.hasText || read_cut_string(body, checkpoint.text);
        case CheckpointType::SapiSendHeaders:
        case CheckpointType::ScriptError:
            checkpoint.hasText = true;
            return body.retrieve(checkpoint.number) && read_counted_text(body, checkpoint.text);
        case CheckpointType::Shutdown:
        case CheckpointType::SapiFlush:
        case CheckpointType::ScriptExit:
        case CheckpointType::Crash:
            return true;
    }
    // Reached for a type the switch does not name, whose body must then hold only the common
    // fields; next() enforces this with its left-over check.
    return true;
}

bool Reader::read_pointer(MemBuf::View& body, uint64_t& out, PointerKind kind,
                          std::vector<PointerField>& pointers) {
    // The offset is taken before the read: with the body starting at 104 and 12 bytes already
    // read, the field sits at 116. Zero pointers are not logged.
    const size_t at = bodyStart_ + body.offset();
    if (!body.retrieve(out)) return false;
    if (out != 0) pointers.push_back({at, out, kind});
    return true;
}

bool Reader::read_cut_string(MemBuf::View& body, CutString& out) {
    int32_t length = 0;
    if (!body.retrieve(length)) return false;
    size_t kept = static_cast<size_t>(length);
    out.length = static_cast<uint64_t>(length);
    // A negative length marks a cut string: its negation is the original length, and the next
    // int32 is the count of bytes kept, which must be below it. For example, length -300 with head
    // 100 gives a length of 300 and reads 100 bytes.
    if (length < 0) {
        int32_t head = 0;
        if (!body.retrieve(head)) return false;
        out.length = static_cast<uint64_t>(-static_cast<int64_t>(length));
        if (head < 0 || static_cast<uint64_t>(head) >= out.length)
            return fail(fmt::format("cut string of {} bytes keeps {} bytes", out.length, head));
        kept = static_cast<size_t>(head);
    }
    if (kept > body.remaining())
        return fail(fmt::format("string of {} bytes overruns its checkpoint ({} bytes left)", kept,
                                body.remaining()));
    if (keepValues_) out.text.assign(reinterpret_cast<const char*>(body.position()), kept);
    return body.skip(kept);
}

bool Reader::read_counted_text(MemBuf::View& body, CutString& out) {
    uint64_t length = 0;
    if (!body.retrieve(length)) return false;
    // A zero length means there is no text and no terminator byte follows.
    if (length == 0) return true;
    // The check uses >= because the NUL after the text must also lie inside the body: 5 bytes of
    // text need 6 bytes remaining.
    if (length >= body.remaining())
        return fail(fmt::format("text of {} bytes overruns its checkpoint ({} bytes left)", length,
                                body.remaining()));
    const auto* text = reinterpret_cast<const char*>(body.position());
    if (text[length] != '\0') return fail("text without its terminating NUL");
    if (keepValues_) out.text.assign(text, length);
    out.length = length;
    return body.skip(length + 1);
}

bool Reader::read_value(MemBuf::View& body, Value& out, std::vector<PointerField>& pointers, int depth) {
    if (depth > kMaxValueDepth) return fail(fmt::format("values nested deeper than {}", kMaxValueDepth));
    if (!body.retrieve(out.tag)) return false;
    switch (out.tag) {
        case Tag::kLong:
            return body.retrieve(out.integer);
        case Tag::kDouble:
            return body.retrieve(out.real);
        case Tag::kString:
            return read_cut_string(body, out.string);
        case Tag::kObject: {
            uint32_t handle = 0;
            if (!read_pointer(body, out.pointer, PointerKind::Class, pointers) || !body.retrieve(handle))
                return false;
            // The 32-bit handle is widened into identity, the field where a resource keeps a
            // 64-bit value.
            out.identity = handle;
            return true;
        }
        case Tag::kResource:
            return read_pointer(body, out.pointer, PointerKind::String, pointers) &&
                   body.retrieve(out.identity);
        case Tag::kArray: {
            if (!body.retrieve(out.count)) return false;
            // A negative count leaves the loop unrun, so an unexpanded array has no pairs in the
            // body.
            for (int32_t i = 0; i < out.count; ++i) {
                Value key;
                Value element;
                if (!read_value(body, key, pointers, depth + 1)) return false;
                // A key may only be an integer or a string; any other tag is rejected before the
                // element is read.
                if (key.tag != Tag::kString && key.tag != Tag::kLong)
                    return fail(fmt::format("array key of tag {}", key.tag));
                if (!read_value(body, element, pointers, depth + 1)) return false;
                if (keepValues_) out.elements.push_back({std::move(key), std::move(element)});
            }
            return true;
        }
        // The remaining tags carry no bytes after the tag.
        default:
            return true;
    }
}

}  // namespace CT::Trace
