// The loader of one monitoring rule object: every key's checks and messages, the
// order in which keys are validated, and the name tables and condition order it uses.

#include "monitor/monitor_rule_loader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "param_names.h"

namespace {

using Monitor::EventAction;
using Monitor::EventActionContentType;
using Monitor::EventActionType;
using Monitor::EventCondition;
using Monitor::EventSeverity;
using Monitor::EventType;
using Monitor::RuleLoader;
using nlohmann::json;

// Writes down, in order, what the loader told the rule.
class RecordingRule : public Monitor::IRuleProxy {
  public:
    // Only this method records into errors and returns false. The rejected rows expect exactly one
    // message, so the loader must stop at its first failure.
    bool set_error(const std::string& message) override {
        errors.push_back(message);
        return false;
    }
    // Every setter records a one-line text of its call and returns true, so calls lists, in order,
    // everything the loader handed to the rule.
    bool set_id(int id) override { return note("id " + std::to_string(id)); }
    bool set_parent_id(int id) override { return note("parent " + std::to_string(id)); }
    bool set_app_id(int id) override { return note("app " + std::to_string(id)); }
    bool set_name(const std::string& name) override { return note("name " + name); }
    bool set_description(const std::string& description) override {
        return note("description " + description);
    }
    // The call is recorded even when the expression is refused. The return of acceptRegex lets a
    // test make the rule refuse the expression without logging any error.
    bool set_regex_match(const std::string& expression) override {
        note("regex " + expression);
        return acceptRegex;
    }
    // The threshold goes through nlohmann's dump, so a double of 0 prints as "0.0", -5 as "-5.0"
    // and 1e300 as "1e+300", as the accepted rows spell out.
    bool add_event_condition(const EventCondition& condition) override {
        return note("condition " + std::to_string(condition.conditionId) + " " +
                    std::string(Monitor::get_event_severity_name(condition.severity)) + " " +
                    json(condition.threshold).dump() + " " + std::to_string(condition.mask));
    }
    // The content type is printed as its integer value. In the accepted rows json is 0,
    // x-www-form-urlencoded is 1 and the default is 2. An unset target prints as empty after
    // "target=".
    bool add_event_action(const EventAction& action) override {
        return note("action " + std::to_string(action.actionId) + " " + std::to_string(action.conditionId) +
                    " " + std::string(Monitor::get_event_action_type_name(action.type)) + " content=" +
                    std::to_string(static_cast<int>(action.contentType)) + " target=" + action.target);
    }

    // The fields are public so that load can set acceptRegex before loading and tests can read
    // calls and errors afterwards.
    bool acceptRegex = true;
    std::vector<std::string> calls;
    std::vector<std::string> errors;

  private:
    // The helper always returns true, so the setters that return it never fail the rule.
    bool note(std::string call) {
        calls.push_back(std::move(call));
        return true;
    }
};

// The result and the recording rule travel together. The loader only holds a reference to the rule
// for the length of the load call.
struct Loaded {
    bool ok;
    RecordingRule rule;
};

// The JSON is dumped to text and parsed again by KJson::Document, so the loader sees exactly what
// a real document would give it. acceptRegex is set before the load so that set_regex_match
// answers as the test wants.
Loaded load(const json& object, bool acceptRegex = true) {
    Loaded loaded{false, {}};
    loaded.rule.acceptRegex = acceptRegex;
    const auto document = KJson::Document::fromJson(object.dump());
    loaded.ok = RuleLoader(loaded.rule).load(document.object());
    return loaded;
}

// A valid rule; each case changes some of its members.
json base_rule() {
    // This is the smallest valid rule. Loading it yields exactly three calls: "id 7", "name R" and
    // the warning condition.
    return json::parse(R"({"rule_id": 7, "rule_name": "R",
                           "conditions": [{"condition_id": 1, "severity": "warning"}]})");
}

// The function returns a changed copy. Each key in changes replaces or adds a top-level member,
// then the dropped keys are erased. Because erasing comes last, a key that is both changed and
// dropped ends up absent. For example, with(rule, json::object(), {"rule_id"}) only removes
// rule_id.
json with(json object, const json& changes, const std::vector<std::string>& dropped = {}) {
    for (const auto& [key, value] : changes.items())
        object[key] = value;
    for (const auto& key : dropped)
        object.erase(key);
    return object;
}

