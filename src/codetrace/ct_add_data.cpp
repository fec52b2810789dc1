/*
 * Builds the additional data of a trace in two passes, both driven by build_additional_data. The
 * first pass reads every checkpoint, keeps each pointer field, and asks Binary::calc for the bytes
 * of records not yet counted, so `out` is grown once. The second pass calls Binary::store for each
 * field. That call appends a record on first use, pulling in a function's name, scope class and
 * file or a class's name and file, and writes the record's address over the field inside the
 * trace. One address table serves both passes: entries are first marked Counted, then Stored.
 */
#include "codetrace/ct_add_data.h"

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "codetrace/ct_reader.h"

namespace CT {

namespace Dump {

namespace {

uint64_t record_address(const MemBuf::Buffer& out, size_t offset) {
    // A record's address is the base of `out` plus its offset; for example, base 0x1000 and offset
    // 40 give 0x1028.
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(out.data())) + offset;
}

void write_u64(uint8_t* at, uint64_t value) {
    std::memcpy(at, &value, sizeof value);
}

// Appends `size` zero bytes; the offset where they start.
std::optional<size_t> append_zeros(MemBuf::Buffer& out, size_t size) {
    // The table is sized for the largest record, so every record size fits; `size` gives the bytes
    // actually appended.
    static constexpr uint8_t kZeros[Record::kUserFunctionSize] = {};
    const size_t at = out.used();
    if (!out.store_bytes(kZeros, size)) return std::nullopt;
    return at;
}

}  // namespace

bool Binary::first_count(uint64_t address) {
    // try_emplace leaves an existing entry as it is, so counting the same address a second time
    // returns false and adds no bytes.
    return entries_.try_emplace(address, Entry{State::Counted, 0}).second;
}

const Binary::Entry* Binary::stored(uint64_t address) const {
    const auto found = entries_.find(address);
    return found != entries_.end() && found->second.state == State::Stored ? &found->second : nullptr;
}

size_t Binary::calc(const Trace::PointerField& field) {
    // The slot is (address >> 3) % 64; for example, 0x1000 gives 512 % 64 = slot 0. Each slot
    // remembers only the last address seen there, and an address pushed out falls through to
    // first_count, which still counts it only once.
    uint64_t& recent = counted_[slot(field.address)];
    if (recent == field.address) return 0;
    recent = field.address;
    switch (field.kind) {
        case Trace::PointerKind::String:
            return calc_string(field.address);
        case Trace::PointerKind::Function:
            return calc_function(field.address);
        case Trace::PointerKind::Class:
            return calc_class(field.address);
    }
    return 0;
}

size_t Binary::calc_string(uint64_t address) {
    if (address == 0 || !first_count(address)) return 0;
    // One byte is added for the terminating NUL that store_string appends.
    return resolver_.string(address).size() + 1;
}

size_t Binary::calc_class(uint64_t address) {
    if (address == 0 || !first_count(address)) return 0;
    const ClassInfo info = resolver_.class_entry(address);
    return Record::kClassSize + calc_string(info.name) + calc_string(info.file);
}

size_t Binary::calc_function(uint64_t address) {
    if (address == 0 || !first_count(address)) return 0;
    const FunctionInfo info = resolver_.function(address);
    const size_t own = info.type == Record::kUser ? Record::kUserFunctionSize : Record::kInternalFunctionSize;
    // Nested records are counted through the same table, so a class shared by many methods is
    // counted once. For example, a new user method in a new class needs 48 + 40 bytes plus its
    // strings.
    return own + calc_string(info.name) + calc_class(info.scope) + calc_string(info.file);
}

std::optional<uint64_t> Binary::store_string(uint64_t address, MemBuf::Buffer& out) {
    if (address == 0) return 0;
    // A string that is already stored is reused, so each distinct address gets exactly one record.
    if (const Entry* entry = stored(address)) return entry->record;
    const std::string_view text = resolver_.string(address);
    const size_t at = out.used();
    if (!out.store_bytes(text.data(), text.size()) || !out.store(uint8_t{0})) {
        // Rewinding to `at` drops a partly written text, so no half record stays in `out`.
        out.rewind(at);
        return std::nullopt;
    }
    const uint64_t record = record_address(out, at);
    entries_[address] = Entry{State::Stored, record};
    return record;
}

std::optional<uint64_t> Binary::store_class(uint64_t address, MemBuf::Buffer& out) {
    if (address == 0) return 0;
    if (const Entry* entry = stored(address)) return entry->record;
    const ClassInfo info = resolver_.class_entry(address);
    const auto at = append_zeros(out, Record::kClassSize);
    if (!at) return std::nullopt;
    const uint64_t record = record_address(out, *at);
    entries_[address] = Entry{State::Stored, record};
    const auto name = store_string(info.name, out);
    const auto file = name ? store_string(info.file, out) : std::nullopt;
    if (!file) {
        out.rewind(*at);
        return std::nullopt;
    }
    // The layout is the type byte at 0, name at 8, flags at 16, file at 24 and line at 32; the
    // padding stays zero from append_zeros. These fields are written only after the nested records
    // have been stored.
    uint8_t* bytes = out.data() + *at;
    bytes[0] = info.type;
    write_u64(bytes + 8, *name);
    std::memcpy(bytes + 16, &info.flags, sizeof info.flags);
    write_u64(bytes + 24, *file);
    std::memcpy(bytes + 32, &info.line, sizeof info.line);
    return record;
}

std::optional<uint64_t> Binary::store_function(uint64_t address, MemBuf::Buffer& out) {
    if (address == 0) return 0;
    if (const Entry* entry = stored(address)) return entry->record;
    const FunctionInfo info = resolver_.function(address);
    const bool user = info.type == Record::kUser;
    const auto at = append_zeros(out, user ? Record::kUserFunctionSize : Record::kInternalFunctionSize);
    if (!at) return std::nullopt;
    const uint64_t record = record_address(out, *at);
    entries_[address] = Entry{State::Stored, record};
    const auto name = store_string(info.name, out);
    const auto scope = name ? store_class(info.scope, out) : std::nullopt;
    // Internal functions store no file, so `scope` serves as the success flag and the single check
    // below covers both kinds.
    const auto file = scope && user ? store_string(info.file, out) : scope;
    if (!file) {
        out.rewind(*at);
        return std::nullopt;
    }
    // The layout is the type at 0, name at 8, scope at 16 and flags at 24; only user functions add
    // the file at 32 and the line at 40.
    uint8_t* bytes = out.data() + *at;
    bytes[0] = info.type;
    write_u64(bytes + 8, *name);
    write_u64(bytes + 16, *scope);
    std::memcpy(bytes + 24, &info.flags, sizeof info.flags);
    if (user) {
        write_u64(bytes + 32, *file);
        std::memcpy(bytes + 40, &info.line, sizeof info.line);
    }
    return record;
}

bool Binary::store(const Trace::PointerField& field, uint8_t* block, MemBuf::Buffer& out) {
    auto& recent = recent_[slot(field.address)];
    // A cache hit writes the remembered record without a table lookup. Address 0 is excluded from
    // the cache and falls through to store_*, which returns 0 for it.
    if (recent.first == field.address && field.address != 0) {
        write_u64(block + field.offset, recent.second);
        return true;
    }
    std::optional<uint64_t> record;
    switch (field.kind) {
        case Trace::PointerKind::String:
            record = store_string(field.address, out);
            break;
        case Trace::PointerKind::Function:
            record = store_function(field.address, out);
            break;
        case Trace::PointerKind::Class:
            record = store_class(field.address, out);
            break;
    }
    if (!record) return false;
    recent = {field.address, *record};
    write_u64(block + field.offset, *record);
    return true;
}

}  // namespace Dump

