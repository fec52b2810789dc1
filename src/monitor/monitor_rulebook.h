#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "monitor/monitor_function_matcher.h"
#include "monitor/monitor_reporter.h"
#include "monitor/monitor_rules.h"

namespace KorvaPHP {
class PhpFrame;
class PhpFunction;
}  // namespace KorvaPHP

namespace Monitor {

class Request;
struct WatchInfo;

// The rules of the process, loaded from the "monitor"/"rules" configuration
// value and reloaded when the configuration id changes; per request, the rules
// active for it and their evaluation.
class RuleBook {
  public:
    RuleBook() = default;
    RuleBook(const RuleBook&) = delete;
    RuleBook& operator=(const RuleBook&) = delete;

    bool load_rules() { return load_rules_from_conf(); }
    bool load_rules_from_conf();
    bool load_rules_from_json(const KJson::Document& document);

    bool activate(Request& request);
    void reset();

    bool code_trace() const { return codeTrace_; }
    const std::map<int, std::shared_ptr<Rule>>& rules() const { return rules_; }

    // Whether function rules, or PHP error rules, are active in the request.
    bool has_function_rules() const {
        return !active(EventType::FunctionSlowExec).empty() || !active(EventType::FunctionError).empty();
    }
    bool has_error_rules() const { return !active(EventType::PhpError).empty(); }
    // Whether an active function rule concerns the function.
    bool function_match(const KorvaPHP::PhpFunction& function) const;
    // The same for every book with the same active rules: the configuration and the application.
    uint64_t function_match_version() const;
    // Whether the expression of `rule`, one of the function rules of this book, matches the function.
    bool function_rule_matches(const FunctionRule& rule, const KorvaPHP::PhpFunction& function) const;
    // Brings a watch record up to the active rules, unless it already is: the active
    // function rules that concern the function, and the mask of their watch types.
    void watch(const KorvaPHP::PhpFunction& function, WatchInfo& watch) const;

    void eval_function(Request& request, const KorvaPHP::PhpFrame& frame, const WatchInfo& watch);
    void eval_request(Request& request);
    void eval_error(Request& request, int type, const char* file, unsigned int line, const char* message);
    bool eval_custom_event(Request& request, const std::string& name, const CustomEvent& event);

  private:
    const std::vector<std::shared_ptr<Rule>>& active(EventType type) const;
    // Rebuilds the active rules for requests of application `appId`.
    void choose_active(int32_t appId);
    bool applies(const Rule& rule) const;
    // Compiles the expressions of the function rules into the matcher.
    void index_function_rules();
    // The function rules whose expressions match the function, in rule ID order.
    template <typename Visit>
    void for_each_function_rule(const KorvaPHP::PhpFunction& function, Visit&& visit) const;
    // Asks for the trace when wanted, sends the event, records the rule in the trace.
    template <typename SendEvent>
    void report(Request& request, const Rule& rule, const Verdict& verdict, SendEvent&& sendEvent);

    uint32_t configurationId_ = 0;
    std::map<int, std::shared_ptr<Rule>> rules_;
    // The active rules stay chosen from request to request while the rules and the
    // application stay the same; `activated_` says whether a request is running.
    std::map<EventType, std::vector<std::shared_ptr<Rule>>> active_;
    Reporter reporter_;
    bool codeTrace_ = false;
    bool activated_ = false;
    std::optional<int32_t> activeAppId_;
    // Counts the choices of active rules; watch records remember the one they were brought up to.
    uint64_t generation_ = 1;
    // The function rules by their number in the matcher. The matcher keeps its decisions
    // (a cache), so that each function is matched once per set of rules.
    std::vector<const FunctionRule*> functionRules_;
    mutable FunctionMatcher matcher_;
};

// What all requests of a process share: the rule book and the watch records
// of functions that live for the process.
struct SharedData {
    RuleBook ruleBook;
    std::vector<std::shared_ptr<WatchInfo>> processWatches;
};

}  // namespace Monitor
