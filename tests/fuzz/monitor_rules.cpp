// The monitoring rules document ("monitor"/"rules"): a JSON array of rule objects, each
// validated by the rule loader key by key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "monitor/monitor_rule_loader.h"
#include "support/kjson.h"

namespace {

// Takes what the loader hands over and checks it against the loader's promises.
class CheckedRule : public Monitor::IRuleProxy {
  public:
    // Any reported error marks the rule failed. Returning true accepts the report so loading can
    // go on.
    bool set_error(const std::string& message) override {
        Fuzz::require(!message.empty(), "a failure has a text");
        failed_ = true;
        return true;
    }
    bool set_id(int id) override {
        // A negative id here would break the loader's promise of non-negative rule ids.
        Fuzz::require(id >= 0, "rule ids are not negative");
        return true;
    }
    bool set_parent_id(int id) override {
        // -1 is the lowest parent id the loader may hand over; the same floor holds for
        // application ids below.
        Fuzz::require(id >= -1, "parent ids from -1");
        return true;
    }
    bool set_app_id(int id) override {
        Fuzz::require(id >= -1, "application ids from -1");
        return true;
    }
    bool set_name(const std::string&) override { return true; }
    bool set_description(const std::string&) override { return true; }
    // An empty expression stands for one the rule refuses (it logs why itself).
    bool set_regex_match(const std::string& expression) override {
        // An empty expression sets the refused mark and returns false, the rule's own refusal. A
        // later non-empty call clears the mark again.
        refused_ = expression.empty();
        return !refused_;
    }
    bool add_event_condition(const Monitor::EventCondition& condition) override {
        Fuzz::require(condition.conditionId >= 0 && condition.mask >= 0, "condition ids and masks");
        Fuzz::require(condition.severity != Monitor::EventSeverity::Invalid, "a known severity");
        // Conditions are kept so that sort_conditions can run on exactly what the loader produced.
        conditions_.push_back(condition);
        return true;
    }
    bool add_event_action(const Monitor::EventAction& action) override {
        Fuzz::require(action.actionId >= 0 && action.type != Monitor::EventActionType::Invalid,
                      "a known action");
        Fuzz::require(!Monitor::get_event_action_type_name(action.type).empty(), "action types have names");
        return true;
    }

    bool failed() const { return failed_; }
    bool refused() const { return refused_; }
    // Returns a mutable reference so that sort_conditions can reorder the stored conditions in
    // place.
    std::vector<Monitor::Condition>& conditions() { return conditions_; }

  private:
    bool failed_ = false;
    bool refused_ = false;
    std::vector<Monitor::Condition> conditions_;
};

// Loads one rule object into a fresh checking proxy, then relates the loader's result to what the
// proxy saw.
void loadRule(const KJson::Object& object) {
    CheckedRule rule;
    const bool loaded = Monitor::RuleLoader(rule).load(object);
    // A rule that loaded must not also have reported an error.
    Fuzz::require(!(loaded && rule.failed()), "a loaded rule has no error");
    // A rule that failed to load must have reported an error or had its expression refused.
    // Failing silently breaks this.
    Fuzz::require(loaded || rule.failed() || rule.refused(), "a failed rule says why, or its rule refused");
    Monitor::sort_conditions(rule.conditions());
    // The rule type is looked up by name, as the rule book does.
    const std::string type = object.value("rule_type").to_string();
    // The rule type is looked up apart from the loader, so an unknown or missing name simply maps
    // to Invalid.
    const Monitor::EventType known = Monitor::get_event_type(type);
    // Only a name that maps to a known type has to map back to a non-empty name.
    if (known != Monitor::EventType::Invalid)
        Fuzz::require(!Monitor::get_event_type_name(known).empty(), "rule types have names");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const KJson::Document document = KJson::Document::fromJson(Fuzz::text(data, size));
    // A top-level array loads each object element as its own rule and skips anything else. A
    // single object loads as one rule. Any other document loads nothing.
    if (document.is_array()) {
        document.array().for_each([](const KJson::Value& element) {
            if (element.is_object()) loadRule(element.to_object());
        });
    } else if (document.is_object()) {
        loadRule(document.object());
    }
    return 0;
}
