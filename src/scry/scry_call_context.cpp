/*
 * Builds and refreshes the PHP array that describes one traced call. minit interns the key strings
 * once per process, and the constructor only records the frame and leaves the three zvals
 * undefined. prepare fills the array with name, arguments, $this and placeholder results; update,
 * collectLocals and setExtension then add the outcome, locals, durations and plugin. collectLocals
 * must run before update for the locals to reach the array. isPrepared requires a refcount of 1,
 * so an array that PHP code has kept is rebuilt by prepare instead of written into.
 */
#include "scry/scry_call_context.h"

#include <array>
#include <string_view>

#include "engine/korvaphp_php_frame.h"
#include "engine/korvaphp_sensitive_data.h"
#include "support/klogger.h"

namespace {

// Index into kKeyNames and keys; kKeyCount sizes both. A new key needs its name at the same
// position in kKeyNames.
enum Key : int {
    kFunctionName,
    kFunctionArgs,
    kThis,
    kReturnValue,
    kLocals,
    kExceptionThrown,
    kException,
    kTimesCalled,
    kDurationInclusive,
    kDurationExclusive,
    kCalledFromFile,
    kCalledFromLine,
    kExtension,
    kKeyCount,
};

constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
    "functionName",    "functionArgs",   "this",        "returnValue",       "locals",
    "exceptionThrown", "exception",      "timesCalled", "durationInclusive", "durationExclusive",
    "calledFromFile",  "calledFromLine", "extension",
};

// Interned for the process at module start: each traced call fills an array with them.
std::array<zend_string*, kKeyCount> keys{};

// Integer division truncates: 1999 ns gives 1 µs.
zend_long microseconds(int64_t nanos) {
    return static_cast<zend_long>(nanos / 1000);
}

}  // namespace

// Must run before any prepare, since put uses these strings as hash keys and they are null until
// then.
void ScryCallContext::minit() {
    for (size_t i = 0; i < keys.size(); ++i)
        keys[i] = zend_string_init_interned(kKeyNames[i].data(), kKeyNames[i].size(), true);
}

// Whether the frame is a code frame is checked only here; valid() rechecks liveness and execute
// data on each call.
ScryCallContext::ScryCallContext(ScryUserFunction& function, const KorvaPHP::PhpFrame& frame)
    : function_(function), frame_(frame), valid_(frame.live() && frame.execute_data && !frame.code_frame()) {
    ZVAL_UNDEF(&context_);
    ZVAL_UNDEF(&arguments_);
    ZVAL_UNDEF(&locals_);
}

ScryCallContext::~ScryCallContext() {
    KLOG(5, "Destroing call context for {}", function_.full_name());
    zval_ptr_dtor(&locals_);
    zval_ptr_dtor(&arguments_);
    zval_ptr_dtor(&context_);
}

bool ScryCallContext::valid() const {
    // A frame the engine ended by force (a bailout) has nothing left to read.
    return valid_ && frame_.live() && frame_.execute_data;
}

// A refcount above 1 means PHP code holds a copy. isPrepared then fails, so update and
// setExtension do nothing until prepare builds a new array.
bool ScryCallContext::isPrepared() const {
    return valid() && prepared_ && Z_TYPE(context_) == IS_ARRAY && Z_REFCOUNT(context_) == 1;
}

// zend_hash_update takes over the reference held by value, so callers add their own reference
// first (ZVAL_COPY, ZVAL_STR_COPY).
void ScryCallContext::put(int key, zval* value) {
    zend_hash_update(Z_ARRVAL(context_), keys[static_cast<size_t>(key)], value);
}

// The engine returns a heap-allocated zval: its content moves into arguments_ and the holder is
// freed. The previous arguments are released first.
bool ScryCallContext::collectArguments() {
    if (!frame_.live() || !frame_.execute_data) return false;
    zval* collected = frame_.get_function_call_args(true);
    zval_ptr_dtor(&arguments_);
    ZVAL_COPY_VALUE(&arguments_, collected);
    efree(collected);
    return true;
}

