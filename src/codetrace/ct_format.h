#pragma once

// The byte layout of a code trace: checkpoint types, the header word, and the writer of
// one checkpoint with its common fields, cut strings, counted texts and values.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "codetrace/membuf.h"

namespace CT {

enum class CheckpointType : uint8_t {
    Startup = 0,
    Shutdown = 1,
    FunctionCall = 2,
    MethodCall = 3,
    FunctionReturn = 4,
    FunctionException = 5,
    IncludeCall = 6,
    IncludeReturn = 7,
    IncludeException = 8,
    SapiWriteStart = 9,
    SapiWriteEnd = 10,
    SapiFlush = 11,
    SapiHeader = 12,
    SapiSendHeaders = 13,
    ScriptExit = 14,
    ScriptError = 15,
    Crash = 16,
    UserEvent = 17,
};
constexpr uint32_t kLastCheckpointType = 17;

// "STARTUP", ...; "INVALID" above the last type.
const char* checkpoint_type_name(uint32_t type);

// The header word: type in bits 0-4, common-field bits, body length in bits 8-31.
namespace Header {
constexpr uint32_t kTypeMask = 0x1f;
constexpr uint32_t kTime = 0x20;
constexpr uint32_t kMemory = 0x40;
constexpr uint32_t kLocation = 0x80;
constexpr uint32_t kLengthShift = 8;
constexpr size_t kSize = 4;
// The room of a SHUTDOWN checkpoint with time and memory.
constexpr size_t kShutdownRoom = kSize + 12 + 8;
}  // namespace Header

// Which common fields a checkpoint type asks for.
enum CommonFields : unsigned {
    kTimeField = 1,
    kMemoryField = 2,
    kLocationField = 4,
    kTimeAndMemory = kTimeField | kMemoryField,
    kCallFields = kTimeField | kMemoryField | kLocationField,
};

// Engine type codes used as value tags.
namespace Tag {
constexpr uint8_t kUndef = 0;
constexpr uint8_t kNull = 1;
constexpr uint8_t kFalse = 2;
constexpr uint8_t kTrue = 3;
constexpr uint8_t kLong = 4;
constexpr uint8_t kDouble = 5;
constexpr uint8_t kString = 6;
constexpr uint8_t kArray = 7;
constexpr uint8_t kObject = 8;
constexpr uint8_t kResource = 9;
constexpr uint8_t kReference = 10;
}  // namespace Tag

// Marks an array cut short (as a key) and an array too deep to expand (as the value).
constexpr std::string_view kCut = "**CUT**";

// What the recording settings ask for, read once per request.
struct Options {
    bool time = true;
    bool memory = true;
    bool sourceLines = true;
    bool arrays = true;
    int32_t maxStringLength = 48;
    int32_t maxArrayDepth = 2;
    int32_t maxArrayElements = 10;
};

// Where the time and memory of a checkpoint come from.
class Stamps {
  public:
    virtual ~Stamps() = default;
    virtual void now(int64_t& seconds, int32_t& nanoseconds) const = 0;
    virtual int64_t memory() const = 0;
};

namespace Checkpoint {

// One checkpoint being written: all of it lands in the buffer, or none of it.
class Base {
  public:
    Base(MemBuf::Buffer& buffer, CheckpointType type);
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    // The common fields `fields` asks for and the options allow; `file` null: no location.
    bool store(unsigned fields, const Options& options, const Stamps& stamps, const char* file = nullptr,
               int32_t line = 0);

    template <typename T>
    bool put(const T& value) {
        ok_ = ok_ && buffer_.store(value);
        return ok_;
    }
    bool put_pointer(const void* pointer) {
        return put(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)));
    }
    bool put_bytes(const void* bytes, size_t length) {
        ok_ = ok_ && buffer_.store_bytes(bytes, length);
        return ok_;
    }
    // i32 length and the text; a text above `maxLength` as -length, maxLength and its head.
    bool put_cut_string(const char* text, size_t length, int32_t maxLength);
    // u64 length, then the text and its NUL when not empty.
    bool put_counted_text(const char* text);
    // Writes the body length into the header; the checkpoint's header, or null when it did not fit.
    uint8_t* finish();

    bool ok() const { return ok_; }
    // Where in the block the next byte goes (for fields rewritten later in this checkpoint).
    uint8_t* position() const { return buffer_.write_position(); }

