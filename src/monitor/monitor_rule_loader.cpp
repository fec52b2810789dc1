/*
 * Maps the configuration's event, severity, action and content-type names to their enums and back,
 * orders conditions by severity, and validates one rule object into an IRuleProxy.
 * RuleLoader::load reads the rule's own keys in a fixed order and then hands off to
 * load_conditions and load_actions, which read each array element through load_condition and
 * load_action. Integer keys go through one macro that checks presence, JSON type and range. The
 * first failing key stops loading and reports one message through fail, but conditions and actions
 * already added to the rule before that point stay added.
 */
#include "monitor/monitor_rule_loader.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace Monitor {

namespace {

// Each table pairs a configuration name with its enum value; lookup and name_of walk it linearly,
// since no table has more than eight entries.
template <typename Enum, size_t N>
using NameTable = std::array<std::pair<std::string_view, Enum>, N>;

// Invalid has no entry, so a lookup of any other name yields Invalid and
// get_event_type_name(EventType::Invalid) yields an empty view.
constexpr NameTable<EventType, 8> kEventTypes{{
    {"function-slow-exec", EventType::FunctionSlowExec},
    {"function-error", EventType::FunctionError},
    {"request-slow-exec", EventType::RequestSlowExec},
    {"request-high-mem-usage", EventType::RequestHighMemUsage},
    {"php-error", EventType::PhpError},
    {"custom", EventType::Custom},
    {"jq-exec-delay", EventType::JqExecDelay},
    {"jq-exec-failure", EventType::JqExecFailure},
}};

constexpr NameTable<EventSeverity, 3> kSeverities{{
    {"notice", EventSeverity::Notice},
    {"warning", EventSeverity::Warning},
    {"critical", EventSeverity::Critical},
}};

constexpr NameTable<EventActionType, 3> kActionTypes{{
    {"url", EventActionType::Url},
    {"email", EventActionType::Email},
    {"codetrace", EventActionType::CodeTrace},
}};

// Other has no entry, so it doubles as the "not recognised" result of
// get_event_action_content_type.
constexpr NameTable<EventActionContentType, 2> kContentTypes{{
    {"json", EventActionContentType::Json},
    {"x-www-form-urlencoded", EventActionContentType::FormUrlEncoded},
}};

template <typename Enum, size_t N>
Enum lookup(const NameTable<Enum, N>& table, std::string_view name, Enum otherwise) {
    for (const auto& [text, value] : table) {
        // The sizes are compared first so that strncasecmp over name.size() bytes compares whole
        // names. For example, "Warning" matches "warning", but "warn" does not. An empty name
        // matches nothing.
        if (text.size() == name.size() && strncasecmp(text.data(), name.data(), name.size()) == 0)
            return value;
    }
    return otherwise;
}

template <typename Enum, size_t N>
std::string_view name_of(const NameTable<Enum, N>& table, Enum value) {
    for (const auto& [text, known] : table) {
        if (known == value) return text;
    }
    // An empty view means the value has no name, such as any Invalid or Other value.
    return {};
}

// The rank follows severity, not the enum's numbers: Notice is -1 and Critical is 1, so sorting by
// the raw value would put notices first. Values with no name rank last, at 3.
int severity_rank(EventSeverity severity) {
    switch (severity) {
        case EventSeverity::Critical:
            return 0;
        case EventSeverity::Warning:
            return 1;
        case EventSeverity::Notice:
            return 2;
        default:
            return 3;
    }
}

}  // namespace

EventType get_event_type(std::string_view name) {
    return lookup(kEventTypes, name, EventType::Invalid);
}
EventSeverity get_event_severity(std::string_view name) {
    return lookup(kSeverities, name, EventSeverity::Invalid);
}
EventActionType get_event_action_type(std::string_view name) {
    return lookup(kActionTypes, name, EventActionType::Invalid);
}
EventActionContentType get_event_action_content_type(std::string_view name) {
    return lookup(kContentTypes, name, EventActionContentType::Other);
}
std::string_view get_event_type_name(EventType type) {
    return name_of(kEventTypes, type);
}
std::string_view get_event_severity_name(EventSeverity severity) {
    return name_of(kSeverities, severity);
}
std::string_view get_event_action_type_name(EventActionType type) {
    return name_of(kActionTypes, type);
}
std::string_view get_event_action_content_type_name(EventActionContentType type) {
    return name_of(kContentTypes, type);
}

void sort_conditions(std::vector<Condition>& conditions) {
    // stable_sort keeps conditions with the same rank and id in the order they were added. For
    // example, a warning with id 2, a critical with id 9 and a critical with id 4 sort as critical
    // 4, critical 9, warning 2.
    std::stable_sort(conditions.begin(), conditions.end(), [](const Condition& a, const Condition& b) {
        const int rankA = severity_rank(a.severity), rankB = severity_rank(b.severity);
        return rankA != rankB ? rankA < rankB : a.conditionId < b.conditionId;
    });
}

