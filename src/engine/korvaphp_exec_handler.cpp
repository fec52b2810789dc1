#include "engine/korvaphp_exec_handler.h"

#include <cstdint>

#include "core/engine_guard.h"
#include "core/korvaphp_globals.h"
#include "engine/korvaphp_php_exception.h"
#include "engine/korvaphp_request.h"
#include "support/klogger.h"

namespace KorvaPHP {

namespace {

// What the user filters decided for a function of a script cached by opcache, kept in its
// op array: made (bit 0), not selected (bit 1), and the version of the filters (the other 62
// bits of it). Zero is no decision. Never a pointer, so never taken for a PhpFunction.
class SelectionMark {
  public:
    explicit SelectionMark(const void* stored) : value_(reinterpret_cast<uintptr_t>(stored)) {}
    SelectionMark(uint64_t version, bool selected)
        : value_(version << 2 | (selected ? 0 : kNotSelected) | kMade) {}

    void* stored() const { return reinterpret_cast<void*>(value_); }
    bool made() const { return value_ & kMade; }
    bool selected() const { return !(value_ & kNotSelected); }
    bool made_by(uint64_t version) const { return made() && value_ >> 2 == (version & (UINT64_MAX >> 2)); }

  private:
    static constexpr uintptr_t kMade = 1;
    static constexpr uintptr_t kNotSelected = 2;
    uintptr_t value_;
};

// Set once at module start-up and shared by every request of the process.
struct ProcessState {
    int opArrayHandle = -1;
    int resourceHandle = -1;
    int nextFunctionResourceId = 0;
    void (*previousExecuteInternal)(zend_execute_data*, zval*) = nullptr;
    bool executeInternalInstalled = false;
    // Arena-allocated internal functions: class name -> function name -> PhpFunction*.
    HashTable* scopeTable = nullptr;
    std::vector<std::unique_ptr<PhpFunction>> processFunctions;
};

// Read on every observed call, so it is a plain global rather than a function-local static.
constinit ProcessState processState;

ProcessState& process() {
    return processState;
}

bool holds_function(const void* slot) {
    return slot && !SelectionMark(slot).made();
}

void destroy_inner_table(zval* value) {
    auto* inner = static_cast<HashTable*>(Z_PTR_P(value));
    zend_hash_destroy(inner);
    pefree(inner, true);
}

HashTable* new_persistent_table(dtor_func_t destructor) {
    auto* table = static_cast<HashTable*>(pemalloc(sizeof(HashTable), true));
    zend_hash_init(table, 8, nullptr, destructor, true);
    return table;
}

std::string_view name_of(const zend_string* name, std::string_view missing) {
    return name ? std::string_view(ZSTR_VAL(name), ZSTR_LEN(name)) : missing;
}

}  // namespace

ExecHandler::ExecHandler(Globals& globals) : globals_(globals) {}

ExecHandler::~ExecHandler() {
    reset();
}

ExecHandler* ExecHandler::instance() {
    Globals* globals = Globals::instance();
    return globals ? &globals->execHandler() : nullptr;
}

// ---- module life cycle ------------------------------------------------------------

bool ExecHandler::minit() {
    auto& state = process();
    state.nextFunctionResourceId = 0;
    state.opArrayHandle = zend_get_op_array_extension_handle("Quorix");
    state.resourceHandle = zend_get_resource_handle("Quorix");
    zend_observer_fcall_register(observer_fcall_init);
    zend_observer_fiber_switch_register(fiber_switch);
    zend_observer_fiber_destroy_register(fiber_destroy);
    if (!state.executeInternalInstalled) {
        state.previousExecuteInternal = zend_execute_internal;
        zend_execute_internal = execute_internal;
        state.executeInternalInstalled = true;
        KLOG(4, "zend_execute_internal {} -> {}",
             reinterpret_cast<const void*>(state.previousExecuteInternal),
             reinterpret_cast<const void*>(zend_execute_internal));
    }
    if (!state.scopeTable) state.scopeTable = new_persistent_table(destroy_inner_table);
    return true;
}

void ExecHandler::mshutdown() {
    auto& state = process();
    reset();
    if (state.scopeTable) {
        zend_hash_destroy(state.scopeTable);
        pefree(state.scopeTable, true);
        state.scopeTable = nullptr;
    }
    state.processFunctions.clear();
    if (state.executeInternalInstalled) {
        KLOG(4, "zend_execute_internal {} -> {}", reinterpret_cast<const void*>(zend_execute_internal),
             reinterpret_cast<const void*>(state.previousExecuteInternal));
        zend_execute_internal = state.previousExecuteInternal;
        state.executeInternalInstalled = false;
    }
}

int ExecHandler::get_php_function_resource_id() {
    auto& state = process();
    if (state.nextFunctionResourceId >= PhpResourceStorage::kSlots) return -1;
    return state.nextFunctionResourceId++;
}

// ---- request life cycle -----------------------------------------------------------

bool ExecHandler::activate() {
    reset();
    return true;
}

void ExecHandler::deactivate() {
    reset();
}

bool ExecHandler::rinit() {
    if (userFilterResetRequested_) {
        KLOG(3, "Resetting PHP user functions filter");
        userFilterResetRequested_ = false;
        // Our own call into the engine: observed, it would be reported as the script's.
        Request* request = globals_.request();
        const bool tracing = request && request->tracing();
        if (request) request->set_tracing(false);
        const bool reset = reset_opcache();
        if (request) request->set_tracing(tracing);
        if (!reset) KLOG(1, "Failed to reset opcache");
    }
    // A request that registered no filter (HEAD, OPTIONS) leaves the selection to a later one.
    if (!internalFiltersApplied_ && !internalFilters_.empty()) filterInternalFunctions();
    return true;
}

void ExecHandler::reset() {
    bailout_ = false;
    bailoutDeferred_ = false;
    framesWanted_ = false;
    stack_.clear();
    suspended_.clear();
    userFilters_.clear();
    userFiltersVersion_ = 0;
    internalFilters_.clear();
    enterUser_.clear();
    returnUser_.clear();
    leaveUser_.clear();
    enterInternal_.clear();
    enterInternalByName_.clear();
    leaveInternal_.clear();
    leaveInternalByName_.clear();
    for (auto [slot, previous] : borrowedSlots_)
        *slot = previous;
    borrowedSlots_.clear();
    requestFunctions_.clear();
    for (PhpFunction* function : touched_)
        function->reset();
    touched_.clear();
}

void ExecHandler::end_all_fcalls() {
    if (!stack_.empty()) end_pending_fcalls(nullptr);
    for (auto& [context, frames] : suspended_)
        end_suspended_fcalls(frames);
}

// Ends the frames of a fiber that is not running, as if it were.
void ExecHandler::end_suspended_fcalls(FrameStack& frames) {
    if (frames.empty()) return;
    stack_.swap(frames);
    end_pending_fcalls(nullptr);
    stack_.swap(frames);
}

bool ExecHandler::reset_user_function_filters() {
    KLOG(3, "Reset PHP user function filters requested");
    userFilterResetRequested_ = true;
    return true;
}

bool ExecHandler::reset_internal_function_filters() {
    KLOG(3, "Reset PHP internal function filters requested");
    internalFiltersApplied_ = false;
    return true;
}

void ExecHandler::onUserFunctionFilter(uint64_t version, FunctionFilter filter) {
    userFiltersVersion_ = userFilters_.empty() ? version : userFiltersVersion_ * 31 + version;
    append(userFilters_, std::move(filter));
}

bool ExecHandler::isUserFunctionFiltered(const PhpFunction& function) const {
    for (const auto& filter : userFilters_) {
        if (filter(function)) return true;
    }
    return false;
}

bool ExecHandler::isInternalFunctionFiltered(const PhpFunction& function) const {
    for (const auto& filter : internalFilters_) {
        if (filter(function)) {
            KLOG(4, "Internal function {} is filtered", function.full_name().view());
            return true;
        }
    }
    return false;
}

// Internal functions are selected when first called (new_internal_function): a walk over
// every function of the process would cost each process's first request a millisecond.
// Only those already met are decided again here, with the filters of the new configuration.
void ExecHandler::filterInternalFunctions() {
    KLOG(3, "Filtering PHP internal functions");
    for (const auto& function : process().processFunctions)
        function->filtered = isInternalFunctionFiltered(*function);
    internalFiltersApplied_ = true;
}

// Without filters every function is selected.
bool ExecHandler::selected_internal(const zend_function& engineFunction) const {
    return internalFilters_.empty() || isInternalFunctionFiltered(PhpFunction(engineFunction, false));
}

std::unique_ptr<StackTrace> ExecHandler::stack_trace(bool withArguments) const {
    if (stack_.empty()) return nullptr;
    return std::make_unique<StackTrace>(stack_.top(), withArguments);
}

// ---- finding the PhpFunction of an engine function ------------------------------------

// Calls made while PHP starts or ends the request (a user output handler of an internal
// function, a session handler after RSHUTDOWN) are not the script's.
bool ExecHandler::tracing() const {
    const Request* request = globals_.request();
    return request && request->running() && request->tracing();
}

bool ExecHandler::observing() const {
    return framesWanted_ && tracing();
}

bool ExecHandler::observable() const {
    const Request* request = globals_.request();
    return framesWanted_ && request && request->traced();
}

PhpFunction* ExecHandler::user_function(zend_execute_data* executeData, bool create) {
    auto& state = process();
    zend_op_array& opArray = executeData->func->op_array;
    if (state.opArrayHandle < 0 || !RUN_TIME_CACHE(&opArray)) return nullptr;
    void*& slot = ZEND_OP_ARRAY_EXTENSION(&opArray, state.opArrayHandle);
    if (holds_function(slot)) return static_cast<PhpFunction*>(slot);
    return create ? new_user_function(opArray, slot) : nullptr;
}

// Functions compiled in this request, or cached without filters, are left to the features.
// A cached decision counts only when filters of the same version made it: a script cached
// before a configuration change, or by a worker still on the old one, is decided again.
bool ExecHandler::selected_user(const zend_op_array& opArray) const {
    const int handle = process().resourceHandle;
    if (handle < 0 || userFilters_.empty()) return true;
    const SelectionMark mark(opArray.reserved[handle]);
    if (!mark.made()) return true;
    if (mark.made_by(userFiltersVersion_)) return mark.selected();
    return isUserFunctionFiltered(PhpFunction(opArray, false));
}

PhpFunction* ExecHandler::new_user_function(zend_op_array& opArray, void*& slot) {
    PhpFunction& function = requestFunctions_.push(opArray, selected_user(opArray));
    slot = &function;
    return &function;
}

PhpFunction* ExecHandler::internal_function(zend_function* engineFunction, bool create) {
    auto& state = process();
    if (engineFunction->common.fn_flags & ZEND_ACC_ARENA_ALLOCATED) {
        return scoped_internal_function(engineFunction, create);
    }
    if (state.resourceHandle < 0) return nullptr;
    void*& slot = engineFunction->internal_function.reserved[state.resourceHandle];
    if (holds_function(slot)) return static_cast<PhpFunction*>(slot);
    return create ? new_internal_function(*engineFunction, slot) : nullptr;
}

PhpFunction* ExecHandler::new_internal_function(zend_function& engineFunction, void*& slot) {
    const bool filtered = selected_internal(engineFunction);
    if (engineFunction.common.fn_flags & ZEND_ACC_NEVER_CACHE) {
        borrowedSlots_.emplace_back(&slot, slot);
        PhpFunction& function = requestFunctions_.push(engineFunction, filtered);
        slot = &function;
        return &function;
    }
    PhpFunction* function = keep_for_process(std::make_unique<PhpFunction>(engineFunction, filtered));
    slot = function;
    return function;
}

PhpFunction* ExecHandler::scoped_internal_function(zend_function* engineFunction, bool create) {
    auto& state = process();
    zend_string* scope = engineFunction->common.scope ? engineFunction->common.scope->name : nullptr;
    zend_string* name = engineFunction->common.function_name;
    if (!scope || !name || !state.scopeTable) return nullptr;
    auto* inner = static_cast<HashTable*>(zend_hash_find_ptr(state.scopeTable, scope));
    if (inner) {
        if (auto* known = static_cast<PhpFunction*>(zend_hash_find_ptr(inner, name))) {
            KLOG(5, "Found existing PhpFunction instance for {}::{}", name_of(scope, ""), name_of(name, ""));
            return known;
        }
    }
    if (!create) return nullptr;
    if (engineFunction->common.fn_flags & ZEND_ACC_NEVER_CACHE) {
        KLOG(3, "Cannot cache PHP internal function {}::{} marked with ZEND_ACC_NEVER_CACHE",
             name_of(scope, ""), name_of(name, ""));
        return nullptr;
    }
    if (inner) {
        KLOG(5, "Using existing HashTable for the scope {}", name_of(scope, ""));
    } else {
        inner = new_persistent_table(nullptr);
        zend_hash_add_new_ptr(state.scopeTable, zend_string_dup(scope, true), inner);
        KLOG(4, "Added new HashTable for the scope {}", name_of(scope, ""));
    }
    auto created = std::make_unique<PhpFunction>(*engineFunction, false);
    created->filtered = isInternalFunctionFiltered(*created);
    PhpFunction* function = keep_for_process(std::move(created));
    zend_hash_add_new_ptr(inner, zend_string_dup(name, true), function);
    KLOG(4, "Created new PhpFunction instance for {}::{}", name_of(scope, ""), name_of(name, ""));
    return function;
}

PhpFunction* ExecHandler::keep_for_process(std::unique_ptr<PhpFunction> function) {
    auto& functions = process().processFunctions;
    functions.push_back(std::move(function));
    return functions.back().get();
}

// ---- the frame stack -----------------------------------------------------------------

PhpFrame& ExecHandler::push_frame(zend_execute_data* executeData, PhpFunction* function) {
    PhpFrame* previous = nullptr;
    if (!stack_.empty()) {
        previous = &stack_.top();
        previous->update();
    }
    if (function->stats.calls == 0 && function->lives_for_process()) touched_.push_back(function);
    return stack_.push(executeData, function, previous);
}

bool ExecHandler::unwind_to(PhpFunction* function, const char* missingMessage) {
    // Only unwind when the function is below: a stray return must not empty the stack.
    for (size_t i = stack_.size(); i-- > 0;) {
        if (stack_.at(i).function == function) return end_pending_fcalls(function);
    }
    if (!bailout_) KLOG(1, missingMessage, function->full_name().view());
    return false;
}

bool ExecHandler::end_pending_fcalls(const PhpFunction* target) {
    while (!stack_.empty() && stack_.top().function != target) {
        PhpFrame& frame = stack_.top();
        PhpFunction& function = *frame.function;
        KLOG(bailout_ ? 3 : 1, "Forced end of the function {}", function.full_name().view());
        frame.kill();
        function.stats.leave();
        run_leave_callbacks(frame, function);
        stack_.pop();
    }
    return !stack_.empty();
}

void ExecHandler::run_leave_callbacks(const PhpFrame& frame, PhpFunction& function) {
    if (function.is_user()) {
        for (const auto& callback : leaveUser_)
            callback(frame, function);
        return;
    }
    if (!leaveInternalByName_.empty() && function.full_name().get()) {
        const auto named = leaveInternalByName_.find(function.full_name().get());
        if (named != leaveInternalByName_.end()) {
            for (const auto& callback : named->second)
                callback(frame, function);
        }
    }
    for (const auto& callback : leaveInternal_)
        callback(frame, function);
}

// ---- user functions ----------------------------------------------------------------

zend_observer_fcall_handlers ExecHandler::observer_fcall_init(zend_execute_data* executeData) {
    // The engine asks once per function and request, after the features registered. A
    // function first called while the extension runs PHP code of its own (tracing paused)
    // must still be observed when the script calls it later.
    const ExecHandler* handler = instance();
    if (handler && handler->observable() && executeData->func &&
        executeData->func->type != ZEND_INTERNAL_FUNCTION) {
        return {observer_begin, observer_end};
    }
    return {nullptr, nullptr};
}

namespace {

// Functions and code the observer reports: anything with a name or a file.
ExecHandler* observing_handler(zend_execute_data* executeData) {
    const zend_function* function = executeData->func;
    if (!function || (!function->common.function_name && !function->op_array.filename)) return nullptr;
    return ExecHandler::instance();
}

}  // namespace

void ExecHandler::observer_begin(zend_execute_data* executeData) {
    ExecHandler* handler = observing_handler(executeData);
    if (!handler) return;
    engine_guard("observer_begin", [&] { handler->enterUserFunction(executeData); });
    handler->raise_deferred_bailout();
}

void ExecHandler::observer_end(zend_execute_data* executeData, zval* returnValue) {
    ExecHandler* handler = observing_handler(executeData);
    if (!handler) return;
    engine_guard("observer_end", [&] { handler->leaveUserFunction(executeData, returnValue); });
    handler->raise_deferred_bailout();
}

void ExecHandler::enterUserFunction(zend_execute_data* executeData) {
    if (!tracing()) return;
    PhpFunction* function = user_function(executeData, true);
    if (!function) return;
    PhpFrame& frame = push_frame(executeData, function);
    for (const auto& callback : enterUser_)
        callback(frame, *function);
    function->stats.enter();
    if (frame.flags & PhpFrame::kKeepVariables) {
        KLOG(5, "Disabling optimization for this frame");
        ZEND_ADD_CALL_FLAG(executeData, ZEND_CALL_OBSERVED);
    }
}

void ExecHandler::leaveUserFunction(zend_execute_data* executeData, zval* returnValue) {
    if (!tracing()) return;
    PhpFunction* function = user_function(executeData, false);
    if (!function) {
        KLOG(1, "Leaving PHP user function without KorvaPHP extension");
        return;
    }
    if (!bring_to_top(function, "PHP user function {} is not in the call stack")) return;
    PhpFrame& frame = stack_.top();
    for (const auto& callback : returnUser_)
        callback(frame, *function);
    function->stats.leave();
    frame.update();
    frame.add_rval(returnValue);
    for (const auto& callback : leaveUser_)
        callback(frame, *function);
    stack_.pop();
}

// ---- internal functions -------------------------------------------------------------

namespace {

// The hook that was installed before ours, or the function itself.
void call_internal(zend_execute_data* executeData, zval* returnValue) {
    if (auto previous = process().previousExecuteInternal) {
        previous(executeData, returnValue);
    } else {
        executeData->func->internal_function.handler(executeData, returnValue);
    }
}

// Runs the internal function inside its own bailout buffer: a fatal error or exit()
// inside the call unwinds past our frames, so they are ended before the engine goes on.
void call_with_bailout_guard(zend_execute_data* executeData, zval* returnValue) {
    JMP_BUF* outerBailout = EG(bailout);
    JMP_BUF bailoutBuffer;
    EG(bailout) = &bailoutBuffer;
    if (SETJMP(bailoutBuffer) == 0) {
        call_internal(executeData, returnValue);
    } else {
        EG(bailout) = outerBailout;
        ExecHandler::bailout();
    }
    EG(bailout) = outerBailout;
}

}  // namespace

void ExecHandler::execute_internal(zend_execute_data* executeData, zval* returnValue) {
    const zend_function* function = executeData->func;
    ExecHandler* handler = instance();
    if (!handler || !handler->observing() || !function || !function->common.function_name ||
        (function->common.fn_flags & (ZEND_ACC_CALL_VIA_TRAMPOLINE | ZEND_ACC_FAKE_CLOSURE))) {
        // No frame to end should the call bail out: nothing to guard.
        call_internal(executeData, returnValue);
        return;
    }
    bool observed = false;
    engine_guard("execute_internal", [&] { observed = handler->enterInternalFunction(executeData); });
    handler->raise_deferred_bailout();
    call_with_bailout_guard(executeData, returnValue);
    if (observed)
        engine_guard("execute_internal", [&] { handler->leaveInternalFunction(executeData, returnValue); });
    handler->raise_deferred_bailout();
}

bool ExecHandler::enterInternalFunction(zend_execute_data* executeData) {
    zend_function* engineFunction = executeData->func;
    PhpFunction* function = internal_function(engineFunction, true);
    if (!function) {
        const zend_class_entry* scope = engineFunction->common.scope;
        KLOG(1, "No KorvaPHP extension found for {}::{}", name_of(scope ? scope->name : nullptr, ""),
             name_of(engineFunction->common.function_name, "???"));
        return false;
    }
    PhpFrame& frame = push_frame(executeData, function);
    for (const auto& callback : enterInternal_)
        callback(frame, *function);
    if (!enterInternalByName_.empty() && function->full_name().get()) {
        const auto named = enterInternalByName_.find(function->full_name().get());
        if (named != enterInternalByName_.end()) {
            for (const auto& callback : named->second)
                callback(frame, *function);
        }
    }
    function->stats.enter();
    return true;
}

void ExecHandler::leaveInternalFunction(zend_execute_data* executeData, zval* returnValue) {
    if (!tracing()) return;
    zend_function* engineFunction = executeData->func;
    PhpFunction* function = internal_function(engineFunction, false);
    if (!function) {
        const zend_class_entry* scope = engineFunction->common.scope;
        KLOG(1, "Leaving PHP internal function {}::{} without KorvaPHP extension",
             name_of(scope ? scope->name : nullptr, ""),
             name_of(engineFunction->common.function_name, "???"));
        return;
    }
    if (!bring_to_top(function, "PHP internal function {} is not in the call stack")) return;
    PhpFrame& frame = stack_.top();
    function->stats.leave();
    frame.add_rval(returnValue);
    run_leave_callbacks(frame, *function);
    stack_.pop();
}

void ExecHandler::bailout() {
    KLOG(3, "zend_bailout() requested");
    if (ExecHandler* handler = instance()) {
        handler->bailout_ = true;
        engine_guard("bailout", [&] { handler->end_all_fcalls(); });
        // Raised now: what the frames' last callbacks deferred is part of this one.
        handler->bailoutDeferred_ = false;
    }
    _zend_bailout(const_cast<char*>(__FILE__), __LINE__);
}

// ---- fibers --------------------------------------------------------------------------

// Each fiber runs on a VM stack of its own, and its calls return only when it
// runs again: its frames are put aside while it is suspended.
void ExecHandler::fiber_switch(zend_fiber_context* from, zend_fiber_context* to) {
    ExecHandler* handler = instance();
    if (!handler) return;
    engine_guard("fiber_switch", [&] { handler->switch_fiber(from, to); });
}

void ExecHandler::switch_fiber(zend_fiber_context* from, zend_fiber_context* to) {
    if (from->status == ZEND_FIBER_STATUS_DEAD) {
        // A finished fiber keeps no frames; what it left open ends here.
        if (!stack_.empty()) end_pending_fcalls(nullptr);
    } else {
        suspended_[from].swap(stack_);
    }
    const auto resumed = suspended_.find(to);
    if (resumed == suspended_.end()) return;  // a fiber that starts: no frames yet
    stack_.swap(resumed->second);
    suspended_.erase(resumed);
}

void ExecHandler::fiber_destroy(zend_fiber_context* context) {
    ExecHandler* handler = instance();
    if (!handler) return;
    engine_guard("fiber_destroy", [&] {
        const auto found = handler->suspended_.find(context);
        if (found == handler->suspended_.end()) return;
        handler->end_suspended_fcalls(found->second);
        handler->suspended_.erase(context);
    });
}

// ---- compile-time marks ---------------------------------------------------------------

void ExecHandler::op_array_handler(zend_op_array* opArray) {
    const int handle = process().resourceHandle;
    if (handle >= 0) opArray->reserved[handle] = nullptr;
}

void ExecHandler::op_array_persist(zend_op_array* opArray) {
    const int handle = process().resourceHandle;
    ExecHandler* handler = instance();
    // Without a filter the script stays unmarked (selected), so that the requests that use the
    // cached script decide; marking it would hide its functions from them.
    if (handle < 0 || !handler || handler->userFilters_.empty()) return;
    const bool selected = handler->isUserFunctionFiltered(PhpFunction(*opArray, false));
    opArray->reserved[handle] = SelectionMark(handler->userFiltersVersion_, selected).stored();
}

bool reset_opcache() {
    // Calling the function without the op code cache would raise a fatal error into the
    // request (HTTP 500 where errors are not displayed).
    if (!zend_hash_str_exists(CG(function_table), ZEND_STRL("opcache_reset"))) return false;
    zval function, result;
    ZVAL_STRING(&function, "opcache_reset");
    ZVAL_UNDEF(&result);
    bool reset = false;
    zend_try {
        reset = call_user_function(CG(function_table), nullptr, &function, &result, 0, nullptr) == SUCCESS &&
                Z_TYPE(result) == IS_TRUE;
    }
    zend_end_try();
    zval_ptr_dtor(&result);
    zval_ptr_dtor(&function);
    return reset;
}

}  // namespace KorvaPHP
