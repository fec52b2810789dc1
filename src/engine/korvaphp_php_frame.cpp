/*
 * Implements the per-function and per-frame records that features see of PHP calls.
 * PhpResourceStorage keeps four Slot objects in raw byte storage, constructs each one on first use
 * and records it in the `inUse_` bitmask, which the destructor and get_resource rely on. CallStats
 * counts calls and reads the clock only around timed calls. PhpFunction copies its names from the
 * engine's zend_function and builds its ident and display name lazily, caching them. PhpFrame
 * reads a call's arguments straight from the engine's execute data and copies them into a
 * request-allocated array, with sensitive parameters masked through the SensitiveDataHandler.
 */
#include "engine/korvaphp_php_frame.h"

#include <initializer_list>

#include "engine/korvaphp_sensitive_data.h"
#include "support/klog_repeat_limit.h"
#include "support/klogger.h"

namespace KorvaPHP {

namespace {

// The lengths are summed first so that a single string is allocated. The terminating NUL is
// written by hand, in the extra byte zend_string_alloc reserves. For example, {"Foo", "::", "bar"}
// gives length 8 and "Foo::bar".
ZendString concat(std::initializer_list<std::string_view> parts, bool persistent) {
    size_t length = 0;
    for (const auto part : parts)
        length += part.size();
    zend_string* result = zend_string_alloc(length, persistent);
    char* out = ZSTR_VAL(result);
    for (const auto part : parts) {
        std::memcpy(out, part.data(), part.size());
        out += part.size();
    }
    *out = '\0';
    return ZendString::adopt(result);
}

// "Scope::name", or the name itself (shared, not copied) when there is no scope.
ZendString scoped_name(const ZendString& scope, const ZendString& name, bool persistent) {
    // Without a scope the name's own string is returned and shared, so no allocation is made.
    if (scope.empty()) return name;
    return concat({scope.view(), "::", name.view()}, persistent);
}

// Internal functions not flagged ZEND_ACC_NEVER_CACHE keep their objects for the process, so their
// composed names must live in persistent memory rather than request memory. This matches
// lives_for_process().
bool persistent_names(uint8_t type, uint32_t fnFlags) {
    return type == ZEND_INTERNAL_FUNCTION && !(fnFlags & ZEND_ACC_NEVER_CACHE);
}

}  // namespace

// ---- resource slots -------------------------------------------------------------

void PhpResourceStorage::release_slots() {
    // The bitmask is the only record of which byte buffers hold a constructed Slot. Only those are
    // destroyed, from the highest id down.
    for (int id = kSlots - 1; id >= 0; --id) {
        if (inUse_ & bit(id)) std::launder(reinterpret_cast<Slot*>(slots_[static_cast<size_t>(id)]))->~Slot();
    }
}

// On first use a default Slot is placement-constructed and its bit is set. Later calls reach the
// existing object through std::launder.
PhpResourceStorage::Slot& PhpResourceStorage::used_slot(int id) {
    std::byte* place = slots_[static_cast<size_t>(id)];
    if (inUse_ & bit(id)) return *std::launder(reinterpret_cast<Slot*>(place));
    inUse_ |= bit(id);
    return *new (place) Slot();
}

void PhpResourceStorage::set_resource(int id, void* pointer) {
    Slot& slot = used_slot(id);
    // The observer is dropped, so an earlier observed object is not kept in view. `owned` makes
    // get_resource return `raw` without checking the observer.
    slot.observer.reset();
    slot.raw = pointer;
    slot.owned = true;
}

void PhpResourceStorage::set_observed(int id, const std::shared_ptr<void>& object) {
    Slot& slot = used_slot(id);
    slot.observer = object;
    // The raw pointer is cached so that reads need not lock the weak_ptr. get_resource only hands
    // it out while the observer has not expired.
    slot.raw = object.get();
    slot.owned = false;
}

// ---- call statistics --------------------------------------------------------------

void CallStats::start_clock() {
    start = KTime::monotonicClock();
    last_inclusive = KTime();
}

void CallStats::stop_clock() {
    last_inclusive = KTime::monotonicClock() - start;
    total_inclusive += last_inclusive;
}

// While a clocked call runs, this is the time since its start (started at 10.00 s, now 10.25 s
// gives 0.25 s), or zero when it is not clocked. Once the call has ended, it is the last finished
// call's time.
KTime CallStats::duration_inclusive() const {
    if (!active) return last_inclusive;
    return clocked ? KTime::monotonicClock() - start : KTime();
}

void CallStats::reset() {
    // `start` is left as is, because start_clock overwrites it before it is read again.
    active = timed = clocked = false;
    depth = calls = 0;
    total_inclusive = last_inclusive = KTime();
}

// ---- functions ----------------------------------------------------------------------

PhpFunction::PhpFunction(const zend_function& function, bool filtered)
    : type(function.type),
      fn_flags(function.common.fn_flags),
      function_name(function.common.function_name, true),
      scope_name(function.common.scope ? function.common.scope->name : nullptr, true),
      filtered(filtered) {
    // Only user functions have an op array with a file and line range. Internal ones keep an empty
    // file_name and zero lines.
    if (function.type != ZEND_INTERNAL_FUNCTION) {
        file_name = ZendString(function.op_array.filename, true);
        line_start = function.op_array.line_start;
        line_end = function.op_array.line_end;
    }
}

// zend_function is a union whose op_array member shares the common header, so an op array can be
// viewed as the function itself.
PhpFunction::PhpFunction(const zend_op_array& opArray, bool filtered)
    : PhpFunction(reinterpret_cast<const zend_function&>(opArray), filtered) {}

ZendString PhpFunction::get_ident(uint8_t type, uint32_t fnFlags, const ZendString& name,
                                  const ZendString& scope, const ZendString& file, uint32_t lineStart) {
    // An internal function without a name has an empty ident.
    if (type == ZEND_INTERNAL_FUNCTION) {
        if (name.empty()) return ZendString();
        return scoped_name(scope, name, persistent_names(type, fnFlags));
    }
    // A user function without a name is a file's main code, identified by the file's name.
    if (name.empty()) return file;
    // Every closure carries the same engine name, so closures are told apart by where they start,
    // e.g. "/app/a.php:17". A closure with no file gets an empty ident.
    if (fnFlags & ZEND_ACC_CLOSURE) {
        if (file.empty()) return ZendString();
        const std::string line = std::to_string(lineStart);
        // User functions' strings are bound to the request, so they are not persistent.
        return concat({file.view(), ":", line}, false);
    }
    return scoped_name(scope, name, false);
}

// The file and line parameters are unused. They keep the same signature as get_ident.
ZendString PhpFunction::get_full_name(uint8_t type, uint32_t fnFlags, const ZendString& name,
                                      const ZendString& scope, const ZendString&, uint32_t) {
    const bool persistent = persistent_names(type, fnFlags);
    if (!name.empty()) return scoped_name(scope, name, persistent);
    // For example, an unnamed internal function in scope Foo gives "Foo::{?}", and unnamed user
    // code with no scope gives "{main}".
    const std::string_view missing = type == ZEND_INTERNAL_FUNCTION ? "{?}" : "{main}";
    return scope.empty() ? ZendString(missing, persistent)
                         : concat({scope.view(), "::", missing}, persistent);
}

const ZendString& PhpFunction::ident() const {
    // Built on the first call and cached in the mutable member. A null get() marks it as not yet
    // built.
    if (!ident_.get()) ident_ = get_ident(type, fn_flags, function_name, scope_name, file_name, line_start);
    return ident_;
}

const ZendString& PhpFunction::full_name() const {
    if (!fullName_.get())
        fullName_ = get_full_name(type, fn_flags, function_name, scope_name, file_name, line_start);
    return fullName_;
}

void PhpFunction::reset() {
    stats.reset();
}

// ---- frames ---------------------------------------------------------------------------

void PhpFrame::report_opline_outside(const zend_execute_data* executeData, const PhpFunction& function) {
    const zend_op_array& opArray = executeData->func->op_array;
    // Once per frame: a runaway recursion would write it tens of thousands of times.
    KLOG_LIMITED(1, "PHP ERROR: opline pointer {} for the '{}' call not within the permitted range {}:{}",
                 static_cast<const void*>(executeData->opline), function.full_name().view(),
                 static_cast<const void*>(opArray.opcodes),
                 static_cast<const void*>(opArray.opcodes + opArray.last));
}

void PhpFrame::kill() {
    flags &= static_cast<uint8_t>(~kLive);
    execute_data = nullptr;
    this_ = nullptr;
    return_value = nullptr;
}

uint32_t PhpFrame::argument_count() const {
    // Code frames have no arguments, and neither does a frame that has ended or has lost its
    // execute data.
    return live() && execute_data && !code_frame() ? ZEND_CALL_NUM_ARGS(execute_data) : 0;
}

zval* PhpFrame::argument(uint32_t index) const {
    // Requires live execute data and an index below argument_count(). Example: a user function
    // declaring 2 parameters, with last_var 3 and T 2, finds argument index 3 at variable slot 3 +
    // 2 + 3 − 2 = 6.
    const zend_function* engineFunction = execute_data->func;
    const uint32_t declared = engineFunction->common.num_args;
    // Extra arguments of user functions are moved behind the compiled variables and temporaries.
    return engineFunction->type == ZEND_INTERNAL_FUNCTION || index < declared
               ? ZEND_CALL_ARG(execute_data, index + 1)
               : ZEND_CALL_VAR_NUM(execute_data, engineFunction->op_array.last_var +
                                                     engineFunction->op_array.T + index - declared);
}

// The array is sized to the argument count so that the inserts never grow it. The caller owns both
// the array and the emalloc'd zval, and must release them with zval_ptr_dtor and efree, as
// StackTrace::Frame's destructor does.
zval* PhpFrame::get_function_call_args(bool dereference) const {
    auto* result = static_cast<zval*>(emalloc(sizeof(zval)));
    const uint32_t count = argument_count();
    array_init_size(result, count);
    for (uint32_t i = 0; i < count; ++i) {
        zval element;
        copy_call_argument(i, dereference, &element);
        zend_hash_next_index_insert_new(Z_ARRVAL_P(result), &element);
    }
    return result;
}

void PhpFrame::copy_call_argument(uint32_t index, bool dereference, zval* out) const {
    zval* value = argument(index);
    // With `dereference`, a by-reference argument is copied as its value rather than as the shared
    // reference.
    if (dereference) ZVAL_DEREF(value);
    const SensitiveDataHandler* sensitive = SensitiveDataHandler::instance();
    // An undefined slot becomes null, so the array never holds an undefined value.
    if (Z_TYPE_P(value) == IS_UNDEF) {
        ZVAL_NULL(out);
    } else if (sensitive && sensitive->is_sensitive_param(execute_data, index)) {
        sensitive->mask(out, value);
    } else {
        ZVAL_COPY(out, value);
    }
}

}  // namespace KorvaPHP