// This helper replaces the base rule's conditions with a one-element array. with_action instead
// adds an actions array and keeps the base condition.
json with_condition(const json& condition) {
    return with(base_rule(), {{"conditions", json::array({condition})}});
}
json with_action(const json& action) {
    return with(base_rule(), {{"actions", json::array({action})}});
}

// ---- rejected rules: one message each, and the rule fails ---------------------------------

struct Rejected {
    // Each row holds the case label, the whole rule object and the single message the loader must
    // report.
    const char* name;
    json rule;
    std::string message;
};

// Failure output shows the row as its label rather than dumping the JSON.
void PrintTo(const Rejected& row, std::ostream* out) {
    *out << paramLabel(row.name);
}

// kCondition matches the base rule's condition. The codetrace action needs no target, while the
// url action carries one because url and email fail without it.
const json kCondition = {{"condition_id", 1}, {"severity", "warning"}};
const json kCodeTrace = {{"action_id", 1}, {"action_type", "codetrace"}};
const json kUrl = {{"action_id", 1}, {"action_type", "url"}, {"action_target", "http://x/"}};

// The numeric rows show how out-of-range values are reported. -3 is reported as -3 and 3000000000,
// which fits in int64 but not int, as itself. A fraction (1.5) or a value beyond int64 (1e30) is
// reported as -1.
std::vector<Rejected> rejected_rules() {
    const json rule = base_rule();
    // This lambda edits kCondition and then makes it the rule's only condition. The action lambda
    // does the same with whichever base action it is given.
    const auto condition = [](const json& changes, const std::vector<std::string>& dropped = {}) {
        return with_condition(with(kCondition, changes, dropped));
    };
    const auto action = [](const json& base, const json& changes,
                           const std::vector<std::string>& dropped = {}) {
        return with_action(with(base, changes, dropped));
    };
    // The last five rows fix the validation order: rule_id before rule_name, rule_name before
    // conditions, conditions before actions. Within an array, only the first bad element is
    // reported.
    return {
        {"rule_id missing", with(rule, json::object(), {"rule_id"}), R"(Missing "rule_id" element)"},
        {"rule_id text", with(rule, {{"rule_id", "7"}}), R"(Invalid "rule_id" value; expected a number)"},
        {"rule_id null", with(rule, {{"rule_id", nullptr}}), R"(Invalid "rule_id" value; expected a number)"},
        {"rule_id bool", with(rule, {{"rule_id", true}}), R"(Invalid "rule_id" value; expected a number)"},
        {"rule_id negative", with(rule, {{"rule_id", -3}}), R"(Invalid "rule_id" value -3)"},
        {"rule_id fraction", with(rule, {{"rule_id", 1.5}}), R"(Invalid "rule_id" value -1)"},
        {"rule_id beyond int64", with(rule, {{"rule_id", 1e30}}), R"(Invalid "rule_id" value -1)"},
        {"rule_id beyond int", with(rule, {{"rule_id", 3000000000LL}}),
         R"(Invalid "rule_id" value 3000000000)"},
        {"rule_parent_id text", with(rule, {{"rule_parent_id", "1"}}),
         R"(Invalid "rule_parent_id" value; expected a number)"},
        {"rule_parent_id below -1", with(rule, {{"rule_parent_id", -2}}),
         R"(Invalid "rule_parent_id" value -2)"},
        {"app_id object", with(rule, {{"app_id", json::object()}}),
         R"(Invalid "app_id" value; expected a number)"},
        {"app_id below -1", with(rule, {{"app_id", -5}}), R"(Invalid "app_id" value -5)"},
        {"rule_name missing", with(rule, json::object(), {"rule_name"}), R"(Missing "rule_name" element)"},
        {"rule_name number", with(rule, {{"rule_name", 5}}),
         R"(Invalid "rule_name" element; expected a string)"},
        {"rule_description number", with(rule, {{"rule_description", 5}}),
         R"(Invalid "rule_description" element; expected a string)"},
        {"regex_match array", with(rule, {{"regex_match", json::array({"a"})}}),
         R"(Invalid "regex_match" value; expected a string)"},
        {"conditions text", with(rule, {{"conditions", "all"}}),
         R"(Invalid "conditions" element; expected an array)"},
        {"conditions object", with(rule, {{"conditions", kCondition}}),
         R"(Invalid "conditions" element; expected an array)"},
        {"conditions empty", with(rule, {{"conditions", json::array()}}), R"(Empty "conditions" array)"},
        {"conditions element number", with(rule, {{"conditions", json::array({kCondition, 5})}}),
         R"(Invalid element in the "conditions" array; expected an object)"},
        {"condition_id missing", condition({}, {"condition_id"}), R"(Missing "condition_id" element)"},
        {"condition_id text", condition({{"condition_id", "1"}}),
         R"(Invalid "condition_id" value; expected a number)"},
        {"condition_id negative", condition({{"condition_id", -1}}), R"(Invalid "condition_id" value -1)"},
        {"condition_id fraction", condition({{"condition_id", 0.25}}), R"(Invalid "condition_id" value -1)"},
        {"severity missing", condition({}, {"severity"}), R"(Missing "severity" element)"},
        {"severity number", condition({{"severity", 1}}), R"(Invalid "severity" value; expected a string)"},
        {"severity unknown", condition({{"severity", "fatal"}}), R"(Invalid "severity" value fatal)"},
        {"severity empty", condition({{"severity", ""}}), R"(Invalid "severity" value )"},
        {"threshold text", condition({{"threshold", "100"}}),
         R"(Invalid "threshold" value; expected a number)"},
        {"mask text", condition({{"mask", "514"}}), R"(Invalid "mask" value; expected a number)"},
        {"mask negative", condition({{"mask", -1}}), R"(Invalid "mask" value -1)"},
        {"actions object", with(rule, {{"actions", kCodeTrace}}),
         R"(Invalid "actions" element; expected an array)"},
        {"actions element text", with(rule, {{"actions", json::array({"codetrace"})}}),
         R"(Invalid element in the "actions" array; expected an object)"},
        {"action_id missing", action(kCodeTrace, {}, {"action_id"}), R"(Missing "action_id" element)"},
        {"action_id text", action(kCodeTrace, {{"action_id", "1"}}),
         R"(Invalid "action_id" value; expected a number)"},
        {"action_id negative", action(kCodeTrace, {{"action_id", -4}}), R"(Invalid "action_id" value -4)"},
        {"action_type missing", action(kCodeTrace, {}, {"action_type"}), R"(Missing "action_type" element)"},
        {"action_type number", action(kCodeTrace, {{"action_type", 2}}),
         R"(Invalid "action_type" value; expected a string)"},
        {"action_type unknown", action(kCodeTrace, {{"action_type", "sms"}}),
         R"(Invalid "action_type" value sms)"},
        {"action_condition_id text", action(kCodeTrace, {{"action_condition_id", "1"}}),
         R"(Invalid "action_condition_id" value; expected a number)"},
        {"url content type number", action(kUrl, {{"action_content_type", 0}}),
         R"(Invalid "action_content_type" value; expected a string)"},
        {"url content type unknown", action(kUrl, {{"action_content_type", "xml"}}),
         R"(Invalid "action_content_type" value xml)"},
        {"url without target", action(kUrl, {}, {"action_target"}), R"(Missing "action_target" element)"},
        {"email without target", action(kUrl, {{"action_type", "email"}}, {"action_target"}),
         R"(Missing "action_target" element)"},
        {"url target number", action(kUrl, {{"action_target", 80}}),
         R"(Invalid "action_target" value; expected a string)"},
        // The first failing key decides, in the order of validation.
        {"rule_id before rule_name", with(rule, {{"rule_id", "x"}}, {"rule_name"}),
         R"(Invalid "rule_id" value; expected a number)"},
        {"rule_name before conditions", with(rule, {{"conditions", 5}}, {"rule_name"}),
         R"(Missing "rule_name" element)"},
        {"conditions before actions", with(rule, {{"conditions", json::array()}, {"actions", 5}}),
         R"(Empty "conditions" array)"},
        {"first bad condition only",
         with(rule, {{"conditions", json::array({with(kCondition, {{"severity", "a"}}),
                                                 with(kCondition, {{"severity", "b"}})})}}),
         R"(Invalid "severity" value a)"},
        {"first bad action only",
         with(rule, {{"actions", json::array({with(kCodeTrace, {{"action_type", "a"}}),
                                              with(kCodeTrace, {{"action_type", "b"}})})}}),
         R"(Invalid "action_type" value a)"},
    };
}

