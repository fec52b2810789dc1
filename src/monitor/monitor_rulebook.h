#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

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
    // Brings a watch record up to the rules of this request, unless it already is: the
    // active function rules that concern the function, and the mask of their watch types.
    void watch(const KorvaPHP::PhpFunction& function, WatchInfo& watch) const;

    void eval_function(Request& request, const KorvaPHP::PhpFrame& frame, const WatchInfo& watch);
    void eval_request(Request& request);
    void eval_error(Request& request, int type, const char* file, unsigned int line, const char* message);
    bool eval_custom_event(Request& request, const std::string& name, const CustomEvent& event);

private:
    const std::vector<std::shared_ptr<Rule>>& active(EventType type) const;
    // Asks for the trace when wanted, sends the event, records the rule in the trace.
    template <typename SendEvent>
    void report(Request& request, const Rule& rule, const Verdict& verdict, SendEvent&& sendEvent);

    uint32_t configurationId_ = 0;
    std::map<int, std::shared_ptr<Rule>> rules_;
    std::map<EventType, std::vector<std::shared_ptr<Rule>>> active_;
    Reporter reporter_;
    bool codeTrace_ = false;
    // Counts activations; watch records remember the one their rules were chosen in.
    uint64_t activation_ = 0;
};

// What all requests of a process share: the rule book and the watch records
// of functions that live for the process.
struct SharedData {
    RuleBook ruleBook;
    std::vector<std::shared_ptr<WatchInfo>> processWatches;
};

}  // namespace Monitor
