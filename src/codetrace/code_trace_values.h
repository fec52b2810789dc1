/*
 * Adapts engine zvals to the Access interface that the checkpoint ValueWriter expects, with one
 * static reader per property of a Value handle. A Value whose frame is set stands for the current
 * call's arguments, so count() and for_each() read them from the frame and no array is built.
 * protect() and unprotect() use the engine's recursion flag on the hash table, so an array that
 * contains itself is seen as protected when it is reached again.
 */
#pragma once

// PHP values as the trace writer reads them: zvals, and the arguments of a call read
// straight from its frame (no array is built for them).

#include <cstdint>
#include <string_view>

#include "codetrace/ct_format.h"
#include "core/php_engine.h"
#include "engine/korvaphp_php_frame.h"
#include "engine/korvaphp_sensitive_data.h"

namespace CT {

struct ZvalAccess {
    struct Value {
        const zval* value = nullptr;
        // Set for the arguments of this call instead of an array.
        const KorvaPHP::PhpFrame* frame = nullptr;
    };

    // The tag is the engine's type code itself, which the Tag constants use directly.
    static uint8_t tag(Value v) { return Z_TYPE_P(v.value); }
    static int64_t integer(Value v) { return Z_LVAL_P(v.value); }
    static double real(Value v) { return Z_DVAL_P(v.value); }
    static std::string_view text(Value v) { return {Z_STRVAL_P(v.value), Z_STRLEN_P(v.value)}; }
    static uint64_t class_entry(Value v) { return address(Z_OBJCE_P(v.value)); }
    static uint32_t handle(Value v) { return Z_OBJ_HANDLE_P(v.value); }
    static uint64_t resource_name(Value v) { return address(zend_rsrc_list_get_rsrc_type(Z_RES_P(v.value))); }
    static uint64_t resource(Value v) { return address(Z_RES_P(v.value)); }
    static uint32_t count(Value v) {
        return v.frame ? v.frame->argument_count() : zend_hash_num_elements(Z_ARRVAL_P(v.value));
    }
    static bool is_protected(Value v) { return GC_IS_RECURSIVE(Z_ARRVAL_P(v.value)); }
    static bool protect(Value v) {
        HashTable* table = Z_ARRVAL_P(v.value);
        // Immutable arrays may not have their flags changed, so they are walked without a mark,
        // and false tells the caller not to unprotect them.
        if (GC_FLAGS(table) & GC_IMMUTABLE) return false;
        GC_PROTECT_RECURSION(table);
        return true;
    }
    static void unprotect(Value v) { GC_UNPROTECT_RECURSION(Z_ARRVAL_P(v.value)); }

    template <typename Visit>
    static void for_each(Value v, Visit&& visit) {
        if (v.frame) return for_each_argument(*v.frame, visit);
        zend_ulong index;
        zend_string* key;
        zval* element;
        // The _IND variant follows indirect slots. A key is either an integer index or string
        // text, and isString tells which one it is.
        ZEND_HASH_FOREACH_KEY_VAL_IND(Z_ARRVAL_P(v.value), index, key, element) {
            const Checkpoint::Key entry{
                key != nullptr, static_cast<int64_t>(index),
                key ? std::string_view(ZSTR_VAL(key), ZSTR_LEN(key)) : std::string_view()};
            // Returning from inside the macro loop stops the walk as soon as the visitor reports a
            // cut or a failed write.
            if (!visit(entry, Value{element})) return;
        }
        ZEND_HASH_FOREACH_END();
    }

  private:
    template <typename T>
    static uint64_t address(const T* pointer) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
    }

    // References followed; sensitive parameters as the QuorixSensitiveValue object.
    template <typename Visit>
    static void for_each_argument(const KorvaPHP::PhpFrame& frame, Visit& visit) {
        const KorvaPHP::SensitiveDataHandler* sensitive = KorvaPHP::SensitiveDataHandler::instance();
        const uint32_t count = frame.argument_count();
        for (uint32_t i = 0; i < count; ++i) {
            zval* argument = frame.argument(i);
            ZVAL_DEREF(argument);
            zval masked;
            // masked starts as null, so an undefined argument is written as null, and
            // zval_ptr_dtor below has nothing to free when no masking happened.
            ZVAL_NULL(&masked);
            const zval* shown = argument;
            if (Z_TYPE_P(argument) == IS_UNDEF) {
                shown = &masked;
            } else if (sensitive && sensitive->is_sensitive_param(frame.execute_data, i)) {
                sensitive->mask(&masked, argument);
                shown = &masked;
            }
            const bool more = visit(Checkpoint::Key{false, static_cast<int64_t>(i), {}}, Value{shown});
            // The masked copy is destroyed only after the visit, once the writer has put its bytes
            // into the buffer.
            zval_ptr_dtor(&masked);
            if (!more) return;
        }
    }
};

}  // namespace CT