AddDataResult build_additional_data(MemBuf::Buffer& trace, const Resolver& resolver, MemBuf::Buffer& out) {
    Dump::Binary dictionary(resolver);
    // One walk over the trace; the second pass needs only its pointer fields.
    std::vector<Trace::PointerField> fields;
    Trace::Checkpoint checkpoint;
    AddDataResult result;
    Trace::Reader reader(trace.bytes(), false);
    // next() stops at the end of the trace or on a block that does not read; at_end() below tells
    // these two cases apart.
    while (reader.next(checkpoint)) {
        for (const auto& field : checkpoint.pointers) {
            result.size += dictionary.calc(field);
            fields.push_back(field);
        }
    }
    if (!reader.at_end()) {
        result.failure = AddDataFailure::Calculate;
        result.error = reader.error();
        return result;
    }
    // A trace without new records (size 0) asks for no space.
    if (result.size > 0 && !out.make_space(result.size)) {
        result.failure = AddDataFailure::Allocate;
        return result;
    }
    for (const auto& field : fields) {
        // Field offsets are taken from the start of the trace's bytes, so trace.data() is the
        // block that is rewritten.
        if (!dictionary.store(field, trace.data(), out)) {
            result.failure = AddDataFailure::Store;
            result.error = fmt::format("the record of 0x{:x} does not fit", field.address);
            return result;
        }
    }
    return result;
}

}  // namespace CT
