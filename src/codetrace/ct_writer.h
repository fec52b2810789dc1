/*
 * Serializes each kind of checkpoint into a buffer through Checkpoint::Base. Each method opens the
 * record, writes the common time, memory or location fields, then writes its own fields in the
 * order Reader::read_body expects, and end() closes the record. Values come through the Access
 * policy, which supplies the value type, argument counting and iteration. The header pointer
 * returned for an opening checkpoint is what the closing ones later write as their link.
 */
#pragma once

// One writer per checkpoint type, over values read through `Access` (see ValueWriter).
// Each returns the checkpoint's header in the buffer, or null when it did not fit (the
// buffer then holds nothing of it).

#include <cstdint>

#include "codetrace/ct_format.h"

namespace CT {

template <typename Access>
class Writer {
  public:
    using Value = typename Access::Value;

    // The writer holds references only, so the buffer, options and stamps must outlive it.
    Writer(MemBuf::Buffer& buffer, const Options& options, const Stamps& stamps)
        : buffer_(buffer), options_(options), stamps_(stamps) {}

    // Whether the last failed checkpoint failed at its header (nothing of it fitted).
    bool failed_at_header() const { return failedAtHeader_; }

    uint8_t* startup(const char* requestUri, const char* url, const char* host, const char* method) {
        // STARTUP records time and memory, then the four string pointers in the order the reader
        // fills strings.
        Checkpoint::Base out(begin(), CheckpointType::Startup);
        out.store(kTimeAndMemory, options_, stamps_);
        out.put_pointer(requestUri), out.put_pointer(url), out.put_pointer(host), out.put_pointer(method);
        return end(out);
    }

    // `self` null or `arguments` null: none recorded (a method call is then a FUNCTION_CALL).
    uint8_t* call(const void* function, const char* file, int32_t line, const Value* self,
                  const Value* arguments) {
        // A non-null self makes the record METHOD_CALL, whose reader expects the self value right
        // after the function pointer.
        Checkpoint::Base out(begin(), self ? CheckpointType::MethodCall : CheckpointType::FunctionCall);
        out.store(kCallFields, options_, stamps_, file, line);
        out.put_pointer(function);
        Checkpoint::ValueWriter<Access> values(out, options_);
        if (self) values.store(*self);
        // The count is written as int32 before the arguments, matching the reader, which refuses a
        // negative count.
        out.put(static_cast<int32_t>(arguments ? Access::count(*arguments) : 0));
        if (arguments) {
            Access::for_each(*arguments,
                             [&](const Checkpoint::Key&, Value argument) { return values.store(argument); });
        }
        return end(out);
    }

    // FUNCTION_RETURN, FUNCTION_EXCEPTION, INCLUDE_EXCEPTION: `value` null writes tag 0.
    uint8_t* closing(CheckpointType type, const uint8_t* link, const Value* value) {
        Checkpoint::Base out(begin(), type);
        out.store(kTimeAndMemory, options_, stamps_);
        // The link is the header address that was returned when the matching opening checkpoint
        // was written.
        out.put_pointer(link);
        if (value) {
            Checkpoint::ValueWriter<Access>(out, options_).store(*value);
        } else {
            out.put(Tag::kUndef);
        }
        return end(out);
    }

    uint8_t* include_return(const uint8_t* link) {
        Checkpoint::Base out(begin(), CheckpointType::IncludeReturn);
        out.store(kTimeAndMemory, options_, stamps_);
        out.put_pointer(link);
        return end(out);
    }

    uint8_t* include_call(const char* file, int32_t line, const char* included) {
        Checkpoint::Base out(begin(), CheckpointType::IncludeCall);
        out.store(kCallFields, options_, stamps_, file, line);
        out.put_pointer(included);
        return end(out);
    }

    uint8_t* write_start(const char* data, size_t length) {
        Checkpoint::Base out(begin(), CheckpointType::SapiWriteStart);
        // Output records carry time but no memory.
        out.store(kTimeField, options_, stamps_);
        out.put_cut_string(data, length, options_.maxStringLength);
        return end(out);
    }

    uint8_t* write_end(const uint8_t* link) {
        Checkpoint::Base out(begin(), CheckpointType::SapiWriteEnd);
        out.store(kTimeField, options_, stamps_);
        out.put_pointer(link);
        return end(out);
    }

    uint8_t* flush() { return bare(CheckpointType::SapiFlush, kTimeField); }
    uint8_t* script_exit() { return bare(CheckpointType::ScriptExit, kTimeAndMemory); }
    uint8_t* shutdown() { return bare(CheckpointType::Shutdown, kTimeAndMemory); }

    // `text` is written only for replace, add and delete (operations 0 to 2).
    uint8_t* header(uint8_t operation, const char* text, size_t length) {
        Checkpoint::Base out(begin(), CheckpointType::SapiHeader);
        out.store(kTimeField, options_, stamps_);
        out.put(operation);
        // The text goes in the cut form read_cut_string parses, so the original length survives
        // the cut to maxStringLength.
        if (operation <= 2) out.put_cut_string(text, length, options_.maxStringLength);
        return end(out);
    }

    uint8_t* send_headers(int32_t status, const char* statusLine) {
        Checkpoint::Base out(begin(), CheckpointType::SapiSendHeaders);
        out.store(kTimeField, options_, stamps_);
        out.put(status);
        // The status line goes in the counted form that read_counted_text parses.
        out.put_counted_text(statusLine);
        return end(out);
    }

    uint8_t* script_error(const char* file, int32_t line, int32_t type, const char* message) {
        Checkpoint::Base out(begin(), CheckpointType::ScriptError);
        // Errors carry file and line as calls do, then the error type before the message.
        out.store(kCallFields, options_, stamps_, file, line);
        out.put(type);
        out.put_counted_text(message);
        return end(out);
    }

    uint8_t* user_event(const char* name, int32_t sequence) {
        Checkpoint::Base out(begin(), CheckpointType::UserEvent);
        out.store(kTimeAndMemory, options_, stamps_);
        out.put_pointer(name);
        out.put(sequence);
        return end(out);
    }

  private:
    MemBuf::Buffer& begin() {
        // The room left before this checkpoint starts is remembered, so end() can tell whether
        // even the header failed to fit.
        failedAtHeader_ = false;
        headerRoom_ = buffer_.capacity() - buffer_.used();
        return buffer_;
    }
    uint8_t* end(Checkpoint::Base& out) {
        uint8_t* header = out.finish();
        // A failure counts as at the header when fewer than Header::kSize bytes were free, or when
        // the buffer never got a block and its capacity is still 0.
        if (!header) failedAtHeader_ = headerRoom_ < Header::kSize || buffer_.capacity() == 0;
        return header;
    }
    // Shared by the checkpoints that carry only the common fields.
    uint8_t* bare(CheckpointType type, unsigned fields) {
        Checkpoint::Base out(begin(), type);
        out.store(fields, options_, stamps_);
        return end(out);
    }

    MemBuf::Buffer& buffer_;
    const Options& options_;
    const Stamps& stamps_;
    bool failedAtHeader_ = false;
    size_t headerRoom_ = 0;
};

}  // namespace CT