// The arguments are collected before the array is built, because functionArgs copies arguments_.
bool ScryCallContext::prepare() {
    KLOG(5, "Preparing call context for {}", function_.full_name());
    if (!valid()) return false;
    if (isPrepared()) return true;
    if (!collectArguments()) return false;
    if (Z_TYPE(context_) != IS_UNDEF) {
        KLOG(1, "Replacing existing PHP call context");
        zval_ptr_dtor(&context_);
    }
    array_init_size(&context_, kKeyCount);
    zval value;
    ZVAL_STR_COPY(&value, frame_.function->full_name().get());
    put(kFunctionName, &value);
    ZVAL_COPY(&value, &arguments_);
    put(kFunctionArgs, &value);
    if (frame_.this_) {
        ZVAL_COPY(&value, frame_.this_);
    } else {
        ZVAL_NULL(&value);
    }
    put(kThis, &value);
    // Placeholders (null, false, 0) stand until update writes the call's outcome; null needs no
    // reference, so one value serves several keys.
    ZVAL_NULL(&value);
    put(kReturnValue, &value);
    put(kLocals, &value);
    ZVAL_FALSE(&value);
    put(kExceptionThrown, &value);
    ZVAL_NULL(&value);
    put(kException, &value);
    ZVAL_LONG(&value, static_cast<zend_long>(function_.calls()));
    put(kTimesCalled, &value);
    ZVAL_LONG(&value, 0);
    put(kDurationInclusive, &value);
    put(kDurationExclusive, &value);
    // Caller position from the previous frame; without a caller that has a file, "" and -1.
    const KorvaPHP::PhpFrame* caller = frame_.previous;
    if (caller && !caller->function->file_name.empty()) {
        ZVAL_STR_COPY(&value, caller->function->file_name.get());
        put(kCalledFromFile, &value);
        ZVAL_LONG(&value, caller->current_line());
    } else {
        ZVAL_EMPTY_STRING(&value);
        put(kCalledFromFile, &value);
        ZVAL_LONG(&value, -1);
    }
    put(kCalledFromLine, &value);
    prepared_ = true;
    return true;
}

// An exception takes precedence over the return value, which is stored only if it is defined.
// COPY_DEREF stores a reference's target rather than the reference.
bool ScryCallContext::update(zend_object* exception, const ScryCallTimer::Times& times) {
    KLOG(5, "Updating call context for {}", function_.full_name());
    if (!isPrepared()) return false;
    zval value;
    if (exception) {
        ZVAL_TRUE(&value);
        put(kExceptionThrown, &value);
        ZVAL_OBJ_COPY(&value, exception);
        put(kException, &value);
    } else if (frame_.return_value && Z_TYPE_P(frame_.return_value) != IS_UNDEF) {
        ZVAL_COPY_DEREF(&value, frame_.return_value);
        put(kReturnValue, &value);
    }
    if (Z_TYPE(locals_) != IS_UNDEF) {
        ZVAL_COPY(&value, &locals_);
        put(kLocals, &value);
    }
    ZVAL_LONG(&value, microseconds(times.inclusiveNanos));
    put(kDurationInclusive, &value);
    ZVAL_LONG(&value, microseconds(times.exclusiveNanos));
    put(kDurationExclusive, &value);
    return true;
}

// locals_ is reset first; with no table it stays undefined, and update leaves locals null. Numeric
// keys and undefined slots are skipped, and indirect (compiled-variable) slots are followed.
// Variables the sensitive-data handler names for this function are masked.
bool ScryCallContext::collectLocals(HashTable* table) {
    KLOG(5, "Collecting local variables for {}", function_.full_name());
    zval_ptr_dtor(&locals_);
    ZVAL_UNDEF(&locals_);
    if (!table) return true;
    array_init_size(&locals_, zend_hash_num_elements(table));
    const KorvaPHP::SensitiveDataHandler* sensitive = KorvaPHP::SensitiveDataHandler::instance();
    const zend_function* function = frame_.execute_data ? frame_.execute_data->func : nullptr;
    zend_string* name = nullptr;
    zval* variable = nullptr;
    ZEND_HASH_FOREACH_STR_KEY_VAL(table, name, variable) {
        if (!name) continue;
        if (Z_TYPE_P(variable) == IS_INDIRECT) variable = Z_INDIRECT_P(variable);
        if (Z_TYPE_P(variable) == IS_UNDEF) continue;
        ZVAL_DEREF(variable);
        zval copy;
        if (sensitive && function && sensitive->is_sensitive_variable(*function, name)) {
            sensitive->mask(&copy, variable);
        } else {
            ZVAL_COPY(&copy, variable);
        }
        zend_hash_update(Z_ARRVAL(locals_), name, &copy);
    }
    ZEND_HASH_FOREACH_END();
    return true;
}

// Does nothing unless prepared; the array gets its own reference to the plugin.
void ScryCallContext::setExtension(zval* plugin) {
    if (!isPrepared()) return;
    zval value;
    ZVAL_COPY(&value, plugin);
    put(kExtension, &value);
}
