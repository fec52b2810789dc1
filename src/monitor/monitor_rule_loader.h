#pragma once

// The monitoring rule model as the configuration describes it, and the loader
// that validates one rule object of the "monitor"/"rules" document. Plain C++:
// the loader talks to its rule through IRuleProxy only.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/kjson.h"

namespace Monitor {

enum class EventType {
    FunctionSlowExec = 0,
    FunctionError = 1,
    RequestSlowExec = 2,
    RequestHighMemUsage = 3,
    PhpError = 4,
    Custom = 5,
    JqExecDelay = 6,
    JqExecFailure = 7,
    Invalid = 8,
};

enum class EventSeverity { Notice = -1, Warning = 0, Critical = 1, Invalid = 2 };

enum class EventActionType { Url = 0, Email = 1, CodeTrace = 2, Invalid = 3 };

enum class EventActionContentType { Json = 0, FormUrlEncoded = 1, Other = 2 };

// Names are compared without regard to letter case; the reverse mapping gives the
// lower-case name, or an empty text for any other value.
EventType get_event_type(std::string_view name);
EventSeverity get_event_severity(std::string_view name);
EventActionType get_event_action_type(std::string_view name);
EventActionContentType get_event_action_content_type(std::string_view name);
std::string_view get_event_type_name(EventType type);
std::string_view get_event_severity_name(EventSeverity severity);
std::string_view get_event_action_type_name(EventActionType type);
std::string_view get_event_action_content_type_name(EventActionContentType type);

struct EventCondition {
    int conditionId = -1;
    EventSeverity severity = EventSeverity::Invalid;
    double threshold = 0;
    int mask = 0;
};

struct EventAction {
    int actionId = -1;
    int conditionId = -1;  // -1: every condition
    EventActionType type = EventActionType::Invalid;
    EventActionContentType contentType = EventActionContentType::Other;
    std::string target;
};

using Condition = EventCondition;

struct Action {
    int actionId;
    int conditionId;
};

// Most severe first, then the lowest condition id: the order in which conditions win.
void sort_conditions(std::vector<Condition>& conditions);

// What the loader tells the rule it fills. Every setter answers whether it took the value.
class IRuleProxy {
  public:
    virtual ~IRuleProxy() = default;
    virtual bool set_error(const std::string& message) = 0;
    virtual bool set_id(int id) = 0;
    virtual bool set_parent_id(int id) = 0;
    virtual bool set_app_id(int id) = 0;
    virtual bool set_name(const std::string& name) = 0;
    virtual bool set_description(const std::string& description) = 0;
    virtual bool set_regex_match(const std::string& expression) = 0;
    virtual bool add_event_condition(const EventCondition& condition) = 0;
    virtual bool add_event_action(const EventAction& action) = 0;
};

// Validates one rule object key by key; the first failing key fails the rule
// and its message goes to the rule's set_error.
class RuleLoader {
  public:
    explicit RuleLoader(IRuleProxy& rule) : rule_(rule) {}
    bool load(const KJson::Object& object);

  private:
    bool load_conditions(const KJson::Object& object);
    bool load_condition(const KJson::Object& condition);
    bool load_actions(const KJson::Object& object);
    bool load_action(const KJson::Object& action);
    bool fail(const std::string& message) {
        rule_.set_error(message);
        return false;
    }

    IRuleProxy& rule_;
};

}  // namespace Monitor
