/*
 * Per-request monitoring state, joining the engine's hooks to the rule book. The constructor finds
 * or creates the SharedData slot in the globals, which holds the rule book and process-lived watch
 * records, and loads rules only when it creates the slot. activate() registers the error callback,
 * lets the rule book choose its rules, installs function filters and, only when rules need them,
 * enter and leave hooks. During the request, enterPhpFunction attaches a WatchInfo to each
 * filtered function and leavePhpFunction hands it to the rule book. rshutdown() evaluates
 * request-wide rules and deactivate() resets the book. minit() must succeed first, as both slot
 * ids it fetches index resources.
 */
#include "monitor/monitor_request.h"

#include <algorithm>

#include "codetrace/code_trace_request.h"
#include "core/korvaphp_globals.h"
#include "engine/korvaphp_error_handler.h"
#include "engine/korvaphp_exec_handler.h"
#include "engine/korvaphp_php_frame.h"
#include "engine/korvaphp_request.h"
#include "monitor/monitor_rulebook.h"
#include "monitor/monitor_rules.h"
#include "monitor/monitor_settings.h"
#include "support/klogger.h"

namespace Monitor {

namespace {

// Filled by minit() and -1 until then; the constructor and the function hooks use them as slot
// indices.
int function_resource_id = -1;
int global_resource_id = -1;

const char* kind_of(const KorvaPHP::PhpFunction& function) {
    return function.is_user() ? "USER" : "INTERNAL";
}

}  // namespace

bool Request::minit() {
    function_resource_id = KorvaPHP::ExecHandler::get_php_function_resource_id();
    if (function_resource_id < 0) {
        KLOG(0, "Failed to obtain KorvaPHP function resource ID");
        return false;
    }
    global_resource_id = KorvaPHP::Globals::get_global_resource_id();
    if (global_resource_id < 0) {
        KLOG(0, "Failed to obtain KorvaPHP global resource ID");
        return false;
    }
    return true;
}

Request::Request(KorvaPHP::Request& request)
    : request_(request), requestId_(request.id()), appId_(request.app_id()) {
    // The slot lives in the globals, so every Request built on the same globals shares one
    // SharedData and rule book. Rules load only when the slot is first filled.
    std::shared_ptr<void>& slot = request.globals().resource(global_resource_id);
    if (!slot) {
        auto shared = std::make_shared<SharedData>();
        slot = shared;
        shared->ruleBook.load_rules();
    }
    sharedData_ = std::static_pointer_cast<SharedData>(slot);
}

Request::~Request() = default;

RuleBook& Request::rule_book() {
    return sharedData_->ruleBook;
}

bool Request::activate() {
    // An untraced request installs no hook, and activation counts as success.
    if (!request_.tracing()) return true;
    auto& exec = request_.globals().execHandler();
    request_.globals().errorHandler().onError(
        [this](int type, const char* file, unsigned int line, const char* message) {
            phpError(type, file, line, message);
        });
    // After activation: it chooses the rules, and with them the filters' version.
    const bool activated = rule_book().activate(*this);
    const auto filter = [this](const KorvaPHP::PhpFunction& function) { return filterPhpFunction(function); };
    exec.onUserFunctionFilter(rule_book().function_match_version(), filter);
    exec.onInternalFunctionFilter(filter);
    // Captured once here, after the rule book has chosen its rules.
    codeTrace_ = rule_book().code_trace();
    // Every observed call costs the script time: calls are watched only when a function
    // rule is active, and frames kept for stack traces only when an error rule is.
    if (rule_book().has_function_rules()) {
        const auto enter = [this](KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
            enterPhpFunction(frame, function);
        };
        exec.onEnterUserFunction(enter);
        exec.onEnterInternalFunction(enter);
        const auto leave = [this](const KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
            leavePhpFunction(frame, function);
        };
        exec.onLeaveUserFunction(leave);
        exec.onLeaveInternalFunction(leave);
    }
    if (rule_book().has_error_rules()) exec.want_frames();
    return activated;
}

void Request::rshutdown() {
    rule_book().eval_request(*this);
}

void Request::deactivate() {
    rule_book().reset();
}

bool Request::filterPhpFunction(const KorvaPHP::PhpFunction& function) const {
    return sharedData_->ruleBook.function_match(function);
}

void Request::enterPhpFunction(KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
    // Functions rejected by the filter leave at once, before any lookup.
    if (!function.filtered) return;
    auto* watch = static_cast<WatchInfo*>(function.get_resource(function_resource_id));
    // On a function's first call a WatchInfo is created, the rule book fills its mask, and it is
    // stored on the function. The shared pointer is also kept, in SharedData for process-lived
    // functions and in watches_ otherwise.
    if (!watch) {
        auto created = std::make_shared<WatchInfo>();
        rule_book().watch(function, *created);
        function.set_observed(function_resource_id, created);
        // Functions that live for the process keep their record; the others get a new one per request.
        (function.lives_for_process() ? sharedData_->processWatches : watches_).push_back(created);
        KLOG(3, "PHP {} function {} is watched for {}", kind_of(function), function.full_name().view(),
             created->mask);
        watch = created.get();
    } else {
        // A record that lives for the process follows the rules of each configuration.
        rule_book().watch(function, *watch);
    }
    // Only watched functions pay for reading the clock.
    if (watch->mask & WatchInfo::kSlowExecution) function.stats.timed = true;
    if (function.is_user() && (watch->mask & WatchInfo::kError)) frame.keep_variables();
}

void Request::leavePhpFunction(const KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
    if (!function.filtered) return;
    const auto* watch = static_cast<const WatchInfo*>(function.get_resource(function_resource_id));
    // The enter hook attaches the record first; a function reaching here without one is logged and
    // skipped.
    if (!watch) {
        KLOG(1, "PHP {} function {} has no watch info", kind_of(function), function.full_name().view());
        return;
    }
    // A zero mask means no rule applies, so nothing is evaluated.
    if (watch->mask == 0) return;
    rule_book().eval_function(*this, frame, *watch);
}

void Request::phpError(int type, const char* file, unsigned int line, const char* message) {
    rule_book().eval_error(*this, type, file, line, message);
}

bool Request::custom_event(const std::string& name, const CustomEvent& event) {
    // false when no custom-event rule has this name, with a log line.
    if (rule_book().eval_custom_event(*this, name, event)) return true;
    KLOG(1, "No Monitoring Custom Event with the name \"{}\"", name);
    return false;
}

bool Request::request_trace() {
    auto* trace = request_.feature<CT::Request>();
    if (!trace) {
        KLOG(4, "Requesting Code Trace, but Code Trace is disabled");
        // Without the Code Trace feature the flag is cleared, so events report that no trace was
        // requested.
        traceRequested_ = false;
        return false;
    }
    traceRequested_ = trace->request_trace(CT::Reason::Event, false);
    return traceRequested_;
}

bool Request::within_event_cap(const Rule& rule) {
    const zend_long cap = Settings::max_events_per_rule();
    // A custom event is the application's own call, each one asked for.
    if (cap <= 0 || rule.type() == EventType::Custom) return true;
    auto sent = std::find_if(eventsSent_.begin(), eventsSent_.end(),
                             [&](const auto& entry) { return entry.first == rule.id(); });
    // A rule's first event adds its entry with count 0. The search is linear over the rules that
    // have sent events.
    if (sent == eventsSent_.end()) sent = eventsSent_.insert(eventsSent_.end(), {rule.id(), 0});
    // With cap 3, the first three events raise the count to 3 and are sent; the fourth finds 3 >=
    // 3 and is refused.
    if (sent->second >= cap) {
        // Logs only when count_capped_event() returns 1, so there is one line per request.
        if (request_.count_capped_event() == 1)
            KLOG(3, "Rule \"{}\" sent {} events in this request: the others are counted, not sent",
                 rule.name(), cap);
        return false;
    }
    ++sent->second;
    return true;
}

bool Request::store_event(const std::string& ruleName) {
    // Forwards the rule name to Code Trace when that feature is present, and returns true either
    // way.
    if (auto* trace = request_.feature<CT::Request>()) trace->user_event(ruleName);
    return true;
}

}  // namespace Monitor
