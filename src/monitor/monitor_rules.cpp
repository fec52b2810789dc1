/*
 * Builds the in-process monitoring rules from configuration objects and checks them against
 * functions, requests, PHP errors and custom events. create_rule picks the subclass from the type
 * name, and load_rule hands the JSON to the RuleLoader, which fills the rule through the setters
 * below; the conditions are then sorted. Each eval_* override walks those sorted conditions
 * through first_satisfied. It returns a Verdict whose trace flag comes from the code-trace actions
 * kept by add_event_action. Function rules leave the name match to the RuleBook, which holds the
 * expressions of all rules, and the base evaluators match nothing.
 */
#include "monitor/monitor_rules.h"

#include <cmath>

#include "engine/korvaphp_php_frame.h"
#include "engine/korvaphp_request.h"
#include "monitor/monitor_function_matcher.h"
#include "monitor/monitor_request.h"
#include "monitor/monitor_rulebook.h"
#include "support/klogger.h"

namespace Monitor {

namespace {

// Label used only in log lines, from whether the engine reports the function as user code.
const char* kind_of(const KorvaPHP::PhpFunction& function) {
    return function.is_user() ? "USER" : "INTERNAL";
}

}  // namespace

Rule::Rule(RuleBook& ruleBook, EventType type)
    : loader_(std::make_shared<RuleLoader>(*this)), ruleBook_(ruleBook), type_(type) {}

Rule::~Rule() = default;

// The JqExec types return null without a log line. Invalid, or any type this switch does not list,
// falls through to the log and also returns null.
std::shared_ptr<Rule> Rule::create_rule(RuleBook& ruleBook, const std::string& typeName) {
    switch (get_event_type(typeName)) {
        case EventType::FunctionSlowExec:
            return std::make_shared<SlowFunctionExecRule>(ruleBook);
        case EventType::FunctionError:
            return std::make_shared<FunctionErrorRule>(ruleBook);
        case EventType::RequestSlowExec:
            return std::make_shared<SlowRequestRule>(ruleBook);
        case EventType::RequestHighMemUsage:
            return std::make_shared<HighMemoryUsageRule>(ruleBook);
        case EventType::PhpError:
            return std::make_shared<PhpErrorRule>(ruleBook);
        case EventType::Custom:
            return std::make_shared<CustomEventRule>(ruleBook);
        case EventType::JqExecDelay:
        case EventType::JqExecFailure:
            return nullptr;  // the daemon evaluates these
        case EventType::Invalid:
            break;
    }
    KLOG(1, "Invalid monitoring rule type \"{}\"", typeName);
    return nullptr;
}

// Sorting must follow the load: conditions arrive in configuration order, and first_satisfied
// returns the first one accepted. A failed load returns false and leaves the conditions unsorted.
bool Rule::load_rule(const KJson::Object& object) {
    if (!loader_->load(object)) return false;
    sort_conditions(conditions_);
    return true;
}

// ---- what the loader sets ----------------------------------------------------------

bool Rule::set_error(const std::string& message) {
    // id_ stays -1 until set_id runs, so an error met before the ID is read is logged without name
    // or ID. The result is always false, for the loader to pass back as a failure.
    if (id_ < 0) {
        KLOG(1, "Invalid rule: {}", message);
    } else {
        KLOG(1, "Invalid rule \"{}\" with ID {}: {}", name_, id_, message);
    }
    return false;
}

bool Rule::set_id(int id) {
    id_ = id;
    return true;
}

bool Rule::set_parent_id(int id) {
    parentId_ = id;
    return true;
}

bool Rule::set_app_id(int id) {
    appId_ = id;
    return true;
}

bool Rule::set_name(const std::string& name) {
    name_ = name;
    return true;
}

// Description and expression are accepted and dropped here; FunctionRule overrides the expression
// setter.
bool Rule::set_description(const std::string&) {
    return true;
}

bool Rule::set_regex_match(const std::string&) {
    return true;
}

bool Rule::add_event_condition(const EventCondition& condition) {
    conditions_.push_back(condition);
    return true;
}

bool Rule::add_event_action(const EventAction& action) {
    // The daemon carries out URL and e-mail actions; only code traces happen here.
    if (action.type == EventActionType::CodeTrace)
        actions_.push_back(Action{action.actionId, action.conditionId});
    return true;
}

// An action whose conditionId is negative applies to every condition. With actions {-1}, any
// condition wants a trace; with {7}, only condition 7 does.
bool Rule::wants_trace(const Condition& condition) const {
    for (const Action& action : actions_) {
        if (action.conditionId < 0 || action.conditionId == condition.conditionId) return true;
    }
    return false;
}

// ---- evaluation: nothing matches unless a rule type says so ----------------------------

bool Rule::function_match(const KorvaPHP::PhpFunction&) const {
    // Base evaluators: a rule type answers only the events it overrides, so every other event
    // yields matched = false.
    return false;
}
Verdict Rule::eval_function(const KorvaPHP::PhpFunction&) const {
    return {};
}
Verdict Rule::eval_request(const Request&) const {
    return {};
}
Verdict Rule::eval_error(int, const char*, unsigned int, const char*) const {
    return {};
}
Verdict Rule::eval_custom_event(const std::string&) const {
    return {};
}

// An empty or unparsable expression is rejected before storing, so expression_ stays empty and the
// rule matches nothing.
bool FunctionRule::set_regex_match(const std::string& expression) {
    if (expression.empty()) {
        KLOG(1, "Empty \"regex_match\" value for the rule \"{}\" with ID {}", name(), id());
        return false;
    }
    // Only parsed here: the rule book compiles the expressions of all rules together.
    if (const std::string error = FunctionMatcher::parse_error(expression); !error.empty()) {
        KLOG(1, "Invalid regular expression for the rule {} with ID {}: {}", name(), id(), error);
        return false;
    }
    expression_ = expression;
    return true;
}

bool FunctionRule::function_match(const KorvaPHP::PhpFunction& function) const {
    return ruleBook().function_rule_matches(*this, function);
}

Verdict SlowFunctionExecRule::eval_function(const KorvaPHP::PhpFunction& function) const {
    // Inclusive duration, child calls included, in milliseconds, the unit of the thresholds.
    const double elapsed = function.stats.duration_inclusive().milliseconds();
    KLOG(5, "[rule {} - {}] checking {} function {} execution time {:.3f} msec", id(), name(),
         kind_of(function), function.full_name().view(), elapsed);
    return first_satisfied([&](const Condition& condition) {
        // Equal counts as slow: with 120.5 ms elapsed, a 100 ms threshold matches and so does a
        // 120.5 ms one.
        if (elapsed < condition.threshold) return false;
        KLOG(3, "[rule {} - {}] {} function {} execution time {:.3f} msec >= {} threshold {:.3f} msec", id(),
             name(), kind_of(function), function.full_name().view(), elapsed,
             get_event_severity_name(condition.severity), condition.threshold);
        return true;
    });
}

Verdict FunctionErrorRule::eval_function(const KorvaPHP::PhpFunction& function) const {
    // Every condition is accepted, so the verdict is that of the first condition after sorting;
    // with no conditions, matched is false.
    return first_satisfied([&](const Condition& condition) {
        KLOG(3, "[rule {} - {}, condition {}] {} function {} {}", id(), name(), condition.conditionId,
             kind_of(function), function.full_name().view(), get_event_severity_name(condition.severity));
        return true;
    });
}

Verdict SlowRequestRule::eval_request(const Request& request) const {
    // Time elapsed in the engine's request so far, compared in milliseconds.
    const double elapsed = request.request().elapsed().milliseconds();
    KLOG(5, "[rule {} - {}] checking request time {:.3f} msec", id(), name(), elapsed);
    return first_satisfied([&](const Condition& condition) {
        if (elapsed < condition.threshold) return false;
        KLOG(3, "[rule {} - {}, condition {}] request time {:.3f} msec >= {} threshold {:.3f} msec", id(),
             name(), condition.conditionId, elapsed, get_event_severity_name(condition.severity),
             condition.threshold);
        return true;
    });
}

Verdict HighMemoryUsageRule::eval_request(const Request&) const {
    // The peak comes from the engine's request, not from the argument; peakKb serves only the log
    // lines.
    const int64_t peak = KorvaPHP::Request::memory_peak_usage();
    const double peakKb = static_cast<double>(peak) / 1024.0;
    KLOG(5, "[rule {} - {}] checking memory peak usage {:.3f} kB", id(), name(), peakKb);
    // Threshold in kB, truncated to bytes: 1.5 kB gives 1536, so a peak of 1535 bytes does not
    // match. A threshold under 1/1024 kB truncates to 0 and any peak matches.
    return first_satisfied([&](const Condition& condition) {
        // Whole bytes by truncation, compared as doubles: no threshold can overflow an integer.
        if (static_cast<double>(peak) < std::trunc(condition.threshold * 1024)) return false;
        KLOG(3, "[rule {} - {}, condition {}] memory peak usage {:.3f} kB >= {} threshold {:.3f} kB", id(),
             name(), condition.conditionId, peakKb, get_event_severity_name(condition.severity),
             condition.threshold);
        return true;
    });
}

Verdict PhpErrorRule::eval_error(int type, const char*, unsigned int, const char*) const {
    return first_satisfied([&](const Condition& condition) {
        // Any shared bit matches: type 0x2 against mask 0x6 is a match, and a mask of 0 never
        // matches.
        if ((type & condition.mask) == 0) return false;
        KLOG(3, "[rule {} - {}, condition {}] php error 0x{:X} matches the {} mask 0x{:X}", id(), name(),
             condition.conditionId, type, get_event_severity_name(condition.severity), condition.mask);
        return true;
    });
}

Verdict CustomEventRule::eval_custom_event(const std::string& eventName) const {
    // A custom event belongs to this rule only if its name equals the rule name; then the first
    // condition wins.
    if (eventName != name()) return {};
    return first_satisfied([](const Condition&) { return true; });
}

}  // namespace Monitor