// The fixture has no state of its own; each instance reads its row through GetParam.
class RejectedRule : public ::testing::TestWithParam<Rejected> {};

// A rejected rule must fail with exactly its own message, not merely include it among others.
TEST_P(RejectedRule, FailsWithItsMessageOnly) {
    const auto loaded = load(GetParam().rule);
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ(loaded.rule.errors, std::vector<std::string>{GetParam().message});
}

// Each instance is named after its row label, so a failure points at the case.
INSTANTIATE_TEST_SUITE_P(Keys, RejectedRule, ::testing::ValuesIn(rejected_rules()),
                         [](const auto& info) { return paramLabel(info.param.name); });

// ---- accepted rules: what reaches the rule, in order ------------------------------------

struct Accepted {
    // calls is the exact sequence of recorded setter calls, compared as a whole.
    const char* name;
    json rule;
    std::vector<std::string> calls;
};

void PrintTo(const Accepted& row, std::ostream* out) {
    *out << paramLabel(row.name);
}

// These rows pin down what the loader accepts at the edges and which keys it does not read.
std::vector<Accepted> accepted_rules() {
    const json rule = base_rule();
    // warning1 is what the base condition yields: threshold and mask are both absent and reach the
    // rule as 0.
    const std::string warning1 = "condition 1 warning 0.0 0";
    // A fractional rule_parent_id reads as -1 and is accepted, because -1 is allowed there,
    // whereas the same reading fails rule_id. An integral float such as 12.0 is accepted as 12. A
    // missing action_condition_id reaches the rule as -1, and a given one such as -7 passes
    // unchecked. Only url actions read a content type, and codetrace reads no target.
    return {
        {"minimal", rule, {"id 7", "name R", warning1}},
        {"every key",
         json::parse(R"({"rule_id": 3, "rule_parent_id": 2, "app_id": 4, "rule_name": "N",
                         "rule_description": "D", "regex_match": "f.*",
                         "conditions": [{"condition_id": 2, "severity": "critical", "threshold": 2.5, "mask": 514}],
                         "actions": [{"action_id": 9, "action_type": "codetrace", "action_condition_id": 2}]})"),
         {"id 3", "parent 2", "app 4", "name N", "description D", "regex f.*", "condition 2 critical 2.5 514",
          "action 9 2 codetrace content=2 target="}},
        {"rule_id zero, parent and app -1",
         with(rule, {{"rule_id", 0}, {"rule_parent_id", -1}, {"app_id", -1}}),
         {"id 0", "parent -1", "app -1", "name R", warning1}},
        {"integral float id", with(rule, {{"rule_id", 12.0}}), {"id 12", "name R", warning1}},
        {"fractional parent id reads as -1",
         with(rule, {{"rule_parent_id", 2.5}}),
         {"id 7", "parent -1", "name R", warning1}},
        {"largest int id", with(rule, {{"rule_id", 2147483647}}), {"id 2147483647", "name R", warning1}},
        {"no conditions", with(rule, json::object(), {"conditions"}), {"id 7", "name R"}},
        {"empty actions", with(rule, {{"actions", json::array()}}), {"id 7", "name R", warning1}},
        {"severities in any case",
         with(rule, {{"conditions", json::parse(R"([{"condition_id": 1, "severity": "CRITICAL"},
                                                    {"condition_id": 2, "severity": "Warning"},
                                                    {"condition_id": 3, "severity": "nOtIcE"}])")}}),
         {"id 7", "name R", "condition 1 critical 0.0 0", "condition 2 warning 0.0 0",
          "condition 3 notice 0.0 0"}},
        {"huge and negative thresholds",
         with(rule,
              {{"conditions", json::parse(R"([{"condition_id": 1, "severity": "notice", "threshold": 1e300},
                                                    {"condition_id": 2, "severity": "notice", "threshold": -5}])")}}),
         {"id 7", "name R", "condition 1 notice 1e+300 0", "condition 2 notice -5.0 0"}},
        {"action types in any case",
         with(rule, {{"actions", json::parse(R"([{"action_id": 1, "action_type": "CodeTrace"},
                                                 {"action_id": 2, "action_type": "EMAIL", "action_target": "a@b"}])")}}),
         {"id 7", "name R", warning1,
          "action 1 -1 codetrace content=2 target=", "action 2 -1 email content=2 target=a@b"}},
        {"url content types",
         with(rule, {{"actions", json::array({with(kUrl, {{"action_content_type", "JSON"}}),
                                              with(kUrl, {{"action_id", 2},
                                                          {"action_content_type", "x-www-form-urlencoded"}}),
                                              with(kUrl, {{"action_id", 3}})})}}),
         {"id 7", "name R", warning1, "action 1 -1 url content=0 target=http://x/",
          "action 2 -1 url content=1 target=http://x/", "action 3 -1 url content=2 target=http://x/"}},
        {"content type and target not read for codetrace",
         with_action(with(kCodeTrace, {{"action_content_type", 5}, {"action_target", 5}})),
         {"id 7", "name R", warning1, "action 1 -1 codetrace content=2 target="}},
        {"content type not read for email",
         with_action({{"action_id", 1},
                      {"action_type", "email"},
                      {"action_target", "a@b"},
                      {"action_content_type", "xml"}}),
         {"id 7", "name R", warning1, "action 1 -1 email content=2 target=a@b"}},
        {"action condition id unchecked",
         with_action(with(kCodeTrace, {{"action_condition_id", -7}})),
         {"id 7", "name R", warning1, "action 1 -7 codetrace content=2 target="}},
        {"unknown keys ignored",
         with(rule, {{"rule_type", "custom"}, {"extra", json::array()}}),
         {"id 7", "name R", warning1}},
    };
}

// The fixture has no state of its own; each instance reads its row through GetParam.
class AcceptedRule : public ::testing::TestWithParam<Accepted> {};

// An accepted rule must log no error, and the recorded calls must equal the row's calls in order,
// with nothing extra.
TEST_P(AcceptedRule, HandsEveryValueToTheRule) {
    const auto loaded = load(GetParam().rule);
    EXPECT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.rule.errors, std::vector<std::string>{});
    EXPECT_EQ(loaded.rule.calls, GetParam().calls);
}

// Each instance is named after its row label.
INSTANTIATE_TEST_SUITE_P(Keys, AcceptedRule, ::testing::ValuesIn(accepted_rules()),
                         [](const auto& info) { return paramLabel(info.param.name); });

// Loading stops right after "regex (": no condition is handed over, and errors stays empty because
// the loader adds no message after the rule refuses.
TEST(RuleLoader, ARefusedExpressionFailsTheRuleWithoutAMessageOfItsOwn) {
    // The rule logs why it refused the expression; the loader stops there.
    const auto loaded = load(with(base_rule(), {{"regex_match", "("}}), false);
    EXPECT_FALSE(loaded.ok);
    EXPECT_TRUE(loaded.rule.errors.empty());
    EXPECT_EQ(loaded.rule.calls, (std::vector<std::string>{"id 7", "name R", "regex ("}));
}

// The calls end at "name R" because the conditions value 1 fails before any condition is added.
TEST(RuleLoader, TheIdReachesTheRuleBeforeLaterKeysFail) {
    // So that the rule can name itself in the message of a later key.
    const auto loaded = load(with(base_rule(), {{"conditions", 1}}));
    EXPECT_EQ(loaded.rule.calls, (std::vector<std::string>{"id 7", "name R"}));
}

// ---- names and order ---------------------------------------------------------------------

TEST(RuleNames, EveryNameMapsBothWaysInAnyLetterCase) {
    // Each event type is looked up both as written and in upper case. Mapping the type back must
    // give the lower-case spelling.
    const std::pair<const char*, EventType> types[] = {
        {"function-slow-exec", EventType::FunctionSlowExec},
        {"function-error", EventType::FunctionError},
        {"request-slow-exec", EventType::RequestSlowExec},
        {"request-high-mem-usage", EventType::RequestHighMemUsage},
        {"php-error", EventType::PhpError},
        {"custom", EventType::Custom},
        {"jq-exec-delay", EventType::JqExecDelay},
        {"jq-exec-failure", EventType::JqExecFailure},
    };
    // The upper-case copy goes through unsigned char, because std::toupper needs a non-negative
    // value.
    for (const auto& [name, type] : types) {
        std::string upper = name;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(Monitor::get_event_type(name), type) << name;
        EXPECT_EQ(Monitor::get_event_type(upper), type) << upper;
        EXPECT_EQ(Monitor::get_event_type_name(type), name);
    }
    // Severities and action types are looked up here only in lower case. Their other letter cases
    // are covered by the accepted rows.
    const std::pair<const char*, EventSeverity> severities[] = {{"notice", EventSeverity::Notice},
                                                                {"warning", EventSeverity::Warning},
                                                                {"critical", EventSeverity::Critical}};
    for (const auto& [name, severity] : severities) {
        EXPECT_EQ(Monitor::get_event_severity(name), severity);
        EXPECT_EQ(Monitor::get_event_severity_name(severity), name);
    }
    const std::pair<const char*, EventActionType> actions[] = {{"url", EventActionType::Url},
                                                               {"email", EventActionType::Email},
                                                               {"codetrace", EventActionType::CodeTrace}};
    for (const auto& [name, action] : actions) {
        EXPECT_EQ(Monitor::get_event_action_type(name), action);
        EXPECT_EQ(Monitor::get_event_action_type_name(action), name);
    }
    // Content types are looked up in mixed case and must map back to lower case.
    EXPECT_EQ(Monitor::get_event_action_content_type("Json"), EventActionContentType::Json);
    EXPECT_EQ(Monitor::get_event_action_content_type("X-WWW-Form-Urlencoded"),
              EventActionContentType::FormUrlEncoded);
    EXPECT_EQ(Monitor::get_event_action_content_type_name(EventActionContentType::Json), "json");
    EXPECT_EQ(Monitor::get_event_action_content_type_name(EventActionContentType::FormUrlEncoded),
              "x-www-form-urlencoded");
}

// Lookups match only whole names: a trailing space, a prefix, an extra letter or an underscore in
// place of a dash all give Invalid. An unknown content type gives Other instead. Out-of-range
// values such as 42 or -7 map to an empty name.
TEST(RuleNames, UnknownNamesAndValuesFallBack) {
    for (const char* name : {"", "custom ", "custo", "customs", "function_error", "jq"}) {
        EXPECT_EQ(Monitor::get_event_type(name), EventType::Invalid) << '"' << name << '"';
    }
    EXPECT_EQ(Monitor::get_event_severity("criticall"), EventSeverity::Invalid);
    EXPECT_EQ(Monitor::get_event_severity(""), EventSeverity::Invalid);
    EXPECT_EQ(Monitor::get_event_action_type("urls"), EventActionType::Invalid);
    EXPECT_EQ(Monitor::get_event_action_content_type(""), EventActionContentType::Other);
    EXPECT_EQ(Monitor::get_event_type_name(EventType::Invalid), "");
    EXPECT_EQ(Monitor::get_event_type_name(static_cast<EventType>(42)), "");
    EXPECT_EQ(Monitor::get_event_severity_name(EventSeverity::Invalid), "");
    EXPECT_EQ(Monitor::get_event_severity_name(static_cast<EventSeverity>(-7)), "");
    EXPECT_EQ(Monitor::get_event_action_type_name(EventActionType::Invalid), "");
    EXPECT_EQ(Monitor::get_event_action_content_type_name(EventActionContentType::Other), "");
}

// The conditions are taken by value and sorted in place. Each one is rendered as "severity/id" so
// a single comparison checks the whole order.
std::vector<std::string> order_of(std::vector<Monitor::Condition> conditions) {
    Monitor::sort_conditions(conditions);
    std::vector<std::string> order;
    for (const auto& condition : conditions) {
        order.push_back(std::string(Monitor::get_event_severity_name(condition.severity)) + "/" +
                        std::to_string(condition.conditionId));
    }
    return order;
}

// Conditions are ordered critical, then warning, then notice, with equal severities ordered by
// ascending id. For example, {2 warning, 5 critical, 3 critical} becomes critical/3, critical/5,
// warning/2. An empty list stays empty.
TEST(ConditionOrder, MostSevereFirstThenLowestId) {
    EXPECT_EQ(order_of({{2, EventSeverity::Warning, 0, 0},
                        {5, EventSeverity::Critical, 0, 0},
                        {3, EventSeverity::Critical, 0, 0}}),
              (std::vector<std::string>{"critical/3", "critical/5", "warning/2"}));
    EXPECT_EQ(order_of({{1, EventSeverity::Notice, 0, 0},
                        {9, EventSeverity::Warning, 0, 0},
                        {4, EventSeverity::Notice, 0, 0},
                        {8, EventSeverity::Critical, 0, 0},
                        {0, EventSeverity::Warning, 0, 0}}),
              (std::vector<std::string>{"critical/8", "warning/0", "warning/9", "notice/1", "notice/4"}));
    EXPECT_EQ(order_of({}), std::vector<std::string>{});
}

}  // namespace
