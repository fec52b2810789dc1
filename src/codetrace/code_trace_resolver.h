/*
 * Turns the addresses stored in a trace back into what they name by reading the engine's own
 * function, class and string structures in the recording process. Names and files come back as the
 * addresses of the strings' bytes, which the dictionary builder then reads again through string().
 * A file and start line are filled in only for user code, and only when source lines were asked
 * for.
 */
#pragma once

#include <cstring>

#include "codetrace/ct_add_data.h"
#include "core/php_engine.h"

namespace CT {

// The engine's functions, classes and strings behind the addresses of a trace.
class EngineResolver final : public Resolver {
  public:
    explicit EngineResolver(bool sourceLines) : sourceLines_(sourceLines) {}

    FunctionInfo function(uint64_t address) const override {
        // The address must be a zend_function of this process, taken from this process's trace;
        // nothing here checks it.
        const auto* function = reinterpret_cast<const zend_function*>(static_cast<uintptr_t>(address));
        FunctionInfo info;
        info.type = function->type == ZEND_INTERNAL_FUNCTION ? Record::kInternal : Record::kUser;
        info.name = text(function->common.function_name);
        info.scope = pointer(function->common.scope);
        info.flags = function->common.fn_flags;
        // The op_array part is read only for user functions, so file and line stay 0 for internal
        // ones.
        if (info.type == Record::kUser && sourceLines_ && function->op_array.filename) {
            info.file = text(function->op_array.filename);
            info.line = function->op_array.line_start;
        }
        return info;
    }

    ClassInfo class_entry(uint64_t address) const override {
        const auto* entry = reinterpret_cast<const zend_class_entry*>(static_cast<uintptr_t>(address));
        ClassInfo info;
        info.type = entry->type == ZEND_INTERNAL_CLASS ? Record::kInternal : Record::kUser;
        info.name = text(entry->name);
        info.flags = entry->ce_flags;
        if (info.type == Record::kUser && sourceLines_ && entry->info.user.filename) {
            info.file = text(entry->info.user.filename);
            info.line = entry->info.user.line_start;
        }
        return info;
    }

    std::string_view string(uint64_t address) const override {
        return reinterpret_cast<const char*>(static_cast<uintptr_t>(address));
    }

  private:
    // A null zend_string gives 0, which the dictionary reads as no string at all.
    static uint64_t text(const zend_string* string) { return string ? pointer(ZSTR_VAL(string)) : 0; }
    template <typename T>
    static uint64_t pointer(const T* value) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value));
    }

    bool sourceLines_;
};

}  // namespace CT
