#pragma once

// Reads a trace block back, checkpoint by checkpoint, checking every length against the
// block: used to build the additional data before a trace is sent, and by its readers.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "codetrace/ct_format.h"
#include "codetrace/membuf.h"

namespace CT::Trace {

// What a pointer field of the trace points to (links and resource identities are not pointers).
enum class PointerKind : uint8_t { String, Function, Class };

struct PointerField {
    size_t offset;  // of the field in the block
    uint64_t address;
    PointerKind kind;
};

struct CutString {
    std::string text;
    // The length before it was cut; equal to text.size() when it was not.
    uint64_t length = 0;
    bool cut() const { return length != text.size(); }
};

struct Value {
    // Defined below: an element holds values, which an incomplete type cannot.
    struct Element;

    uint8_t tag = Tag::kUndef;
    int64_t integer = 0;
    double real = 0;
    CutString string;
    uint64_t pointer = 0;   // class entry of an object, type name of a resource
    uint64_t identity = 0;  // object handle, resource address
    int32_t count = 0;      // elements of an array as written; negative: not expanded
    std::vector<Element> elements;
};

struct Value::Element {
    Value key;
    Value value;
};

struct Checkpoint {
    size_t offset = 0;  // of the header in the block
    uint32_t type = 0;
    uint32_t length = 0;  // of the body
    bool hasTime = false;
    bool hasMemory = false;
    bool hasLocation = false;
    int64_t seconds = 0;
    int32_t nanoseconds = 0;
    int64_t memory = 0;
    uint64_t file = 0;
    int32_t line = 0;

    std::array<uint64_t, 4> strings{};  // STARTUP: request URI, URL, host, method
    uint64_t pointer = 0;               // function of a call, file of an include, name of an event
    uint64_t link = 0;                  // closing checkpoints: the header they close
    int32_t number = 0;                 // error type, status code, event sequence number
    uint8_t operation = 0;              // SAPI_HEADER
    bool hasText = false;
    CutString text;  // output, header line, status line, error message
    bool hasThis = false;
    Value self;  // METHOD_CALL: $this
    std::vector<Value> arguments;
    bool hasValue = false;
    Value value;  // return value or exception

    std::vector<PointerField> pointers;

    CheckpointType kind() const { return static_cast<CheckpointType>(type); }
    // Back to an empty checkpoint, keeping the memory of its lists and texts for the next
    // one of a walk (a walk meets hundreds of thousands).
    void reset() {
        offset = 0;
        type = length = 0;
        hasTime = hasMemory = hasLocation = hasText = hasThis = hasValue = false;
        seconds = memory = 0;
        nanoseconds = line = number = 0;
        file = pointer = link = 0;
        strings = {};
        operation = 0;
        text.text.clear();
        text.length = 0;
        self.tag = value.tag = Tag::kUndef;
        self.elements.clear();
        value.elements.clear();
        arguments.clear();
        pointers.clear();
    }
};

class Reader {
  public:
    // `keepValues` false: texts and values are only walked over (their pointer fields are kept).
    Reader(std::span<const uint8_t> block, bool keepValues);

    // False at the end of the block, or on a malformed checkpoint (then error() says why).
    bool next(Checkpoint& checkpoint);
    const std::string& error() const { return error_; }
    // The whole block was read and every checkpoint in it was well formed.
    bool at_end() const { return view_.remaining() == 0 && error_.empty(); }

  private:
    bool read_body(Checkpoint& checkpoint, MemBuf::View& body);
    bool read_cut_string(MemBuf::View& body, CutString& out);
    bool read_counted_text(MemBuf::View& body, CutString& out);
    bool read_value(MemBuf::View& body, Value& out, std::vector<PointerField>& pointers, int depth);
    bool read_pointer(MemBuf::View& body, uint64_t& out, PointerKind kind,
                      std::vector<PointerField>& pointers);
    bool fail(const std::string& why);

    std::span<const uint8_t> block_;
    MemBuf::View view_;
    bool keepValues_;
    std::string error_;
    size_t bodyStart_ = 0;
};

}  // namespace CT::Trace
