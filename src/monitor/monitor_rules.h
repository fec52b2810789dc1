#pragma once

#include <memory>
#include <string>
#include <vector>

#include "monitor/monitor_rule_loader.h"

namespace KorvaPHP {
class PhpFunction;
}

namespace Monitor {

class Request;
class RuleBook;

// Outcome of checking one rule: whether a condition was satisfied, and whether
// the rule's actions ask for a code trace for that condition.
struct Verdict {
    bool matched = false;
    bool traceWanted = false;
};

// One monitoring rule of the configuration. The loader fills it through the
// IRuleProxy setters; each rule type evaluates what it is about.
class Rule : public IRuleProxy {
  public:
    Rule(RuleBook& ruleBook, EventType type);
    ~Rule() override;

    // The rule of the named type, or null (logged unless the daemon evaluates the type).
    static std::shared_ptr<Rule> create_rule(RuleBook& ruleBook, const std::string& typeName);
    bool load_rule(const KJson::Object& object);

    bool set_error(const std::string& message) override;
    bool set_id(int id) override;
    bool set_parent_id(int id) override;
    bool set_app_id(int id) override;
    bool set_name(const std::string& name) override;
    bool set_description(const std::string& description) override;
    bool set_regex_match(const std::string& expression) override;
    bool add_event_condition(const EventCondition& condition) override;
    bool add_event_action(const EventAction& action) override;

    virtual bool function_match(const KorvaPHP::PhpFunction& function) const;
    virtual int get_watch_type() const { return 0; }
    virtual Verdict eval_function(const KorvaPHP::PhpFunction& function) const;
    virtual Verdict eval_request(const Request& request) const;
    virtual Verdict eval_error(int type, const char* file, unsigned int line, const char* message) const;
    virtual Verdict eval_custom_event(const std::string& name) const;

    EventType type() const { return type_; }
    int id() const { return id_; }
    int app_id() const { return appId_; }
    const std::string& name() const { return name_; }
    bool has_code_trace_action() const { return !actions_.empty(); }
    const std::vector<Condition>& conditions() const { return conditions_; }

  protected:
    // The verdict of the first condition, in winning order, that `satisfied` accepts.
    template <typename Satisfied>
    Verdict first_satisfied(Satisfied&& satisfied) const {
        for (const Condition& condition : conditions_) {
            if (satisfied(condition)) return Verdict{true, wants_trace(condition)};
        }
        return Verdict{};
    }
    bool wants_trace(const Condition& condition) const;
    const RuleBook& ruleBook() const { return ruleBook_; }

  private:
    std::shared_ptr<RuleLoader> loader_;
    RuleBook& ruleBook_;
    EventType type_;
    int id_ = -1;
    int parentId_ = -1;
    std::string name_;
    int appId_ = -1;
    std::vector<Condition> conditions_;
    std::vector<Action> actions_;
};

// Rules about one function, chosen by a regular expression over its ident. The rule
// book matches the expressions of all function rules together (FunctionMatcher).
class FunctionRule : public Rule {
  public:
    using Rule::Rule;
    bool set_regex_match(const std::string& expression) override;
    bool function_match(const KorvaPHP::PhpFunction& function) const override;

    // Empty: the rule has no expression and matches nothing.
    const std::string& expression() const { return expression_; }

  private:
    std::string expression_;
};

class SlowFunctionExecRule : public FunctionRule {
  public:
    explicit SlowFunctionExecRule(RuleBook& ruleBook) : FunctionRule(ruleBook, EventType::FunctionSlowExec) {}
    int get_watch_type() const override { return 1; }
    Verdict eval_function(const KorvaPHP::PhpFunction& function) const override;
};

class FunctionErrorRule : public FunctionRule {
  public:
    explicit FunctionErrorRule(RuleBook& ruleBook) : FunctionRule(ruleBook, EventType::FunctionError) {}
    int get_watch_type() const override { return 2; }
    Verdict eval_function(const KorvaPHP::PhpFunction& function) const override;
};

class SlowRequestRule : public Rule {
  public:
    explicit SlowRequestRule(RuleBook& ruleBook) : Rule(ruleBook, EventType::RequestSlowExec) {}
    Verdict eval_request(const Request& request) const override;
};

class HighMemoryUsageRule : public Rule {
  public:
    explicit HighMemoryUsageRule(RuleBook& ruleBook) : Rule(ruleBook, EventType::RequestHighMemUsage) {}
    Verdict eval_request(const Request& request) const override;
};

class PhpErrorRule : public Rule {
  public:
    explicit PhpErrorRule(RuleBook& ruleBook) : Rule(ruleBook, EventType::PhpError) {}
    Verdict eval_error(int type, const char* file, unsigned int line, const char* message) const override;
};

class CustomEventRule : public Rule {
  public:
    explicit CustomEventRule(RuleBook& ruleBook) : Rule(ruleBook, EventType::Custom) {}
    Verdict eval_custom_event(const std::string& name) const override;
};

}  // namespace Monitor
