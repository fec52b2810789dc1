#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/php_engine.h"
#include "engine/korvaphp_php_frame.h"
#include "engine/segmented_stack.h"

namespace KorvaPHP {

class Globals;
class StackTrace;

// The one place that sees PHP calls: installs the observer and the
// execute-internal hook, mirrors the observed calls in its own frame stack,
// times them and hands every call event to the callbacks the features
// registered for the current request, in registration order.
class ExecHandler {
  public:
    using FunctionFilter = std::function<bool(const PhpFunction&)>;
    using EnterCallback = std::function<void(PhpFrame&, PhpFunction&)>;
    using LeaveCallback = std::function<void(const PhpFrame&, PhpFunction&)>;

    explicit ExecHandler(Globals& globals);
    ~ExecHandler();
    ExecHandler(const ExecHandler&) = delete;
    ExecHandler& operator=(const ExecHandler&) = delete;

    static ExecHandler* instance();

    // Life cycle.
    bool minit();
    void mshutdown();
    static bool startup() { return true; }
    static void shutdown() {}
    bool activate();
    bool rinit();
    void rshutdown() {}
    void deactivate();
    void end_all_fcalls();

    // Registration; every list is emptied at the start and the end of each request.
    // Calls are mirrored in frames only in requests where a call callback was registered
    // or want_frames() was called before the script started: frames cost every call.
    // Filters that decide alike for every function share a `version` (a feature's configuration):
    // a script cached by opcache remembers the decisions of the version that compiled it.
    void onUserFunctionFilter(uint64_t version, FunctionFilter filter);
    void onInternalFunctionFilter(FunctionFilter filter) { append(internalFilters_, std::move(filter)); }
    void onEnterUserFunction(EnterCallback callback) { append_call(enterUser_, std::move(callback)); }
    void onReturnUserFunction(LeaveCallback callback) { append_call(returnUser_, std::move(callback)); }
    void onLeaveUserFunction(LeaveCallback callback) { append_call(leaveUser_, std::move(callback)); }
    void onEnterInternalFunction(EnterCallback callback) { append_call(enterInternal_, std::move(callback)); }
    void onEnterInternalFunction(const std::string& fullName, EnterCallback callback) {
        append_call(enterInternalByName_[fullName], std::move(callback));
    }
    void onLeaveInternalFunction(LeaveCallback callback) { append_call(leaveInternal_, std::move(callback)); }
    void onLeaveInternalFunction(const std::string& fullName, LeaveCallback callback) {
        append_call(leaveInternalByName_[fullName], std::move(callback));
    }
    // For a feature that reads the frames outside call callbacks (stack traces of events).
    void want_frames() { framesWanted_ = true; }

    static int get_php_function_resource_id();
    bool reset_user_function_filters();
    bool reset_internal_function_filters();
    void filterInternalFunctions();
    bool isInternalFunctionFiltered(const PhpFunction& function) const;
    bool isUserFunctionFiltered(const PhpFunction& function) const;
    std::unique_ptr<StackTrace> stack_trace(bool withArguments) const;
    const PhpFrame* top_frame() const { return stack_.empty() ? nullptr : &stack_.top(); }
    bool bailout_in_progress() const { return bailout_; }
    [[noreturn]] static void bailout();
    // A bailout that a callback caught in its own call into the engine (a fatal error or a
    // time-out there) and may not absorb: raised again once the callbacks of the running
    // call hook have returned, so that it unwinds no C++ frame and the script stops as it must.
    void defer_bailout() { bailoutDeferred_ = true; }
    // A bailout runs or waits to be raised: the engine is ending the request.
    bool bailout_pending() const { return bailout_ || bailoutDeferred_; }
    // The same for the running request, if any.
    static bool request_bailing_out() {
        const ExecHandler* handler = instance();
        return handler && handler->bailout_pending();
    }

    // Engine hooks.
    static zend_observer_fcall_handlers observer_fcall_init(zend_execute_data* executeData);
    static void observer_begin(zend_execute_data* executeData);
    static void observer_end(zend_execute_data* executeData, zval* returnValue);
    static void execute_internal(zend_execute_data* executeData, zval* returnValue);
    static void op_array_handler(zend_op_array* opArray);
    static void op_array_persist(zend_op_array* opArray);
    static void fiber_switch(zend_fiber_context* from, zend_fiber_context* to);
    static void fiber_destroy(zend_fiber_context* context);

  private:
    using FrameStack = SegmentedStack<PhpFrame, 32>;