// ---- reading members ----------------------------------------------------------------

namespace {

// Outcome of reading one member: absent, of the wrong JSON type, or read.
enum class Read { Absent, WrongType, Ok };

// Absent and WrongType leave `value` untouched, so callers can keep a default in it.
Read read_integer(const KJson::Object& object, std::string_view key, int64_t& value) {
    if (!object.contains(key)) return Read::Absent;
    const KJson::Value member = object.value(key);
    if (!member.is_number()) return Read::WrongType;
    value = member.to_int(-1);
    return Read::Ok;
}

// Same contract as read_integer: `value` is only written on Ok.
Read read_text(const KJson::Object& object, std::string_view key, std::string& value) {
    if (!object.contains(key)) return Read::Absent;
    const KJson::Value member = object.value(key);
    if (!member.is_string()) return Read::WrongType;
    value = member.to_string();
    return Read::Ok;
}

std::string missing(std::string_view key) {
    return fmt::format("Missing \"{}\" element", key);
}
std::string not_a_number(std::string_view key) {
    return fmt::format("Invalid \"{}\" value; expected a number", key);
}
// Some members call themselves "element" in their messages, the others "value".
std::string not_a_string(std::string_view key, std::string_view noun) {
    return fmt::format("Invalid \"{}\" {}; expected a string", key, noun);
}
template <typename Value>
std::string invalid(std::string_view key, const Value& value) {
    return fmt::format("Invalid \"{}\" value {}", key, value);
}

}  // namespace

// An integer member at least `minimum`; `required` members must be present.
#define QUORIX_READ_INTEGER(object, key, required, minimum, target)                            \
    do {                                                                                       \
        int64_t number = 0;                                                                    \
        switch (read_integer(object, key, number)) {                                           \
            case Read::Absent:                                                                 \
                if (required) return fail(missing(key));                                       \
                break;                                                                         \
            case Read::WrongType:                                                              \
                return fail(not_a_number(key));                                                \
            case Read::Ok:                                                                     \
                if (number < (minimum) || number > INT_MAX) return fail(invalid(key, number)); \
                target = static_cast<int>(number);                                             \
                break;                                                                         \
        }                                                                                      \
    } while (0)

// Keys are read in this order: rule_id, rule_parent_id, app_id, rule_name, rule_description,
// regex_match, conditions, actions. A failure stops at the first bad key, so setters for earlier
// keys have already been called on the rule.
bool RuleLoader::load(const KJson::Object& object) {
    int id = -1, parentId = -1, appId = -1;
    // rule_id is required and must be in 0..INT_MAX. For example, -5 fails with "Invalid
    // \"rule_id\" value -5".
    QUORIX_READ_INTEGER(object, "rule_id", true, 0, id);
    rule_.set_id(id);
    // The contains check means set_parent_id is called only when the key is present; the macro
    // alone would leave parentId at -1 without calling it. The value -1 is also accepted when
    // given explicitly.
    if (object.contains("rule_parent_id")) {
        QUORIX_READ_INTEGER(object, "rule_parent_id", false, -1, parentId);
        rule_.set_parent_id(parentId);
    }
    // Same pattern as rule_parent_id: set_app_id is called only for a present key, whose value
    // must be at least -1.
    if (object.contains("app_id")) {
        QUORIX_READ_INTEGER(object, "app_id", false, -1, appId);
        rule_.set_app_id(appId);
    }

    std::string text;
    // `text` is reused for rule_name, rule_description and regex_match; each Ok case overwrites it
    // before use.
    switch (read_text(object, "rule_name", text)) {
        case Read::Absent:
            return fail(missing("rule_name"));
        case Read::WrongType:
            return fail(not_a_string("rule_name", "element"));
        case Read::Ok:
            rule_.set_name(text);
            break;
    }
    switch (read_text(object, "rule_description", text)) {
        case Read::Absent:
            break;
        case Read::WrongType:
            return fail(not_a_string("rule_description", "element"));
        case Read::Ok:
            rule_.set_description(text);
            break;
    }
    switch (read_text(object, "regex_match", text)) {
        case Read::Absent:
            break;
        case Read::WrongType:
            return fail(not_a_string("regex_match", "value"));
        case Read::Ok:
            // A rejected expression fails the rule without calling fail here, so any message about
            // it comes only from set_regex_match.
            if (!rule_.set_regex_match(text)) return false;
            break;
    }
    // Actions are read only after every condition is read successfully.
    return load_conditions(object) && load_actions(object);
}