  private:
    void set_header_bit(uint32_t bit) {
        uint32_t word;
        std::memcpy(&word, header_, sizeof word);
        word |= bit;
        std::memcpy(header_, &word, sizeof word);
    }

    MemBuf::Transaction guard_;
    MemBuf::Buffer& buffer_;
    uint8_t* header_;
    bool ok_;
};

inline void rewrite_i32(uint8_t* at, int32_t value) {
    std::memcpy(at, &value, sizeof value);
}

// How many elements one top-level value has written, and how deep its arrays are.
struct ArrayHelper {
    int32_t used = 0;
    int32_t depth = 0;
};

struct Key {
    bool isString;
    int64_t index;
    std::string_view text;
};

// Writes a value through `Access`, which reads a value handle `Access::Value`:
//   tag(v), integer(v), real(v), text(v), class_entry(v), handle(v), resource_name(v),
//   resource(v), count(v), is_protected(v), protect(v) -> bool (whether it marked the array),
//   unprotect(v), for_each(v, fn(const Key&, Value) -> bool continue).
template <typename Access>
class ValueWriter {
  public:
    using Value = typename Access::Value;

    ValueWriter(Base& out, const Options& options) : out_(out), options_(options) {}

    // A top-level value (argument, `$this`, return value, exception).
    bool store(Value value) {
        ArrayHelper helper;
        return store_ex(value, &helper);
    }

    // `helper`: the budget shared by every level of one top-level value.
    bool store_ex(Value value, ArrayHelper* helper) {
        const uint8_t tag = Access::tag(value);
        if (tag == Tag::kArray && helper && helper->depth >= options_.maxArrayDepth)
            return store_cut_marker();
        if (!out_.put(tag)) return false;
        switch (tag) {
            case Tag::kLong:
                return out_.put(static_cast<int64_t>(Access::integer(value)));
            case Tag::kDouble:
                return out_.put(static_cast<double>(Access::real(value)));
            case Tag::kString: {
                const std::string_view text = Access::text(value);
                return out_.put_cut_string(text.data(), text.size(), options_.maxStringLength);
            }
            case Tag::kObject:
                return out_.put(static_cast<uint64_t>(Access::class_entry(value))) &&
                       out_.put(static_cast<uint32_t>(Access::handle(value)));
            case Tag::kResource:
                return out_.put(static_cast<uint64_t>(Access::resource_name(value))) &&
                       out_.put(static_cast<uint64_t>(Access::resource(value)));
            case Tag::kArray:
                return store_array(value, helper);
            default:
                return true;
        }
    }

  private:
    bool store_cut_marker() {
        return out_.put(Tag::kString) &&
               out_.put_cut_string(kCut.data(), kCut.size(), options_.maxStringLength);
    }

    bool store_key(const Key& key) {
        if (!key.isString) return out_.put(Tag::kLong) && out_.put(static_cast<int64_t>(key.index));
        return out_.put(Tag::kString) &&
               out_.put_cut_string(key.text.data(), key.text.size(), options_.maxStringLength);
    }

    bool store_array(Value value, ArrayHelper* helper) {
        const auto count = static_cast<int32_t>(Access::count(value));
        if (Access::is_protected(value) || !options_.arrays) return out_.put(static_cast<int32_t>(-count));
        const int32_t depth = helper->depth++;
        const bool marked = Access::protect(value);
        uint8_t* countField = out_.position();
        int32_t written = 0;
        bool cut = false;
        if (out_.put(count)) {
            Access::for_each(value, [&](const Key& key, Value element) {
                helper->used += 1;
                if (helper->used > options_.maxArrayElements ||
                    (helper->used == options_.maxArrayElements && count > written + 1)) {
                    if (store_cut_marker() && out_.put(Tag::kLong) &&
                        out_.put(static_cast<int64_t>(count - written)))
                        rewrite_i32(countField, written + 1);
                    cut = true;
                    return false;
                }
                if (!store_key(key) || !store_ex(element, helper)) return false;
                ++written;
                return true;
            });
        }
        // Elements the walk skips (holes) must not leave the count promising more pairs.
        if (out_.ok() && !cut && written != count) rewrite_i32(countField, written);
        if (marked) Access::unprotect(value);
        helper->depth = depth;
        return out_.ok();
    }

    Base& out_;
    const Options& options_;
};

}  // namespace Checkpoint

}  // namespace CT
