/*
 * The out-of-line steps of the checkpoint writer, plus the checkpoint type names used in logs. A
 * Base first stores a 4-byte header that holds only the type. store() and the put calls then
 * append the common fields and values and set header bits as they go. finish() must come last: it
 * patches the body length into the header, or rewinds the whole checkpoint.
 */
#include "codetrace/ct_format.h"

namespace CT {

const char* checkpoint_type_name(uint32_t type) {
    static constexpr const char* kNames[] = {
        "STARTUP",
        "SHUTDOWN",
        "FUNCTION_CALL",
        "METHOD_CALL",
        "FUNCTION_RETURN",
        "FUNCTION_EXCEPTION",
        "INCLUDE_CALL",
        "INCLUDE_RETURN",
        "INCLUDE_EXCEPTION",
        "SAPI_WRITE_START",
        "SAPI_WRITE_END",
        "SAPI_FLUSH",
        "SAPI_HEADER",
        "SAPI_SEND_HEADERS",
        "SCRIPT_EXIT",
        "SCRIPT_ERROR",
        "CRASH",
        "USER_EVENT",
    };
    // A type past the last one reads "INVALID" instead of indexing past the table.
    return type <= kLastCheckpointType ? kNames[type] : "INVALID";
}

namespace Checkpoint {

Base::Base(MemBuf::Buffer& buffer, CheckpointType type)
    : guard_(buffer), buffer_(buffer), header_(buffer.write_position()) {
    ok_ = buffer_.store(static_cast<uint32_t>(type));
}

bool Base::store(unsigned fields, const Options& options, const Stamps& stamps, const char* file,
                 int32_t line) {
    if (!ok_) return false;
    bool timed = true;
    if ((fields & kTimeField) && options.time) {
        int64_t seconds;
        int32_t nanoseconds;
        stamps.now(seconds, nanoseconds);
        timed = put(seconds) && put(nanoseconds);
        if (!timed) return false;
        set_header_bit(Header::kTime);
    }
    if ((fields & kMemoryField) && options.memory && timed) {
        if (!put(stamps.memory())) return false;
        set_header_bit(Header::kMemory);
    }
    if ((fields & kLocationField) && file && options.sourceLines) {
        if (!put_pointer(file) || !put(line)) return false;
        set_header_bit(Header::kLocation);
    }
    return true;
}

bool Base::put_cut_string(const char* text, size_t length, int32_t maxLength) {
    if (length > static_cast<size_t>(maxLength)) {
        // For example, with maxLength 48 a 100-byte text is stored as -100, then 48, then its
        // first 48 bytes.
        return put(static_cast<int32_t>(-static_cast<int64_t>(length))) && put(maxLength) &&
               put_bytes(text, static_cast<size_t>(maxLength));
    }
    return put(static_cast<int32_t>(length)) && put_bytes(text, length);
}

bool Base::put_counted_text(const char* text) {
    const uint64_t length = text ? std::strlen(text) : 0;
    if (!put(length)) return false;
    // A null or empty text is stored as just its zero length; any other text carries length + 1
    // bytes, NUL included.
    return length == 0 || put_bytes(text, length + 1);
}

uint8_t* Base::finish() {
    if (!ok_) return nullptr;
    uint32_t word;
    std::memcpy(&word, header_, sizeof word);
    const auto length = static_cast<size_t>(buffer_.write_position() - header_ - Header::kSize);
    // Above the 8 low bits only 24 bits remain for the length, so a body of 1 << 24 bytes or more
    // cannot be stored.
    if (length >> (32 - Header::kLengthShift)) {
        // The header cannot say how long it is: the checkpoint cannot stay.
        buffer_.rewind(static_cast<size_t>(header_ - buffer_.data()));
        ok_ = false;
        return nullptr;
    }
    // The low byte keeps the type and the time, memory and location bits that were already set.
    word = (static_cast<uint32_t>(length) << Header::kLengthShift) | (word & 0xff);
    std::memcpy(header_, &word, sizeof word);
    return header_;
}

}  // namespace Checkpoint

}  // namespace CT