    template <typename Callback>
    using ByName = std::unordered_map<std::string, std::vector<Callback>, PhpStringHash, PhpStringEqual>;

    template <typename List, typename Callback>
    static void append(List& list, Callback&& callback) {
        if (!callback) throw std::bad_function_call();
        list.push_back(std::forward<Callback>(callback));
    }
    template <typename List, typename Callback>
    void append_call(List& list, Callback&& callback) {
        append(list, std::forward<Callback>(callback));
        framesWanted_ = true;
    }

    // The steps of every observed call are inlined into the engine hooks, so that a call
    // costs the hook and its callbacks and no chain of calls in between.
    [[gnu::always_inline]] inline bool tracing() const;
    // Calls of this request are mirrored in frames.
    [[gnu::always_inline]] inline bool observing() const;
    // Calls of this request get the observer's hooks; asked once per function and request,
    // so it ignores the pauses of the tracing flag.
    bool observable() const;
    // Raises the bailout a callback deferred; nothing when none was.
    void raise_deferred_bailout() {
        if (bailoutDeferred_) [[unlikely]]
            bailout();
    }
    [[gnu::always_inline]] inline PhpFunction* user_function(zend_execute_data* executeData, bool create);
    [[gnu::always_inline]] inline PhpFunction* internal_function(zend_function* function, bool create);
    // The first call of a function in the request (or process) builds its PhpFunction.
    [[gnu::cold]] PhpFunction* new_user_function(zend_op_array& opArray, void*& slot);
    [[gnu::cold]] PhpFunction* new_internal_function(zend_function& engineFunction, void*& slot);
    PhpFunction* scoped_internal_function(zend_function* function, bool create);
    bool selected_internal(const zend_function& engineFunction) const;
    bool selected_user(const zend_op_array& opArray) const;
    PhpFunction* keep_for_process(std::unique_ptr<PhpFunction> function);

    [[gnu::always_inline]] inline PhpFrame& push_frame(zend_execute_data* executeData, PhpFunction* function);
    // Brings `function`'s frame to the top, ending frames above it by force.
    bool bring_to_top(PhpFunction* function, const char* missingMessage) {
        return (!stack_.empty() && stack_.top().function == function) || unwind_to(function, missingMessage);
    }
    bool unwind_to(PhpFunction* function, const char* missingMessage);
    bool end_pending_fcalls(const PhpFunction* target);
    [[gnu::always_inline]] inline void run_leave_callbacks(const PhpFrame& frame, PhpFunction& function);
    void reset();
    void switch_fiber(zend_fiber_context* from, zend_fiber_context* to);
    void end_suspended_fcalls(FrameStack& frames);

    [[gnu::always_inline]] inline void enterUserFunction(zend_execute_data* executeData);
    [[gnu::always_inline]] inline void leaveUserFunction(zend_execute_data* executeData, zval* returnValue);
    [[gnu::always_inline]] inline bool enterInternalFunction(zend_execute_data* executeData);
    [[gnu::always_inline]] inline void leaveInternalFunction(zend_execute_data* executeData,
                                                             zval* returnValue);

    Globals& globals_;
    SegmentedStack<PhpFunction, 64> requestFunctions_;
    // Engine slots that point at request functions; put back at request end.
    std::vector<std::pair<void**, void*>> borrowedSlots_;
    // Process functions entered in this request; their statistics are reset at request end.
    std::vector<PhpFunction*> touched_;
    std::vector<FunctionFilter> userFilters_;
    uint64_t userFiltersVersion_ = 0;
    std::vector<FunctionFilter> internalFilters_;
    std::vector<EnterCallback> enterUser_;
    std::vector<LeaveCallback> returnUser_;
    std::vector<LeaveCallback> leaveUser_;
    std::vector<EnterCallback> enterInternal_;
    ByName<EnterCallback> enterInternalByName_;
    std::vector<LeaveCallback> leaveInternal_;
    ByName<LeaveCallback> leaveInternalByName_;
    bool internalFiltersApplied_ = false;
    bool userFilterResetRequested_ = false;
    // The frames of the running fiber (or of the main code).
    FrameStack stack_;
    // The frames of each fiber that is not running, by fiber context.
    std::unordered_map<const zend_fiber_context*, FrameStack> suspended_;
    bool bailout_ = false;
    bool bailoutDeferred_ = false;
    bool framesWanted_ = false;
};

// Calls the PHP function opcache_reset(); true when it returned true.
bool reset_opcache();

}  // namespace KorvaPHP
