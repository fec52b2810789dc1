/*
 * Holds the process's monitoring rules and evaluates them for each request. load_rules_from_conf
 * reads the "monitor"/"rules" JSON array into rules_, keyed by rule id, and index_function_rules
 * compiles the function rules' expressions into matcher_. activate reloads when the configuration
 * id changes and calls choose_active when the application changes. choose_active rebuilds active_
 * and bumps generation_, which marks every WatchInfo record as out of date for watch. The eval_*
 * methods run the active rules and send each match through report, which asks for a trace, applies
 * the request's event cap, sends the event and records it.
 */
#include "monitor/monitor_rulebook.h"

#include "config/korvaphp_config.h"
#include "engine/korvaphp_exec_handler.h"
#include "engine/korvaphp_php_frame.h"
#include "monitor/monitor_request.h"
#include "support/klogger.h"

namespace Monitor {

bool RuleBook::load_rules_from_conf() {
    const auto config = KorvaPHP::Config::instance();
    // The id is recorded before the value is checked, so a failed load is not retried by activate
    // until the configuration id changes again. Without a configuration, the id is 0 and the load
    // fails.
    configurationId_ = config ? config->id() : 0;
    const KVariant value = config ? config->get_value("monitor", "rules") : KVariant();
    if (value.kind() != KVariant::kJson) {
        KLOG(1, "The monitor.rules conf value is missing or invalid");
        return false;
    }
    const KJson::Document document = KJson::Document::fromJson(value.text());
    if (!document.is_valid()) {
        KLOG(0, "Invalid monitoring rules JSON document");
        return false;
    }
    if (!load_rules_from_json(document)) return false;
    KLOG(2, "Loaded monitoring rules with CONF ID {}", configurationId_);
    return true;
}

bool RuleBook::load_rules_from_json(const KJson::Document& document) {
    // rules_ is cleared only after this check, so a document that is not an array leaves the
    // previous rules in place.
    if (!document.is_array()) {
        KLOG(0, "Invalid monitoring rules JSON document; expected a JSON array");
        return false;
    }
    rules_.clear();
    std::map<std::string, int> idsByName;
    // Bad elements and rules that fail to load are skipped, not fatal. A rule whose own load fails
    // is skipped without a log line here.
    document.array().for_each([&](const KJson::Value& element) {
        if (!element.is_object()) {
            KLOG(1, "Invalid monitoring rule; expected a JSON object");
            return;
        }
        const KJson::Object object = element.to_object();
        if (!object.contains("rule_type")) {
            KLOG(1, "Missing monitoring rule \"rule_type\" element");
            return;
        }
        const KJson::Value type = object.value("rule_type");
        if (!type.is_string()) {
            KLOG(1, "Invalid monitoring rule \"rule_type\" element; expected a string");
            return;
        }
        std::shared_ptr<Rule> rule = Rule::create_rule(*this, type.to_string());
        if (!rule || !rule->load_rule(object)) return;
        // Names are checked before ids, and the first rule wins. For example, with rules "a" id 3
        // and "a" id 4, the second is dropped as a duplicate name; with "a" id 3 and "b" id 3, "b"
        // is dropped as a duplicate id.
        if (const auto named = idsByName.find(rule->name()); named != idsByName.end()) {
            KLOG(1,
                 "Duplicate rule \"{}\" with ID {} ignored; \"{}\" is already used for the rule with ID {}",
                 rule->name(), rule->id(), named->first, named->second);
            return;
        }
        if (const auto numbered = rules_.find(rule->id()); numbered != rules_.end()) {
            KLOG(1, "Duplicate rule \"{}\" with ID {} ignored; ID {} is already used for the rule \"{}\"",
                 rule->name(), rule->id(), numbered->first, numbered->second->name());
            return;
        }
        KLOG(3, "Loaded monitoring rule \"{}\" with ID {}", rule->name(), rule->id());
        idsByName.emplace(rule->name(), rule->id());
        rules_.emplace(rule->id(), std::move(rule));
    });
    index_function_rules();
    // An empty optional never equals a request's app id, so the next activate calls choose_active
    // for the new rules.
    activeAppId_.reset();
    return true;
}

void RuleBook::index_function_rules() {
    functionRules_.clear();
    std::vector<std::string> expressions;
    // rules_ is ordered by id, so functionRules_ and the matcher's expression numbers follow rule
    // id order. The static_cast relies on every rule of the two function types being a
    // FunctionRule.
    for (const auto& [id, rule] : rules_) {
        if (rule->type() != EventType::FunctionSlowExec && rule->type() != EventType::FunctionError) continue;
        const auto& functionRule = static_cast<const FunctionRule&>(*rule);
        // Rules with no expression are left out, so they can never match a function.
        if (functionRule.expression().empty()) continue;
        functionRules_.push_back(&functionRule);
        expressions.push_back(functionRule.expression());
    }
    // assign reports each expression it rejected by its index, which is also that rule's position
    // in functionRules_.
    for (const auto& [index, error] : matcher_.assign(expressions)) {
        const Rule& rule = *functionRules_[index];
        KLOG(1, "Invalid regular expression for the rule {} with ID {}: {}", rule.name(), rule.id(), error);
    }
}

bool RuleBook::activate(Request& request) {
    const auto config = KorvaPHP::Config::instance();
    // A failed reload returns false before activated_ is set, so the request sees no active rules.
    // Failures to reset the exec handler's internal and user function filters are only logged.
    if (config && config->id() != configurationId_) {
        KLOG(3, "Configuration changed; re-loading monitoring rules");
        if (!load_rules_from_conf()) return false;
        if (auto* exec = KorvaPHP::ExecHandler::instance()) {
            if (!exec->reset_internal_function_filters())
                KLOG(1, "Failed to reset PHP internal functions filter");
            if (!exec->reset_user_function_filters()) KLOG(1, "Failed to reset PHP user functions filter");
        }
    }
    // The active rules are rebuilt only when the application differs from the last request's.
    if (activeAppId_ != request.app_id()) choose_active(request.app_id());
    activated_ = true;
    return reporter_.activate(request);
}

void RuleBook::choose_active(int32_t appId) {
    activeAppId_ = appId;
    // Bumping the generation marks every watch record as out of date, so the next watch call
    // rebuilds it.
    ++generation_;
    active_.clear();
    codeTrace_ = false;
    for (const auto& [id, rule] : rules_) {
        if (!applies(*rule)) continue;
        // rules_ is walked in id order, so each list of active rules is in rule id order.
        active_[rule->type()].push_back(rule);
        if (rule->has_code_trace_action()) codeTrace_ = true;
    }
}

bool RuleBook::applies(const Rule& rule) const {
    // A rule with a negative app id applies to every application; any other rule applies only to
    // an equal, non-negative active app. For example, a rule for app 7 applies to app 7 but not
    // while the active app is -1.
    const int32_t appId = activeAppId_.value_or(-1);
    return rule.app_id() < 0 || (appId >= 0 && rule.app_id() == appId);
}

void RuleBook::reset() {
    reporter_.reset();
    // active_ is kept so that the next request of the same application reuses it; active() returns
    // nothing until activate runs again.
    activated_ = false;
}

const std::vector<std::shared_ptr<Rule>>& RuleBook::active(EventType type) const {
    static const std::vector<std::shared_ptr<Rule>> none;
    if (!activated_) return none;
    const auto found = active_.find(type);
    return found == active_.end() ? none : found->second;
}

template <typename Visit>
void RuleBook::for_each_function_rule(const KorvaPHP::PhpFunction& function, Visit&& visit) const {
    for (const size_t index : matcher_.matches(function.ident().view()))
        visit(*functionRules_[index]);
}

bool RuleBook::function_match(const KorvaPHP::PhpFunction& function) const {
    if (!activated_) return false;
    bool matched = false;
    for_each_function_rule(function, [&](const FunctionRule& rule) { matched = matched || applies(rule); });
    return matched;
}

uint64_t RuleBook::function_match_version() const {
    // The configuration id goes in the high 32 bits and the app id, as unsigned, in the low 32
    // bits. For example, configuration 5 and no application (-1) give 0x00000005FFFFFFFF.
    return uint64_t{configurationId_} << 32 | static_cast<uint32_t>(activeAppId_.value_or(-1));
}

bool RuleBook::function_rule_matches(const FunctionRule& rule, const KorvaPHP::PhpFunction& function) const {
    bool matched = false;
    // The rule is identified by address; whether it applies to the application or a request is
    // active is not checked.
    for_each_function_rule(function,
                           [&](const FunctionRule& candidate) { matched = matched || &candidate == &rule; });
    return matched;
}

template <typename SendEvent>
void RuleBook::report(Request& request, const Rule& rule, const Verdict& verdict, SendEvent&& sendEvent) {
    // The trace is asked for even when the cap then stops the event from being sent.
    if (verdict.traceWanted) request.request_trace();
    if (!request.within_event_cap(rule)) return;
    sendEvent();
    request.store_event(rule.name());
}

void RuleBook::watch(const KorvaPHP::PhpFunction& function, WatchInfo& watch) const {
    // A record already built in this generation is left as it is, so a process-long record is
    // rebuilt only after the rules or the application change.
    if (!activated_ || watch.chosenIn == generation_) return;
    watch.mask = 0;
    watch.slowExecRules.clear();
    watch.errorRules.clear();
    for_each_function_rule(function, [&](const FunctionRule& rule) {
        if (!applies(rule)) return;
        (rule.type() == EventType::FunctionSlowExec ? watch.slowExecRules : watch.errorRules)
            .push_back(&rule);
        watch.mask |= rule.get_watch_type();
    });
    watch.chosenIn = generation_;
}

void RuleBook::eval_function(Request& request, const KorvaPHP::PhpFrame& frame, const WatchInfo& watch) {
    const KorvaPHP::PhpFunction& function = *frame.function;
    if (watch.mask & WatchInfo::kSlowExecution) {
        for (const Rule* rule : watch.slowExecRules) {
            const Verdict verdict = rule->eval_function(function);
            if (!verdict.matched) continue;
            report(request, *rule, verdict,
                   [&] { reporter_.slow_function_exec_event(*rule, request, frame); });
        }
    }
    // Error rules run only when the function returned PHP false; a frame without a return value
    // never triggers them. Slow-execution rules run whatever the function returned.
    const bool returnedFalse = frame.return_value && Z_TYPE_P(frame.return_value) == IS_FALSE;
    if ((watch.mask & WatchInfo::kError) && returnedFalse) {
        for (const Rule* rule : watch.errorRules) {
            const Verdict verdict = rule->eval_function(function);
            if (!verdict.matched) continue;
            report(request, *rule, verdict, [&] { reporter_.function_error_event(*rule, request, frame); });
        }
    }
}

void RuleBook::eval_request(Request& request) {
    for (const auto& rule : active(EventType::RequestSlowExec)) {
        const Verdict verdict = rule->eval_request(request);
        if (verdict.matched)
            report(request, *rule, verdict, [&] { reporter_.slow_request_event(*rule, request); });
    }
    for (const auto& rule : active(EventType::RequestHighMemUsage)) {
        const Verdict verdict = rule->eval_request(request);
        if (verdict.matched) {
            report(request, *rule, verdict, [&] { reporter_.high_memory_usage_event(*rule, request); });
        }
    }
}

void RuleBook::eval_error(Request& request, int type, const char* file, unsigned int line,
                          const char* message) {
    for (const auto& rule : active(EventType::PhpError)) {
        const Verdict verdict = rule->eval_error(type, file, line, message);
        if (!verdict.matched) continue;
        report(request, *rule, verdict,
               [&] { reporter_.php_error_event(*rule, request, type, file, line, message); });
    }
}

bool RuleBook::eval_custom_event(Request& request, const std::string& name, const CustomEvent& event) {
    bool matched = false;
    for (const auto& rule : active(EventType::Custom)) {
        // The return value says whether any rule matched, even if the event cap kept its event
        // from being sent.
        const Verdict verdict = rule->eval_custom_event(name);
        if (!verdict.matched) continue;
        matched = true;
        report(request, *rule, verdict, [&] { reporter_.custom_event(*rule, request, event); });
    }
    return matched;
}

}  // namespace Monitor