bool RuleLoader::load_conditions(const KJson::Object& object) {
    // An absent conditions key is accepted, but a present one must be a non-empty array of
    // objects.
    if (!object.contains("conditions")) return true;
    const KJson::Value member = object.value("conditions");
    if (!member.is_array()) return fail("Invalid \"conditions\" element; expected an array");
    const KJson::Array conditions = member.to_array();
    if (conditions.is_empty()) return fail("Empty \"conditions\" array");
    for (size_t i = 0; i < conditions.size(); ++i) {
        const KJson::Value element = conditions.at(i);
        if (!element.is_object())
            return fail("Invalid element in the \"conditions\" array; expected an object");
        // A bad element stops the loop; conditions from earlier elements were already given to the
        // rule.
        if (!load_condition(element.to_object())) return false;
    }
    return true;
}

bool RuleLoader::load_condition(const KJson::Object& object) {
    EventCondition condition;
    // condition_id is required and must be in 0..INT_MAX.
    QUORIX_READ_INTEGER(object, "condition_id", true, 0, condition.conditionId);
    std::string severity;
    switch (read_text(object, "severity", severity)) {
        case Read::Absent:
            return fail(missing("severity"));
        case Read::WrongType:
            return fail(not_a_string("severity", "value"));
        case Read::Ok:
            // The name is matched without regard to case. An unknown name maps to Invalid and
            // fails with the text as given, for example "Invalid \"severity\" value urgent".
            condition.severity = get_event_severity(severity);
            if (condition.severity == EventSeverity::Invalid) return fail(invalid("severity", severity));
            break;
    }
    // threshold is optional and stays 0 when absent. Any JSON number is taken as a double, with no
    // range check.
    if (object.contains("threshold")) {
        const KJson::Value threshold = object.value("threshold");
        if (!threshold.is_number()) return fail(not_a_number("threshold"));
        condition.threshold = threshold.to_number(0);
    }
    condition.mask = 0;
    // mask is optional and stays 0 when absent; a present value must be in 0..INT_MAX.
    QUORIX_READ_INTEGER(object, "mask", false, 0, condition.mask);
    rule_.add_event_condition(condition);
    return true;
}

bool RuleLoader::load_actions(const KJson::Object& object) {
    // Unlike conditions, an empty or absent actions array is accepted.
    if (!object.contains("actions")) return true;
    const KJson::Value member = object.value("actions");
    if (!member.is_array()) return fail("Invalid \"actions\" element; expected an array");
    const KJson::Array actions = member.to_array();
    for (size_t i = 0; i < actions.size(); ++i) {
        const KJson::Value element = actions.at(i);
        if (!element.is_object()) return fail("Invalid element in the \"actions\" array; expected an object");
        if (!load_action(element.to_object())) return false;
    }
    return true;
}

bool RuleLoader::load_action(const KJson::Object& object) {
    EventAction action;
    // action_id is required and must be in 0..INT_MAX.
    QUORIX_READ_INTEGER(object, "action_id", true, 0, action.actionId);
    std::string text;
    switch (read_text(object, "action_type", text)) {
        case Read::Absent:
            return fail(missing("action_type"));
        case Read::WrongType:
            return fail(not_a_string("action_type", "value"));
        case Read::Ok:
            action.type = get_event_action_type(text);
            if (action.type == EventActionType::Invalid) return fail(invalid("action_type", text));
            break;
    }
    // With INT_MIN as the minimum, any int-sized value passes. When the key is absent, conditionId
    // keeps its default of -1.
    QUORIX_READ_INTEGER(object, "action_condition_id", false, INT_MIN, action.conditionId);
    // action_content_type is read only for url actions; for other types the key is ignored. When
    // it is absent, contentType stays Other.
    if (action.type == EventActionType::Url) {
        switch (read_text(object, "action_content_type", text)) {
            case Read::Absent:
                break;
            case Read::WrongType:
                return fail(not_a_string("action_content_type", "value"));
            case Read::Ok:
                action.contentType = get_event_action_content_type(text);
                // Other is both the default and the result for an unknown name, so only a name
                // that is present and unknown reaches this failure.
                if (action.contentType == EventActionContentType::Other) {
                    return fail(invalid("action_content_type", text));
                }
                break;
        }
    }
    // codetrace actions need no target; url and email actions must have a string action_target,
    // which is read straight into action.target.
    if (action.type != EventActionType::CodeTrace) {
        switch (read_text(object, "action_target", action.target)) {
            case Read::Absent:
                return fail(missing("action_target"));
            case Read::WrongType:
                return fail(not_a_string("action_target", "value"));
            case Read::Ok:
                break;
        }
    }
    rule_.add_event_action(action);
    return true;
}

#undef QUORIX_READ_INTEGER

}  // namespace Monitor
