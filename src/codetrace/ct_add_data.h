#pragma once

// The additional data of a trace: one record per distinct string, function and class the
// trace points to, built when the trace is sent. Its pointer fields are rewritten to point
// at the records (base address of the additional data plus the record's offset).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "codetrace/membuf.h"

namespace CT {

namespace Trace {
struct PointerField;
}

namespace Record {
constexpr size_t kClassSize = 40;
constexpr size_t kInternalFunctionSize = 32;
constexpr size_t kUserFunctionSize = 48;
constexpr uint8_t kInternal = 1;
constexpr uint8_t kUser = 2;
}  // namespace Record

// What a record says about a function or class; names and files are string addresses (0: none).
struct FunctionInfo {
    uint8_t type = Record::kInternal;
    uint64_t name = 0;
    uint64_t scope = 0;
    uint32_t flags = 0;
    uint64_t file = 0;
    uint32_t line = 0;
};

struct ClassInfo {
    uint8_t type = Record::kInternal;
    uint64_t name = 0;
    uint32_t flags = 0;
    uint64_t file = 0;
    uint32_t line = 0;
};

// Reads the things the trace points to (in the recording process: the engine's structures).
class Resolver {
  public:
    virtual ~Resolver() = default;
    virtual FunctionInfo function(uint64_t address) const = 0;
    virtual ClassInfo class_entry(uint64_t address) const = 0;
    // The NUL-terminated text at `address`.
    virtual std::string_view string(uint64_t address) const = 0;
};

namespace Dump {

// The dictionary of one report: address → record, first counted, then stored.
class Binary {
  public:
    explicit Binary(const Resolver& resolver) : resolver_(resolver) {}

    // First pass: the bytes the records of not yet counted addresses need.
    size_t calc(const Trace::PointerField& field);
    // Second pass: the record's address in `out` (appended when new), written over the field.
    bool store(const Trace::PointerField& field, uint8_t* block, MemBuf::Buffer& out);

  private:
    enum class State : uint8_t { Counted, Stored };
    struct Entry {
        State state;
        uint64_t record;
    };

    size_t calc_string(uint64_t address);
    size_t calc_function(uint64_t address);
    size_t calc_class(uint64_t address);
    std::optional<uint64_t> store_string(uint64_t address, MemBuf::Buffer& out);
    std::optional<uint64_t> store_function(uint64_t address, MemBuf::Buffer& out);
    std::optional<uint64_t> store_class(uint64_t address, MemBuf::Buffer& out);
    // Counts `address` once: true the first time.
    bool first_count(uint64_t address);
    const Entry* stored(uint64_t address) const;

    static size_t slot(uint64_t address) { return (address >> 3) % kRecent; }

    const Resolver& resolver_;
    std::unordered_map<uint64_t, Entry> entries_;
    // The fields of neighbouring checkpoints point mostly to the same few things: a small
    // cache in front of the table answers them.
    static constexpr size_t kRecent = 64;
    std::array<uint64_t, kRecent> counted_{};
    std::array<std::pair<uint64_t, uint64_t>, kRecent> recent_{};
};

}  // namespace Dump

// Which step of building the additional data failed.
enum class AddDataFailure : uint8_t { None, Calculate, Allocate, Store };

struct AddDataResult {
    AddDataFailure failure = AddDataFailure::None;
    size_t size = 0;    // bytes of the additional data (asked for, when Allocate failed)
    std::string error;  // what went wrong, for the log
    explicit operator bool() const { return failure == AddDataFailure::None; }
};

// Both passes over `trace`: fills `out` with the records and rewrites the trace's pointer
// fields. Fails when the trace does not read back or the records do not fit.
AddDataResult build_additional_data(MemBuf::Buffer& trace, const Resolver& resolver, MemBuf::Buffer& out);

}  // namespace CT
