// Loading the rule book from the "monitor"/"rules" configuration value inside the real
// extension: what is loaded, what is refused with which message, what stays in force
// when a new value is unusable, and documents that must not hurt a request.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>

#include <re2/re2.h>

#include "monitor_support.h"
#include "test_paths.h"

namespace {

using harness::CgiRequest;
using harness::PhpConfig;
using harness::TempDir;
using harness::monitor::body_of;
using harness::monitor::cache_rules;
using harness::monitor::condition;
using harness::monitor::count_logged;
using harness::monitor::json;
using harness::monitor::logged_messages;
using harness::monitor::rule;
using harness::monitor::write_cache;

// The numeric log levels that count_logged matches against; 3 is the most verbose level.
constexpr int kError = 0, kWarning = 1, kInfo = 2, kDebug = 3;

// Wraps the document's text as a JSON-typed KVariant, the form a well-formed cache value takes.
KVariant json_value(const json& document) {
    return KVariant::createJson(document.dump());
}

// A log line expected at exactly this level, exactly `times` times; the default is once.
struct Expected {
    int level;
    std::string message;
    size_t times = 1;
};

// RE2's own text for a pattern it refuses; it words it differently from release to release.
std::string re2_error(const std::string& pattern) {
    // RE2::Quiet keeps RE2 from logging on its own; error() returns the text the extension is
    // expected to quote after the colon.
    return RE2(pattern, RE2::Quiet).error();
}

struct LoadCase {
    const char* name;
    std::optional<KVariant> value;  // nullopt: the configuration has no such value
    // When true, the line "Loaded monitoring rules with CONF ID 7" must appear exactly once; when
    // false, it must not appear at all.
    bool replaced;                  // the document replaced the rules
    std::vector<Expected> logged;
    // Rules that must be loaded (by "Loaded monitoring rule" lines); every other line
    // of that kind fails the case.
    std::vector<std::string> loaded;
};

void PrintTo(const LoadCase& row, std::ostream* out) {
    *out << row.name;
}

// For example, loaded_line("event 3000", 3000) gives Loaded monitoring rule "event 3000" with ID
// 3000.
std::string loaded_line(const std::string& name, int id) {
    return "Loaded monitoring rule \"" + name + "\" with ID " + std::to_string(id);
}

// A valid rule placed after bad elements, so a row can show that loading goes on past them.
const json kCustom = rule("custom", 1, "A");
// The nested counts expand to 100^4 = 100000000 copies of "a", which RE2 refuses to compile.
const std::string kHugeRepetition = "((((a{100}){100}){100}){100})";

std::vector<LoadCase> load_cases() {
    // Pairs a slow-function rule holding the given pattern with a valid rule "E". When the pattern
    // is refused, only "E" is loaded, and the document still replaces the rules.
    const auto with_regex = [](const std::string& expression) {
        return json_value(
            json::array({rule("function-slow-exec", 3, "R", json::array({condition(1, "warning", 5)}),
                              {{"regex_match", expression}}),
                         rule("function-error", 4, "E", nullptr, {{"regex_match", "fine"}})}));
    };
    const std::string malformedError = "Invalid monitoring rules JSON document";
    const std::string unusable = "The monitor.rules conf value is missing or invalid";
    // In rows where single elements are refused, the rest still loads and replaced is true. In
    // rows where the whole value is unusable, no rule line appears and replaced is false.
    return {
        {"every rule type",
         json_value(json::array(
             {rule("function-slow-exec", 1, "slow function", nullptr, {{"regex_match", "f"}}),
              rule("function-error", 2, "failing function", nullptr, {{"regex_match", "f"}}),
              rule("request-slow-exec", 3, "slow request"), rule("request-high-mem-usage", 4, "memory"),
              rule("php-error", 5, "errors"), rule("custom", 6, "custom")})),
         true,
         {},
         {"slow function", "failing function", "slow request", "memory", "errors", "custom"}},
        {"rule types in any letter case",
         json_value(json::array({rule("CUSTOM", 1, "upper"), rule("Php-Error", 2, "mixed")})),
         true,
         {},
         {"upper", "mixed"}},
        {"duplicate name",
         json_value(json::array({kCustom, rule("php-error", 2, "A"), rule("custom", 3, "B")})),
         true,
         {{kWarning, R"(Duplicate rule "A" with ID 2 ignored; "A" is already used for the rule with ID 1)"}},
         {"A", "B"}},
        {"duplicate id",
         json_value(json::array({kCustom, rule("custom", 1, "B"), rule("custom", 2, "C")})),
         true,
         {{kWarning, R"(Duplicate rule "B" with ID 1 ignored; ID 1 is already used for the rule "A")"}},
         {"A", "C"}},
        {"duplicate name and id: the name is told",
         json_value(json::array({kCustom, kCustom})),
         true,
         {{kWarning, R"(Duplicate rule "A" with ID 1 ignored; "A" is already used for the rule with ID 1)"}},
         {"A"}},
        {"unknown rule type",
         json_value(json::array({rule("sms", 2, "texting"), kCustom})),
         true,
         {{kWarning, R"(Invalid monitoring rule type "sms")"}},
         {"A"}},
        {"job queue rule types are skipped",
         json_value(
             json::array({rule("jq-exec-delay", 2, "late"), rule("JQ-EXEC-FAILURE", 3, "failed"), kCustom})),
         true,
         {},
         {"A"}},
        {"elements that are not rules",
         json_value(json::array({5, "custom", json::array(), kCustom})),
         true,
         {{kWarning, "Invalid monitoring rule; expected a JSON object", 3}},
         {"A"}},
        {"rule_type missing or not a string",
         json_value(
             json::array({json{{"rule_id", 2}, {"rule_name", "typeless"}},
                          json{{"rule_type", 5}, {"rule_id", 3}, {"rule_name", "numbered"}}, kCustom})),
         true,
         {{kWarning, R"(Missing monitoring rule "rule_type" element)"},
          {kWarning, R"(Invalid monitoring rule "rule_type" element; expected a string)"}},
         {"A"}},
        {"rule errors before and after the id is known",
         json_value(json::array({json{{"rule_type", "custom"}, {"rule_name", "no id"}},
                                 rule("custom", 5, "empty", json::array()), kCustom})),
         true,
         {{kWarning, R"(Invalid rule: Missing "rule_id" element)"},
          {kWarning, R"(Invalid rule "empty" with ID 5: Empty "conditions" array)"}},
         {"A"}},
        {"url action without target",
         json_value(
             json::array({rule("custom", 2, "hook", nullptr,
                               {{"actions", json::array({{{"action_id", 1}, {"action_type", "url"}}})}}),
                          kCustom})),
         true,
         {{kWarning, R"(Invalid rule "hook" with ID 2: Missing "action_target" element)"}},
         {"A"}},
        {"regular expression that does not compile",
         with_regex("build_(report"),
         true,
         {{kWarning, "Invalid regular expression for the rule R with ID 3: " + re2_error("build_(report")}},
         {"E"}},
        {"empty regular expression",
         with_regex(""),
         true,
         {{kWarning, R"(Empty "regex_match" value for the rule "R" with ID 3)"}},
         {"E"}},
        {"regular expression beyond the engine's limits",
         with_regex(kHugeRepetition),
         true,
         {{kWarning, "Invalid regular expression for the rule R with ID 3: " + re2_error(kHugeRepetition)}},
         {"E"}},
        {"an array whose every element is skipped",
         json_value(json::array({5, rule("sms", 1, "x")})),
         true,
         {},
         {}},
        {"not an array",
         json_value(json{{"rules", json::array({kCustom})}}),
         false,
         {{kError, "Invalid monitoring rules JSON document; expected a JSON array"}},
         {}},
        // A cache value that is no JSON counts as a damaged cache: cleared, and fetched again.
        {"not JSON",
         KVariant::createJson("[{\"rule_id\": 1,"),
         false,
         {{kWarning, "Clearing the unreadable CONF cache records"}, {kWarning, unusable}},
         {}},
        {"nested beyond any sense",
         KVariant::createJson(std::string(100000, '[') + std::string(100000, ']')),
         false,
         {{kError, malformedError}},
         {}},
        {"a plain string", KVariant(json::array({kCustom}).dump()), false, {{kWarning, unusable}}, {}},
        {"a number", KVariant(int64_t{5}), false, {{kWarning, unusable}}, {}},
        {"missing", std::nullopt, false, {{kWarning, unusable}}, {}},
    };
}

class RuleBookLoading : public ::testing::TestWithParam<LoadCase> {};

TEST_P(RuleBookLoading, LogsWhatItLoadedAndWhatItRefused) {
    TempDir dir;
    PhpConfig config(dir);
    if (GetParam().value) {
        // The cache id 7 is the number that appears in the "Loaded monitoring rules with CONF ID
        // 7" line.
        write_cache(config, 7, *GetParam().value);
    } else {
        // For the "missing" row, the cache holds rules only under another namespace, so the
        // monitor's rules value is absent.
        harness::write_config_cache(config, 7,
                                    json{{"other", {{"rules", {{"json", json::array({kCustom})}}}}}});
    }
    // The request must print "ok" and exit 0 whatever the document holds.
    const auto script = dir.write("index.php", "<?php echo 'ok';").string();
    const auto result = harness::run_cgi(config, CgiRequest(script));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(body_of(result), "ok");

    const std::string log = config.log();
    for (const auto& [level, message, times] : GetParam().logged) {
        EXPECT_EQ(count_logged(log, level, message), times) << "level " << level << ": " << message << "\n"
                                                            << log;
    }
    // Gathers every rule-loaded line, in the order the log holds them.
    std::vector<std::string> loaded;
    for (const auto& message : logged_messages(log)) {
        if (message.rfind("Loaded monitoring rule \"", 0) == 0) loaded.push_back(message);
    }
    // Picks the loaded lines in the row's order of names. Comparing this list with the gathered
    // lines checks both which rules loaded and their order, while the size check catches lines for
    // names the row does not list.
    std::vector<std::string> expected;
    for (const auto& name : GetParam().loaded) {
        for (const auto& message : loaded) {
            if (message.rfind("Loaded monitoring rule \"" + name + "\" with ID ", 0) == 0)
                expected.push_back(message);
        }
    }
    EXPECT_EQ(loaded.size(), GetParam().loaded.size()) << testing::PrintToString(loaded);
    EXPECT_EQ(loaded, expected) << "in document order";
    EXPECT_EQ(count_logged(log, kInfo, "Loaded monitoring rules with CONF ID 7"),
              GetParam().replaced ? 1u : 0u);
}

// gtest test names allow only letters, digits and underscores. For example, "duplicate name and
// id: the name is told" becomes duplicate_name_and_id__the_name_is_told.
INSTANTIATE_TEST_SUITE_P(Documents, RuleBookLoading, ::testing::ValuesIn(load_cases()), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

// Job queue rule types are skipped without a word: no "Invalid" line and no rule-loaded line.
TEST(RuleBookLoading, JobQueueTypesAndKnownTypesAreNeverCalledInvalid) {
    TempDir dir;
    PhpConfig config(dir);
    cache_rules(config,
                json::array({rule("jq-exec-delay", 1, "late"), rule("jq-exec-failure", 2, "failed")}));
    harness::run_cgi(config, CgiRequest(dir.write("index.php", "<?php").string()));
    for (const auto& message : logged_messages(config.log())) {
        EXPECT_EQ(message.find("Invalid"), std::string::npos) << message;
        EXPECT_NE(message.rfind("Loaded monitoring rule \"", 0), 0u)
            << "the daemon evaluates them: " << message;
    }
}

// ---- documents that must not hurt a request ---------------------------------------------

TEST(RuleBookLoading, ABacktrackingPatternAgainstALongIdentDoesNotStall) {
    TempDir dir;
    PhpConfig config(dir);
    // Both patterns take exponential time on a backtracking engine when the text almost matches.
    // Here the names end in "b" or lack a "y", so neither pattern can match.
    cache_rules(config,
                json::array({rule("function-slow-exec", 1, "Backtracking",
                                  json::array({condition(1, "notice")}), {{"regex_match", "(a+)+$"}}),
                             rule("function-error", 2, "Nested", nullptr, {{"regex_match", "(x+x+)+y"}})}));
    // The first function name is 20000 a's followed by b, 20001 bytes in all.
    const std::string longName(20000, 'a');
    const auto script =
        dir.write("index.php", "<?php\nfunction " + longName + "b() { return 1; }\nfunction " +
                                   std::string(20000, 'x') + "() { return 2; }\n" + "echo " + longName +
                                   "b(), " + std::string(20000, 'x') + "();\n");
    const auto result = harness::run_cgi(config, CgiRequest(script.string()));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // "12" shows that both functions ran and returned.
    EXPECT_EQ(body_of(result), "12");
    // The log quotes the first KiB of the name.
    EXPECT_EQ(
        count_logged(config.log(), kDebug,
                     "PHP USER function " + std::string(1024, 'a') + "\u2026 (20001 bytes) is watched for 0"),
        1u)
        << "no pattern matches, and none hangs";
}

TEST(RuleBookLoading, ThousandsOfRulesLoadAndEvaluate) {
    TempDir dir;
    PhpConfig config(dir);
    json rules = json::array();
    // id % 3 decides each rule's type, giving 1000 rules each of custom, slow-function and
    // php-error.
    for (int id = 1; id <= 3000; ++id) {
        const std::string n = std::to_string(id);
        switch (id % 3) {
            case 0:
                rules.push_back(rule("custom", id, "event " + n));
                break;
            case 1:
                // The threshold of 1e9 keeps these conditions from ever being met; only loading
                // and matching are exercised.
                rules.push_back(rule("function-slow-exec", id, "slow " + n,
                                     json::array({condition(1, "warning", 1e9)}),
                                     {{"regex_match", "app_function_" + n}}));
                break;
            default:
                rules.push_back(
                    rule("php-error", id, "error " + n, json::array({condition(1, "warning", 0, 1024)})));
        }
    }
    cache_rules(config, rules);
    // strlen("abc") gives 3. "event 3000" names a custom rule, since 3000 % 3 == 0, so it is
    // accepted. "event 3001" lies beyond the last id, so it is not.
    const auto script = dir.write("index.php", R"(<?php
function app_function_2998() { return strlen("abc"); }
echo app_function_2998(), monitor_custom_event_ex("t", "x", "event 3000") ? " yes" : " no",
     monitor_custom_event_ex("t", "x", "event 3001") ? " yes" : " no";
)");
    const auto result = harness::run_cgi(config, CgiRequest(script.string()));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(body_of(result), "3 yes no");
    const std::string log = config.log();
    // The book must load as a whole: one summary line.
    EXPECT_EQ(count_logged(log, kInfo, "Loaded monitoring rules with CONF ID 1"), 1u);
    EXPECT_EQ(count_logged(log, kDebug, loaded_line("event 3000", 3000)), 1u);
    // Among the unanchored patterns, those that occur within app_function_2998 belong to ids 2,
    // 29, 299 and 2998. Only 2998 % 3 == 1 makes a slow-function rule, so exactly one rule watches
    // the function.
    EXPECT_EQ(count_logged(log, kDebug, "PHP USER function app_function_2998 is watched for 1"), 1u);
}

// Ten thousand function rules of both kinds, each for functions of its own; two of them
// concern functions the script calls, each with two conditions. Every request of a
// process must report exactly those two rules, under their winning condition: the first,
// where every function is matched against the rules, and the later ones of a php-fpm
// worker, which reuse what was decided.
class ManyFunctionRules : public ::testing::TestWithParam<harness::monitor::Sapi> {};

TEST_P(ManyFunctionRules, OnlyTheRulesOfTheCalledFunctionsFireUnderTheirWinningCondition) {
    using harness::monitor::Sapi;
    if (GetParam() == Sapi::Fpm && !harness::FpmPool::available()) GTEST_SKIP() << "php-fpm is not installed";
    // 7777 is odd, so its rule is a slow-function rule; 5000 is even, so its rule is a
    // function-error rule.
    constexpr int kSlowTarget = 7777, kErrorTarget = 5000;
    json rules = json::array();
    // Odd ids make slow-function rules and even ids make function-error rules, 5000 of each. Every
    // pattern is built from its own number.
    for (int id = 1; id <= 10000; ++id) {
        const std::string n = std::to_string(id);
        const bool slow = id % 2 == 1;
        json conditions = json::array({condition(1, "warning", 1e9)});
        std::string expression = "app_function_" + n + "|App\\\\Module" + n + "\\\\[A-Za-z]+::(get|set)\\w*";
        // Both conditions have a threshold of 0, so both are met; the log check below expects the
        // critical one to win.
        if (id == kSlowTarget)
            conditions = json::array({condition(1, "warning", 0), condition(2, "critical", 0)});
        if (id == kErrorTarget) {
            // The error rule watches strpos; the log expected below names condition 2, the
            // warning.
            conditions = json::array({condition(1, "notice"), condition(2, "warning")});
            expression = "strpos";
        }
        rules.push_back(rule(slow ? "function-slow-exec" : "function-error", id,
                             (slow ? "slow " : "error ") + n, conditions, {{"regex_match", expression}}));
    }
    harness::monitor::MonitorSetup setup(rules, GetParam());
    // Verbosity 3 lets debug lines into the log, which the strpos count below depends on.
    setup.config.set("quorix.log_verbosity_level", "3");
    // Prints "n", then "false" from strpos, then "1" from strlen. Rules 7, 77, 777 and 7779 also
    // occur within these function names, but their single condition has a threshold of 1e9, so
    // they stay silent.
    const std::string script = R"(<?php
namespace App { class Module7777Service { static function getName() { return "n"; } } }
namespace {
function app_function_7777() { return App\Module7777Service::getName(); }
echo app_function_7777(), var_export(strpos("abc", "z"), true), app_function_7779_not_a_rule();
function app_function_7779_not_a_rule() { return strlen("x"); }
}
)";
    // Two requests, so that under php-fpm the second reuses what the first decided.
    constexpr size_t kRequests = 2;
    for (size_t i = 0; i < kRequests; ++i) {
        const auto result = setup.run(script);
        EXPECT_EQ(body_of(result), "nfalse1") << result.err;
    }
    std::vector<std::string> slow, failed;
    for (const auto& event : setup.events(Quorix::MessageType::MON_SLOW_FUNCTION_EXEC)) {
        slow.push_back(event.rule_name() + " " + event.function().name());
    }
    for (const auto& event : setup.events(Quorix::MessageType::MON_FUNCTION_ERROR)) {
        failed.push_back(event.rule_name() + " " + event.function().name());
    }
    // One event per request, for each of the two target rules and nothing else.
    EXPECT_EQ(slow, std::vector<std::string>(kRequests, "slow 7777 app_function_7777"));
    EXPECT_EQ(failed, std::vector<std::string>(kRequests, "error 5000 strpos"));
    const std::string log = setup.config.log();
    size_t critical = 0;
    for (const auto& message : logged_messages(log)) {
        // The boolean adds 1 for each line that both starts with the rule's prefix and names the
        // critical threshold.
        critical += message.rfind("[rule 7777 - slow 7777] USER function app_function_7777 execution time ",
                                  0) == 0 &&
                    message.find(" >= critical threshold 0.000 msec") != std::string::npos;
    }
    EXPECT_EQ(critical, kRequests) << "the critical condition wins";
    EXPECT_EQ(
        count_logged(log, kDebug, "[rule 5000 - error 5000, condition 2] INTERNAL function strpos warning"),
        kRequests);
}

INSTANTIATE_TEST_SUITE_P(Sapis, ManyFunctionRules,
                         ::testing::Values(harness::monitor::Sapi::Cgi, harness::monitor::Sapi::Fpm),
                         [](const auto& info) {
                             return info.param == harness::monitor::Sapi::Cgi ? "Cgi" : "Fpm";
                         });

// ---- the sample configuration of the development daemon -----------------------------------

TEST(RuleBookLoading, TheSampleConfigurationLoadsEveryRuleCleanly) {
    // Reads the sample configuration from the source tree, so the test follows any change to that
    // file.
    std::ifstream file(std::string(test_paths::kSourceDir) + "/tools/devd/sample-config.json");
    const json sample = json::parse(file);
    // The rules sit under namespaces, then monitor, then rules, then json.
    const json& rules = sample["namespaces"]["monitor"]["rules"]["json"];
    ASSERT_TRUE(rules.is_array());
    std::set<std::string> types;
    for (const auto& entry : rules)
        types.insert(entry["rule_type"].get<std::string>());
    EXPECT_EQ(types, (std::set<std::string>{"function-slow-exec", "function-error", "request-slow-exec",
                                            "request-high-mem-usage", "php-error", "custom"}))
        << "a rule of every type the extension evaluates";

    TempDir dir;
    PhpConfig config(dir);
    // Cached under the sample's own id.
    cache_rules(config, rules, sample["id"].get<uint32_t>());
    harness::run_cgi(config, CgiRequest(dir.write("index.php", "<?php").string()));
    const std::string log = config.log();
    for (const auto& entry : rules) {
        // Every rule of the sample must be loaded exactly once, under its own name and id.
        EXPECT_EQ(count_logged(log, kDebug, loaded_line(entry["rule_name"], entry["rule_id"])), 1u)
            << entry.dump();
    }
    // No line of the log may call anything invalid.
    for (const auto& message : logged_messages(log))
        EXPECT_EQ(message.find("Invalid"), std::string::npos) << message;
}

}  // namespace
