// Monitoring events as the daemon receives them, under php-cgi and php-fpm: what each
// rule type measures and reports, which condition wins, what precedes the first event
// of a request, and what never leaves the process.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include "devd/devd_config.h"
#include "korvaphp.pb.h"
#include "monitor_support.h"
#include "test_paths.h"

namespace {

using harness::CgiRequest;
using harness::monitor::body_of;
using harness::monitor::condition;
using harness::monitor::Event;
using harness::monitor::json;
using harness::monitor::MonitorSetup;
using harness::monitor::rule;
using harness::monitor::Sapi;
using Quorix::MessageType;

// Builds one line per stack frame as "index function", adding " file:line" only when the frame has
// a file, so an internal frame such as usleep gives "0 usleep" and a user frame gives "1
// Report::build index.php:4"; only the file's last path part is kept, which keeps expectations
// free of temporary directories.
std::string frame_text(const korva::protobuf::KorvaPHP::StackTraceFrame& frame) {
    std::string text = std::to_string(frame.index()) + " " + frame.function();
    if (!frame.file().empty()) {
        text += " " + std::filesystem::path(frame.file()).filename().string() + ":" +
                std::to_string(frame.line());
    }
    return text;
}

// Keeps the order of the event's stack trace, innermost frame first at index 0, so tests can
// compare whole stacks as one vector.
std::vector<std::string> stack_of(const Event& event) {
    std::vector<std::string> frames;
    for (const auto& frame : event.stack_trace())
        frames.push_back(frame_text(frame));
    return frames;
}

// Uses protobuf's short text form, for example "type: TYPE_LONG long_value: 50000", so expected
// values are written as that text rather than built field by field.
std::string value_text(const korva::protobuf::KorvaPHP::ZVal& value) {
    return value.ShortDebugString();
}

// Call arguments arrive as a positional list; every element is checked to carry no key before its
// value is turned into text.
std::vector<std::string> arguments_of(const Event& event) {
    std::vector<std::string> arguments;
    for (const auto& element : event.function().arguments().elements()) {
        EXPECT_FALSE(element.has_key());
        arguments.push_back(value_text(element.value()));
    }
    return arguments;
}

// Lists the rule name of each event in arrival order, which lets a test check both which rules
// fired and in which order.
std::vector<std::string> rule_names(const std::vector<Event>& events) {
    std::vector<std::string> names;
    for (const auto& event : events)
        names.push_back(event.rule_name());
    return names;
}

// Adds seconds and nanoseconds as milliseconds: 0 seconds and 50,123,000 nanoseconds give 50.123.
double milliseconds(const google::protobuf::Duration& duration) {
    return static_cast<double>(duration.seconds()) * 1000 + duration.nanos() / 1e6;
}

// Counts every non-overlapping match of the pattern over the whole log, not per line, so a pattern
// that matches twice on one line counts 2.
size_t log_matches(const std::string& log, const std::string& pattern) {
    const std::regex expression(pattern);
    return static_cast<size_t>(
        std::distance(std::sregex_iterator(log.begin(), log.end(), expression), std::sregex_iterator()));
}

// Reduces a reported path to its file name, as frame_text does, because the scripts run from a
// temporary directory.
std::string file_of(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// Gives the parameterized suites readable names, since gtest needs a name made only of letters,
// digits and underscores.
const char* sapi_name(Sapi sapi) {
    return sapi == Sapi::Cgi ? "cgi_fcgi" : "fpm_fcgi";
}

// ---- every event type, under each SAPI ---------------------------------------------------

class MonitorEvents : public ::testing::TestWithParam<Sapi> {
  protected:
    // The FPM variant is skipped rather than failed where php-fpm cannot be started, so a machine
    // without it still runs the CGI variant.
    void SetUp() override {
        if (GetParam() == Sapi::Fpm && !harness::FpmPool::available())
            GTEST_SKIP() << "php-fpm is not installed";
    }
    // Each test brings its own rules, so the setup is built inside the test body for the SAPI of
    // the current parameter.
    std::unique_ptr<MonitorSetup> setup(const json& rules) const {
        return std::make_unique<MonitorSetup>(rules, GetParam());
    }
};

// Both rules fire at 40 ms: build sleeps 50 ms and the main script 45 ms, while outer matches
// neither regex and never reports.
TEST_P(MonitorEvents, SlowUserAndInternalFunctionsAreReportedWithTheirCallAndStack) {
    const auto setup = this->setup(json::array({
        rule("function-slow-exec", 1, "Slow user", json::array({condition(1, "warning", 40)}),
             {{"regex_match", "Report::build"}}),
        rule("function-slow-exec", 2, "Slow sleep", json::array({condition(1, "warning", 40)}),
             {{"regex_match", "usleep"}}),
    }));
    const auto result = setup->run(R"(<?php
class Report {
    function build($rows, ...$more) {
        usleep(50000);
        return $rows;
    }
}
function outer() { return (new Report)->build(3, "x", [1, 2]); }
echo outer(), "\n";
usleep(45000);
)");
    EXPECT_EQ(body_of(result), "3\n");
    const auto events = setup->events(MessageType::MON_SLOW_FUNCTION_EXEC);
    // Events arrive in the order calls return, so the inner usleep comes before build, and the
    // main script's usleep comes last.
    ASSERT_EQ(events.size(), 3u) << setup->config.log();

    // The usleep inside build, build itself, then the usleep of the main script.
    const Event& innerSleep = events[0];
    EXPECT_EQ(innerSleep.rule_name(), "Slow sleep");
    EXPECT_EQ(innerSleep.event_type(), Event::EVENT_FUNCTION_SLOW_EXEC);
    // No action of the rule asks for a code trace, so the event is marked as carrying none.
    EXPECT_FALSE(innerSleep.code_trace());
    EXPECT_TRUE(innerSleep.has_time());
    EXPECT_EQ(innerSleep.function().name(), "usleep");
    EXPECT_EQ(file_of(innerSleep.function().file()), "index.php");
    // usleep is internal and has no line of its own; the reported line is where build called it.
    EXPECT_EQ(innerSleep.function().line(), 4u) << "the line of the nearest user frame";
    EXPECT_EQ(arguments_of(innerSleep), (std::vector<std::string>{"type: TYPE_LONG long_value: 50000"}));
    EXPECT_EQ(stack_of(innerSleep),
              (std::vector<std::string>{"0 usleep", "1 Report::build index.php:4", "2 outer index.php:8",
                                        "3 {main} index.php:9"}));
    // The reported duration must reach the 40 ms threshold that made the event fire.
    EXPECT_GE(milliseconds(innerSleep.duration()), 40);

    const Event& build = events[1];
    EXPECT_EQ(build.rule_name(), "Slow user");
    EXPECT_EQ(build.function().name(), "Report::build");
    // The line is where build was executing when it returned, its return statement, not where it
    // was called.
    EXPECT_EQ(build.function().line(), 5u);
    // The variadic extras are reported as separate arguments after $rows; an array value is sent
    // as JSON text.
    EXPECT_EQ(arguments_of(build), (std::vector<std::string>{"type: TYPE_LONG long_value: 3",
                                                             "type: TYPE_STRING string_value: \"x\"",
                                                             "type: TYPE_JSON json_value: \"[1,2]\""}));
    EXPECT_EQ(stack_of(build), (std::vector<std::string>{"0 Report::build index.php:5", "1 outer index.php:8",
                                                         "2 {main} index.php:9"}));
    // build's time encloses the 50 ms usleep inside it, so it can be no shorter than the inner
    // event.
    EXPECT_GE(milliseconds(build.duration()), milliseconds(innerSleep.duration()));

    EXPECT_EQ(events[2].function().line(), 10u);
    EXPECT_EQ(stack_of(events[2]), (std::vector<std::string>{"0 usleep", "1 {main} index.php:10"}));
}

// The values passed in the foreach are all falsy but none is false, so give reports only for
// give(false), twice; strpos("abc","a") returns 0 and is not reported, which leaves four events.
TEST_P(MonitorEvents, OnlyAFalseReturnIsAFunctionError) {
    const auto setup = this->setup(json::array({
        rule("function-error", 1, "Failed", json::array({condition(1, "critical")}),
             {{"regex_match", "give|strpos|file_get_contents"}}),
    }));
    const auto result = setup->run(R"(<?php
function give($value) { return $value; }
foreach ([0, null, "", "0", [], 0.0, true] as $value) give($value);
$unused = give(false) ;
give(false);
echo strpos("abc", "a"), "|", var_export(strpos("abc", "z"), true), "|";
echo var_export(@file_get_contents(__DIR__ . "/missing.txt"), true), "\n";
)");
    // The echo shows the return values the events are about: 0 for the found "a", false for "z"
    // and for the missing file.
    EXPECT_EQ(body_of(result), "0|false|false\n");
    const auto events = setup->events(MessageType::MON_FUNCTION_ERROR);
    ASSERT_EQ(events.size(), 4u) << setup->config.log();
    for (const auto& event : events) {
        EXPECT_EQ(event.event_type(), Event::EVENT_FUNCTION_ERROR);
        EXPECT_EQ(event.rule_name(), "Failed");
        // A function-error event carries its call and stack, but none of the data payloads such as
        // a PHP error or memory use.
        EXPECT_EQ(event.data_case(), Event::DATA_NOT_SET);
    }
    EXPECT_EQ(events[0].function().name(), "give");
    EXPECT_EQ(arguments_of(events[0]), (std::vector<std::string>{"type: TYPE_BOOL bool_value: false"}));
    EXPECT_EQ(stack_of(events[0]), (std::vector<std::string>{"0 give index.php:2", "1 {main} index.php:4"}));
    EXPECT_EQ(stack_of(events[1]), (std::vector<std::string>{"0 give index.php:2", "1 {main} index.php:5"}))
        << "a result the caller drops is still seen";
    EXPECT_EQ(events[2].function().name(), "strpos");
    EXPECT_EQ(file_of(events[2].function().file()), "index.php");
    EXPECT_EQ(events[2].function().line(), 6u);
    EXPECT_EQ(arguments_of(events[2]), (std::vector<std::string>{"type: TYPE_STRING string_value: \"abc\"",
                                                                 "type: TYPE_STRING string_value: \"z\""}));
    EXPECT_EQ(stack_of(events[2]), (std::vector<std::string>{"0 strpos", "1 {main} index.php:6"}));
    EXPECT_EQ(events[3].function().name(), "file_get_contents");
    // The @ operator silences file_get_contents' warning, yet its false return is still reported.
    EXPECT_EQ(events[3].function().line(), 7u);
}

// A rule that matches everything must not crowd the request's other messages out: each rule
// sends at most its cap of events per request (100 unless set), the rest are counted in the
// request's RSHUTDOWN_DATA, and the request arrives whole.
TEST_P(MonitorEvents, EachRuleSendsAtMostItsCapPerRequestAndTheRestAreCounted) {
    // The ".*" rule matches every function, so both rules see each of the 20,000 false returns of
    // in_array; deep returns 0, not false, and adds nothing.
    const auto setup = this->setup(json::array({
        rule("function-error", 1, "Anything failed", json::array({condition(1, "notice")}),
             {{"regex_match", ".*"}}),
        rule("function-error", 2, "Lookup failed", json::array({condition(1, "notice")}),
             {{"regex_match", "in_array"}}),
    }));
    // The 30 levels of recursion give each failing in_array call a deep stack, making every event
    // costly to send.
    const auto result = setup->run(R"(<?php
function deep($depth, $calls) {
    if ($depth > 0) return deep($depth - 1, $calls);
    $found = 0;
    for ($i = 0; $i < $calls; $i++) $found += (int) in_array($i, [-1]);
    return $found;
}
echo deep(30, 20000), "\n";
)");
    EXPECT_EQ(body_of(result), "0\n");
    const auto events = setup->events(MessageType::MON_FUNCTION_ERROR);
    std::map<std::string, int> byRule;
    for (const auto& event : events)
        ++byRule[event.rule_name()];
    // Each rule stops at 100 sent events.
    EXPECT_EQ(byRule, (std::map<std::string, int>{{"Anything failed", 100}, {"Lookup failed", 100}}));
    const auto types = setup->last_request_types();
    ASSERT_GE(types.size(), 2u);
    // The capped request still ends normally, with its shutdown data followed by RSHUTDOWN as the
    // last two messages.
    EXPECT_EQ(types[types.size() - 2], "RSHUTDOWN_DATA");
    EXPECT_EQ(types.back(), "RSHUTDOWN");
    const auto shutdown = setup->daemon.of_type(MessageType::RSHUTDOWN_DATA);
    ASSERT_FALSE(shutdown.empty());
    korva::protobuf::KorvaPHP::RShutdownData data;
    ASSERT_TRUE(data.ParseFromString(shutdown.back().payload));
    // Each rule saw 20,000 failures and sent 100, so 2 × 19,900 = 39,800 events are counted as
    // capped.
    EXPECT_EQ(data.events_capped(), 2u * (20000 - 100));
}

// The fourth argument of condition is an error-type mask: 32767 takes every type, 0 none, 2 | 512
// E_WARNING and E_USER_WARNING, 8 | 1024 E_NOTICE and E_USER_NOTICE.
TEST_P(MonitorEvents, PhpErrorsMatchTheMasksOfTheirRules) {
    const auto setup = this->setup(json::array({
        rule("php-error", 1, "All", json::array({condition(1, "warning", 0, 32767)})),
        rule("php-error", 2, "Never", json::array({condition(1, "warning", 0, 0)})),
        rule("php-error", 3, "Warnings", json::array({condition(1, "warning", 0, 2 | 512)})),
        rule("php-error", 4, "Notices", json::array({condition(1, "notice", 0, 8 | 1024)})),
    }));
    const auto result = setup->run(R"(<?php
function g() { trigger_error("user warning", E_USER_WARNING); }
g();
trigger_error("user notice", E_USER_NOTICE);
trigger_error("user deprecated", E_USER_DEPRECATED);
$x = 1;
echo $undefined;
)");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const auto events = setup->events(MessageType::MON_PHP_ERROR);
    // One event per matching rule, in rule order: the user warning matches All and Warnings, the
    // notice All and Notices, the deprecation only All, the undefined variable All and Warnings;
    // Never matches nothing.
    EXPECT_EQ(rule_names(events),
              (std::vector<std::string>{"All", "Warnings", "All", "Notices", "All", "All", "Warnings"}))
        << setup->config.log();
    ASSERT_EQ(events.size(), 7u);

    const Event& userWarning = events[0];
    EXPECT_EQ(userWarning.event_type(), Event::EVENT_PHP_ERROR);
    ASSERT_TRUE(userWarning.has_php_error());
    // 512 is E_USER_WARNING, the type trigger_error was given.
    EXPECT_EQ(userWarning.php_error().type(), 512);
    EXPECT_EQ(userWarning.php_error().type_name(), "USER WARNING");
    EXPECT_EQ(file_of(userWarning.php_error().file()), "index.php");
    EXPECT_EQ(userWarning.php_error().line(), 2u);
    EXPECT_EQ(userWarning.php_error().message(), "user warning");
    // A PHP error event carries the error, not a function call.
    EXPECT_FALSE(userWarning.has_function());
    EXPECT_EQ(stack_of(userWarning),
              (std::vector<std::string>{"0 trigger_error", "1 g index.php:2", "2 {main} index.php:3"}));

    EXPECT_EQ(events[3].php_error().type(), 1024);
    // 1024 is E_USER_NOTICE (events[3], the Notices event) and 16384 is E_USER_DEPRECATED
    // (events[4], only All).
    EXPECT_EQ(events[4].php_error().type(), 16384);

    // events[5] is the All event for the engine's own warning; events[6] is its Warnings
    // duplicate.
    const Event& undefinedVariable = events[5];
    EXPECT_EQ(undefinedVariable.php_error().type(), 2);
    EXPECT_EQ(undefinedVariable.php_error().type_name(), "WARNING");
    EXPECT_EQ(undefinedVariable.php_error().line(), 7u);
    EXPECT_EQ(undefinedVariable.php_error().message(), "Undefined variable $undefined");
    EXPECT_EQ(stack_of(undefinedVariable), (std::vector<std::string>{"0 {main} index.php:7"}))
        << "the current line of the frame the error happened in";
}

// The script peaks above 4 MiB, so only the 2048-byte threshold is crossed; 1e12 and 1e300 are
// never reached.
TEST_P(MonitorEvents, SlowRequestAndHighMemoryAreReportedAtRequestEnd) {
    const auto setup = this->setup(json::array({
        rule("request-high-mem-usage", 1, "Memory", json::array({condition(1, "warning", 2048)})),
        rule("request-high-mem-usage", 2, "Memory beyond reach",
             json::array({condition(1, "warning", 1e12)})),
        rule("request-high-mem-usage", 3, "Memory beyond any number",
             json::array({condition(1, "warning", 1e300)})),
        rule("request-slow-exec", 4, "Slow request", json::array({condition(1, "notice", 0)})),
        rule("request-slow-exec", 5, "Never slow", json::array({condition(1, "notice", 1e9)})),
        {{"rule_type", "request-slow-exec"},
         {"rule_id", 6},
         {"rule_name", "Slow request without conditions"}},
    }));
    // Rule 4's threshold of 0 makes any request slow, 1e9 is never reached, and rule 6, given no
    // conditions, sends nothing.
    setup->run(R"(<?php
$block = str_repeat("x", 4 << 20);
echo strlen($block), "\n";
)");
    const auto slow = setup->events(MessageType::MON_SLOW_REQUEST);
    ASSERT_EQ(rule_names(slow), std::vector<std::string>{"Slow request"}) << setup->config.log();
    EXPECT_EQ(slow[0].event_type(), Event::EVENT_REQUEST_SLOW_EXEC);
    EXPECT_TRUE(slow[0].has_duration());
    EXPECT_GT(milliseconds(slow[0].duration()), 0);
    EXPECT_FALSE(slow[0].has_function());
    // Request-level events are judged at request end, with no function and no stack.
    EXPECT_EQ(slow[0].stack_trace_size(), 0);

    const auto memory = setup->events(MessageType::MON_HIGH_MEMORY_USAGE);
    ASSERT_EQ(rule_names(memory), std::vector<std::string>{"Memory"});
    EXPECT_EQ(memory[0].event_type(), Event::EVENT_REQUEST_HIGH_MEM_USAGE);
    EXPECT_EQ(memory[0].data_case(), Event::kMemoryUsage);
    // The value is the request's peak memory in bytes, which must include the 4 MiB string.
    EXPECT_GE(memory[0].memory_usage(), 4u << 20) << "the peak, in bytes";
    EXPECT_EQ(memory[0].stack_trace_size(), 0);

    // Each event type appears once, slow request before high memory, between the request's
    // announcement with superglobals and its shutdown messages.
    EXPECT_EQ(setup->last_request_types(),
              (std::vector<std::string>{"RINIT", "RINIT_DATA", "MON_SERVER_VARS", "MON_SLOW_REQUEST",
                                        "MON_HIGH_MEMORY_USAGE", "RSHUTDOWN_DATA", "RSHUTDOWN"}));
}

// Rule 1 is named "Custom Event", the name the plain functions report under; rule 2 has a warning
// condition and a codetrace action.
TEST_P(MonitorEvents, CustomEventsUnderEitherNameOfEitherFunction) {
    const auto setup = this->setup(json::array({
        rule("custom", 1, "Custom Event"),
        rule("custom", 2, "Checkout", json::array({condition(1, "warning")}),
             {{"actions", json::array({{{"action_id", 1}, {"action_type", "codetrace"}}})}}),
    }));
    // With code tracing off the Checkout action cannot be carried out, which the log below
    // records.
    setup->config.set("quorix.codetracing.enable", "0");
    const auto result = setup->run(R"(<?php
var_dump(monitor_custom_event("t1", "text 1"));
var_dump(korva_monitor_custom_event("t2", "text 2", null));
var_dump(monitor_custom_event("t3", "text 3", ["a" => 1], 7));
var_dump(monitor_custom_event_ex("t4", "text 4", "Checkout", "data"));
var_dump(korva_monitor_custom_event_ex("t5", "text 5", "Checkout"));
var_dump(monitor_custom_event_ex("t6", "text 6", "checkout"));
var_dump(korva_monitor_custom_event_ex("t7", "text 7", "Nope", null));
)");
    // The last two calls fail: rule names are matched case-sensitively, so "checkout" is not
    // "Checkout", and no rule is named "Nope".
    EXPECT_EQ(body_of(result),
              "bool(true)\nbool(true)\nbool(true)\nbool(true)\nbool(true)\nbool(false)\nbool(false)\n");
    const auto events = setup->events(MessageType::MON_CUSTOM_EVENT);
    ASSERT_EQ(rule_names(events), (std::vector<std::string>{"Custom Event", "Custom Event", "Custom Event",
                                                            "Checkout", "Checkout"}));
    for (const auto& event : events) {
        EXPECT_EQ(event.event_type(), Event::EVENT_CUSTOM);
        EXPECT_FALSE(event.code_trace()) << "code tracing is off";
        EXPECT_EQ(event.stack_trace_size(), 0);
        EXPECT_FALSE(event.has_function());
    }
    const auto& first = events[0].custom_event();
    EXPECT_EQ(first.type(), "t1");
    EXPECT_EQ(first.text(), "text 1");
    // Severity -2 appears when the caller gives none, for both the plain and the _ex functions.
    EXPECT_EQ(first.severity(), -2);
    EXPECT_FALSE(first.has_user_data()) << "omitted user data is not sent";
    // An explicit null for user data is sent as an undefined value with no payload, unlike user
    // data left out.
    ASSERT_TRUE(events[1].custom_event().has_user_data()) << "explicit null is sent";
    EXPECT_EQ(events[1].custom_event().user_data().type(), korva::protobuf::KorvaPHP::ZVal::TYPE_UNDEF);
    EXPECT_EQ(events[1].custom_event().user_data().value_case(),
              korva::protobuf::KorvaPHP::ZVal::VALUE_NOT_SET);
    // Array user data is sent as JSON text.
    EXPECT_EQ(value_text(events[2].custom_event().user_data()),
              "type: TYPE_JSON json_value: \"{\\\"a\\\":1}\"");
    EXPECT_EQ(events[2].custom_event().severity(), 7);
    EXPECT_EQ(events[3].custom_event().type(), "t4");
    EXPECT_EQ(events[3].custom_event().severity(), -2);
    EXPECT_EQ(value_text(events[3].custom_event().user_data()), "type: TYPE_STRING string_value: \"data\"");
    EXPECT_FALSE(events[4].custom_event().has_user_data());

    const std::string log = setup->config.log();
    EXPECT_EQ(log_matches(log, R"(WARN +\S+ No Monitoring Custom Event with the name "checkout")"), 1u);
    EXPECT_EQ(log_matches(log, R"(WARN +\S+ No Monitoring Custom Event with the name "Nope")"), 1u);
    // Each Checkout event asks for its code trace and is refused, so the refusal is logged twice.
    EXPECT_EQ(log_matches(log, R"(DETAIL +\S+ Requesting Code Trace, but Code Trace is disabled)"), 2u)
        << "once per Checkout event";
}

// Every test in MonitorEvents runs once under php-cgi and once under php-fpm.
INSTANTIATE_TEST_SUITE_P(Sapis, MonitorEvents, ::testing::Values(Sapi::Cgi, Sapi::Fpm),
                         [](const auto& info) { return std::string(sapi_name(info.param)); });

// ---- details, under php-cgi ----------------------------------------------------------------

TEST(MonitorEvaluation, TheMostSevereSatisfiedConditionWinsAndOneEventIsSent) {
    // Condition 2 is a warning at 100 ms and condition 1 is critical at 500 ms; the code-trace
    // action is tied to condition 1 only.
    MonitorSetup setup(json::array({
        rule("function-slow-exec", 1, "Tiered",
             json::array({condition(2, "warning", 100), condition(1, "critical", 500)}),
             {{"regex_match", "tiered"},
              {"actions",
               json::array({{{"action_id", 1}, {"action_type", "codetrace"}, {"action_condition_id", 1}}})}}),
    }));
    // 300 ms meets only the warning, 600 ms meets both and reports once as critical, and 20 ms
    // meets neither.
    setup.run(R"(<?php
function tiered($ms) { usleep($ms * 1000); }
tiered(300);
tiered(600);
tiered(20);
)");
    // Two events, not three: the 600 ms call sends one event, not one per satisfied condition.
    ASSERT_EQ(setup.events(MessageType::MON_SLOW_FUNCTION_EXEC).size(), 2u) << setup.config.log();
    const std::string log = setup.config.log();
    const std::string match =
        R"(DEBUG +\S+ \[rule 1 - Tiered\] USER function tiered execution time [0-9.]+ msec >= )";
    EXPECT_EQ(log_matches(log, match + R"(warning threshold 100\.000 msec)"), 1u) << log;
    EXPECT_EQ(log_matches(log, match + R"(critical threshold 500\.000 msec)"), 1u);
    // All three calls are checked, including the 20 ms one that reports nothing.
    EXPECT_EQ(
        log_matches(log, R"(TRACE +\S+ \[rule 1 - Tiered\] checking USER function tiered execution time)"),
        3u);
    // Only the critical condition asks for a trace.
    EXPECT_EQ(log_matches(log, R"(DEBUG +\S+ Code Trace requested; reason "event")"), 1u);
    // Only the critical event of tiered(600) asks for a code trace.
    EXPECT_EQ(setup.daemon.of_type(MessageType::CT_REQUESTED).size(), 1u);
    const auto events = setup.events(MessageType::MON_SLOW_FUNCTION_EXEC);
    EXPECT_FALSE(events[0].code_trace()) << "the warning condition asks for no trace";
    EXPECT_TRUE(events[1].code_trace());
}

// f(1) sleeps 60 ms, calls f(0), which sleeps 120 ms and returns at 180 ms from the outer start,
// then sleeps 60 ms more; both returns exceed the 100 ms threshold.
TEST(MonitorEvaluation, ARecursiveCallIsMeasuredFromTheOuterStartAtBothReturns) {
    MonitorSetup setup(json::array({
        rule("function-slow-exec", 1, "Recursive", json::array({condition(1, "warning", 100)}),
             {{"regex_match", "f"}}),
    }));
    setup.run(R"(<?php
function f($n) {
    usleep(60000);
    if ($n > 0) f($n - 1);
    usleep(60000);
}
f(1);
)");
    const auto events = setup.events(MessageType::MON_SLOW_FUNCTION_EXEC);
    ASSERT_EQ(events.size(), 2u) << setup.config.log();
    // The inner return ends the timing that began with the outer call; the outer return
    // finds nothing running and reads the same value.
    EXPECT_EQ(events[0].duration().SerializeAsString(), events[1].duration().SerializeAsString());
    // The inner call, with argument 0, returns first and reports first.
    EXPECT_EQ(arguments_of(events[0]), std::vector<std::string>{"type: TYPE_LONG long_value: 0"});
    EXPECT_EQ(arguments_of(events[1]), std::vector<std::string>{"type: TYPE_LONG long_value: 1"});
    EXPECT_EQ(stack_of(events[0]),
              (std::vector<std::string>{"0 f index.php:6", "1 f index.php:4", "2 {main} index.php:7"}));
}

// Each rule waits for a threshold of 0, so any watched call that returns is reported.
TEST(MonitorEvaluation, AFunctionWatchedForTheProcessIsCheckedAgainstTheRulesOfEachConfiguration) {
    if (!harness::FpmPool::available()) GTEST_SKIP() << "php-fpm is not installed";
    const auto slow = [](int id, const std::string& name, const std::string& functions) {
        return rule("function-slow-exec", id, name, json::array({condition(1, "warning", 0)}),
                    {{"regex_match", functions}});
    };
    // One php-fpm worker for every request: usleep's watch record, made under the first
    // rules, lives on through the configurations that follow.
    MonitorSetup setup(json::array({slow(1, "First", "usleep")}), Sapi::Fpm);
    // Requests with an id only wait on the configuration and call no watched function; the others
    // call usleep once.
    const std::string script = R"(<?php
if (isset($_GET['id'])) {
    // Waits (a while at most) until the worker has the configuration asked for.
    for ($i = 0; $i < 500 && quorixinfo(QUORIX_INFO_ARRAY | QUORIX_INFO_NO_PING)['config_id'] != $_GET['id']; ++$i)
        time_nanosleep(0, 20000000);
} else {
    usleep(1);
}
)";
    // Sets the daemon's next configuration, then sends a waiting request so that the worker is
    // known to have taken it up before the next measured request.
    const auto reconfigure = [&](uint32_t id, const json& rules) {
        setup.daemon.daemon().setConfig(Devd::configFromJson(harness::monitor::daemon_config(rules, id)));
        setup.run(script, CgiRequest("", "GET", "id=" + std::to_string(id)));
    };
    // Under configuration 1, usleep reports for First.
    setup.run(script);
    // Under configuration 2, Second matches usleep and Unrelated never matches; under
    // configuration 3 no rule matches usleep and nothing is reported.
    reconfigure(2, json::array({slow(2, "Unrelated", "str_repeat"), slow(3, "Second", "usleep")}));
    setup.run(script);
    reconfigure(3, json::array({slow(4, "Elsewhere", "str_repeat")}));
    setup.run(script);
    EXPECT_EQ(rule_names(setup.events(MessageType::MON_SLOW_FUNCTION_EXEC)),
              (std::vector<std::string>{"First", "Second"}))
        << setup.config.log();
}

// The slow rule's 1e9 threshold is never met, so strpos never reports under configuration 1; it
// only makes the worker watch strpos.
TEST(MonitorEvaluation, AFunctionWatchedForSlownessIsCheckedForErrorsOnceARuleAsksForIt) {
    if (!harness::FpmPool::available()) GTEST_SKIP() << "php-fpm is not installed";
    // strpos() lives for the process: its watch record, first made for a slow-function
    // rule, must take up the function-error rule of the next configuration.
    MonitorSetup setup(
        json::array({rule("function-slow-exec", 1, "Slow", json::array({condition(1, "warning", 1e9)}),
                          {{"regex_match", "strpos"}})}),
        Sapi::Fpm);
    // strpos("abc", "z") returns false, which the function-error rule of configuration 2 reports.
    const std::string script = R"(<?php
if (isset($_GET['id'])) {
    for ($i = 0; $i < 500 && quorixinfo(QUORIX_INFO_ARRAY | QUORIX_INFO_NO_PING)['config_id'] != $_GET['id']; ++$i)
        time_nanosleep(0, 20000000);
} else {
    var_dump(strpos("abc", "z"));
}
)";
    // This first request makes the worker's watch record for strpos under the slow rule.
    setup.run(script);
    setup.daemon.daemon().setConfig(Devd::configFromJson(harness::monitor::daemon_config(
        json::array({rule("function-error", 2, "Fails", nullptr, {{"regex_match", "strpos"}})}), 2)));
    // The id request waits until the worker runs configuration 2.
    setup.run(script, CgiRequest("", "GET", "id=2"));
    setup.run(script);
    // Only the request after the switch reports, and only once, under Fails.
    EXPECT_EQ(rule_names(setup.events(MessageType::MON_FUNCTION_ERROR)), std::vector<std::string>{"Fails"})
        << setup.config.log();
}

// Calls are observed only in requests whose rules read them; a worker that served requests
// without such rules observes every call as soon as a rule wants it, cached scripts included.
class ObservedOnDemand : public testing::TestWithParam<bool> {};

// The worker starts with no rules at all; the parameter turns opcache on, so compiled scripts are
// reused across configurations.
TEST_P(ObservedOnDemand, CallsAreObservedFromTheFirstRequestWhoseRulesReadThem) {
    if (!harness::FpmPool::available()) GTEST_SKIP() << "php-fpm is not installed";
    MonitorSetup setup(json::array(), Sapi::Fpm);
    if (GetParam()) setup.config.with_opcache();
    const std::string script = R"(<?php
function helper() { usleep(1); trigger_error("careful", E_USER_WARNING); return 1; }
if (isset($_GET['id'])) {
    for ($i = 0; $i < 500 && quorixinfo(QUORIX_INFO_ARRAY | QUORIX_INFO_NO_PING)['config_id'] != $_GET['id']; ++$i)
        time_nanosleep(0, 20000000);
} else {
    echo helper();
}
)";
    // Like the other reconfigure helpers: switches the daemon's configuration and waits until the
    // worker reports that configuration's id.
    const auto reconfigure = [&](uint32_t id, const json& rules) {
        setup.daemon.daemon().setConfig(Devd::configFromJson(harness::monitor::daemon_config(rules, id)));
        setup.run(script, CgiRequest("", "GET", "id=" + std::to_string(id)));
    };
    // Threshold 0: every returning helper or usleep call reports.
    const json slow = rule("function-slow-exec", 1, "Slow", json::array({condition(1, "warning", 0)}),
                           {{"regex_match", "helper|usleep"}});
    // Mask 512 takes only E_USER_WARNING, the type helper raises.
    const json errors = rule("php-error", 2, "Errors", json::array({condition(1, "warning", 0, 512)}));

    setup.run(script);  // no rule reads a call
    reconfigure(2, json::array({slow}));
    // Under configuration 2 the usleep inside helper reports before helper itself; the user
    // warning has no rule yet.
    setup.run(script);
    reconfigure(3, json::array({errors}));
    // Under configuration 3 only the user warning reports; under configuration 4 there are no
    // rules and nothing reports.
    setup.run(script);
    reconfigure(4, json::array());
    setup.run(script);

    const auto slowEvents = setup.events(MessageType::MON_SLOW_FUNCTION_EXEC);
    ASSERT_EQ(slowEvents.size(), 2u) << setup.config.log();
    EXPECT_EQ(slowEvents[0].function().name(), "usleep");
    EXPECT_EQ(slowEvents[1].function().name(), "helper");
    const auto errorEvents = setup.events(MessageType::MON_PHP_ERROR);
    ASSERT_EQ(errorEvents.size(), 1u) << setup.config.log();
    // The error's stack still names helper and its caller, although calls were not watched for
    // slowness then.
    EXPECT_EQ(stack_of(errorEvents[0]),
              (std::vector<std::string>{"0 trigger_error", "1 helper index.php:2", "2 {main} index.php:7"}));
}

// Each test of ObservedOnDemand runs once with opcache and once without.
INSTANTIATE_TEST_SUITE_P(Opcache, ObservedOnDemand, testing::Bool(),
                         [](const auto& info) { return info.param ? "with_opcache" : "without_opcache"; });

// A rule without app_id or with app_id -1 is active; with app_id 0 or 5 it is loaded but never
// takes an event.
TEST(MonitorEvaluation, RulesOfAnApplicationAreNeverActive) {
    MonitorSetup setup(json::array({
        rule("custom", 1, "any application"),
        rule("custom", 2, "any application, said so", nullptr, {{"app_id", -1}}),
        rule("custom", 3, "application 0", nullptr, {{"app_id", 0}}),
        rule("custom", 4, "application 5", nullptr, {{"app_id", 5}}),
    }));
    const auto result = setup.run(R"(<?php
foreach (["any application", "any application, said so", "application 0", "application 5"] as $name) {
    echo monitor_custom_event_ex("t", "x", $name) ? "yes" : "no", "\n";
}
)");
    // Only the first two names find an active rule.
    EXPECT_EQ(body_of(result), "yes\nyes\nno\nno\n");
    const std::string log = setup.config.log();
    // The application rule is still loaded and logged, though never used.
    EXPECT_EQ(harness::count(log, R"(Loaded monitoring rule "application 5" with ID 4)"), 1u);
    EXPECT_EQ(rule_names(setup.events(MessageType::MON_CUSTOM_EVENT)),
              (std::vector<std::string>{"any application", "any application, said so"}));
}

// The only rule is named "Other", so the default name "Custom Event" finds no rule.
TEST(MonitorEvaluation, WithoutAMatchingRuleTheCustomEventFunctionsSayFalse) {
    MonitorSetup setup(json::array({rule("custom", 1, "Other")}));
    // The three bad calls throw before any lookup, so only the first call logs the missing name.
    const auto result = setup.run(R"(<?php
var_dump(korva_monitor_custom_event("t", "x"));
try { monitor_custom_event("only one"); } catch (ArgumentCountError $e) { echo "count\n"; }
try { monitor_custom_event_ex("a", "b", []); } catch (TypeError $e) { echo "type\n"; }
try { monitor_custom_event("a", "b", null, "high"); } catch (TypeError $e) { echo "type\n"; }
)");
    EXPECT_EQ(body_of(result), "bool(false)\ncount\ntype\ntype\n");
    EXPECT_EQ(
        harness::count(setup.config.log(), R"(No Monitoring Custom Event with the name "Custom Event")"), 1u);
    EXPECT_TRUE(setup.events(MessageType::MON_CUSTOM_EVENT).empty());
    // A failed custom event sends nothing, not even the request's announcement.
    EXPECT_EQ(setup.last_request_types(), (std::vector<std::string>{"RINIT", "RSHUTDOWN"}))
        << "a request without events is not announced";
}

// With monitoring off the request has no instance, logged once for each of the two calls.
TEST(MonitorEvaluation, WithMonitoringOffTheCustomEventFunctionsSayFalse) {
    MonitorSetup setup(json::array({rule("custom", 1, "Custom Event")}));
    setup.config.set("quorix.monitor.enable", "0");
    const auto result = setup.run(R"(<?php
var_dump(monitor_custom_event("t", "x"), monitor_custom_event_ex("t", "x", "Custom Event"));
)");
    EXPECT_EQ(body_of(result), "bool(false)\nbool(false)\n");
    EXPECT_EQ(harness::count(setup.config.log(), "No KorvaPHP request instance"), 2u);
    EXPECT_TRUE(setup.events(MessageType::MON_CUSTOM_EVENT).empty());
}

// ---- what comes with the events ---------------------------------------------------------

TEST(MonitorReporting, TheFirstEventOfARequestIsPrecededByItsAnnouncementAndSuperglobals) {
    // Three events in one request: the announcement and superglobals are sent once, before the
    // first.
    MonitorSetup setup(json::array({rule("custom", 1, "Custom Event")}));
    setup.run(R"(<?php
monitor_custom_event("a", "1");
monitor_custom_event("b", "2");
monitor_custom_event("c", "3");
)");
    EXPECT_EQ(
        setup.last_request_types(),
        (std::vector<std::string>{"RINIT", "RINIT_DATA", "MON_SERVER_VARS", "MON_CUSTOM_EVENT",
                                  "MON_CUSTOM_EVENT", "MON_CUSTOM_EVENT", "RSHUTDOWN_DATA", "RSHUTDOWN"}));
    // A second request is announced again, with its own superglobals.
    setup.run("<?php monitor_custom_event('d', '4');");
    EXPECT_EQ(setup.last_request_types(),
              (std::vector<std::string>{"RINIT", "RINIT_DATA", "MON_SERVER_VARS", "MON_CUSTOM_EVENT",
                                        "RSHUTDOWN_DATA", "RSHUTDOWN"}))
        << "every request is announced anew";
}

// name labels the case, letters is the value given to quorix.monitor.report_super_globals, and
// reported lists the superglobals expected in order.
struct SuperglobalCase {
    const char* name;
    std::optional<std::string> letters;  // nullopt: the default
    std::vector<std::string> reported;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const SuperglobalCase& row, std::ostream* out) {
    *out << row.name;
}

class ReportedSuperglobals : public ::testing::TestWithParam<SuperglobalCase> {};

// The query string holds a plain key, an array key and the integer key 7; the body and a cookie
// fill _POST and _COOKIE.
TEST_P(ReportedSuperglobals, FollowTheLettersOfTheSetting) {
    MonitorSetup setup(json::array({rule("custom", 1, "Custom Event")}));
    if (GetParam().letters) setup.config.set("quorix.monitor.report_super_globals", *GetParam().letters);
    CgiRequest request("", "POST", "a=1&list[]=x&list[]=y&7=seven");
    request.body = "p=3";
    request.env["HTTP_COOKIE"] = "c=2";
    const auto result = setup.run("<?php var_dump(monitor_custom_event('t', 'x'));", request);
    EXPECT_EQ(body_of(result), "bool(true)\n");
    ASSERT_EQ(setup.events(MessageType::MON_CUSTOM_EVENT).size(), 1u) << setup.config.log();

    const auto sent = setup.daemon.of_type(MessageType::MON_SERVER_VARS);
    // When no superglobal is to be reported, the MON_SERVER_VARS message is not sent at all.
    if (GetParam().reported.empty()) {
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(setup.last_request_types(),
                  (std::vector<std::string>{"RINIT", "RINIT_DATA", "MON_CUSTOM_EVENT", "RSHUTDOWN_DATA",
                                            "RSHUTDOWN"}));
        return;
    }
    ASSERT_EQ(sent.size(), 1u);
    korva::protobuf::Monitor::Superglobals superglobals;
    ASSERT_TRUE(superglobals.ParseFromString(sent[0].payload));
    std::vector<std::string> names;
    std::map<std::string, std::map<std::string, std::string>> values;
    for (const auto& variable : superglobals.variables()) {
        names.push_back(variable.name());
        for (const auto& value : variable.values())
            values[variable.name()][value.key()] = value_text(value.value());
    }
    // The order of names follows a fixed order of superglobals, not the order of the letters:
    // "cfepgrs" and "gpx" both give _GET before _POST.
    EXPECT_EQ(names, GetParam().reported);
    // Each superglobal is checked only when it was reported for the current case.
    if (values.count("_GET")) {
        EXPECT_EQ(values["_GET"], (std::map<std::string, std::string>{
                                      {"a", "type: TYPE_STRING string_value: \"1\""},
                                      {"list", "type: TYPE_JSON json_value: \"[\\\"x\\\",\\\"y\\\"]\""}}))
            << "integer keys are left out";
    }
    if (values.count("_POST")) {
        EXPECT_EQ(values["_POST"],
                  (std::map<std::string, std::string>{{"p", "type: TYPE_STRING string_value: \"3\""}}));
    }
    if (values.count("_COOKIE")) {
        EXPECT_EQ(values["_COOKIE"],
                  (std::map<std::string, std::string>{{"c", "type: TYPE_STRING string_value: \"2\""}}));
    }
    if (values.count("_SERVER")) {
        EXPECT_EQ(values["_SERVER"]["REQUEST_METHOD"], "type: TYPE_STRING string_value: \"POST\"");
        // The cookie header is masked as an empty JSON object.
        EXPECT_EQ(values["_SERVER"]["HTTP_COOKIE"], "type: TYPE_JSON json_value: \"{}\"")
            << "the cookie header carries the session cookie: it is masked";
    }
}

// The "empty" and "only unknown letters" cases both report nothing and take the early return of
// the test.
const SuperglobalCase kSuperglobalCases[] = {
    {"default", std::nullopt, {"_SERVER", "_REQUEST", "_COOKIE"}},
    {"gpx", "gpx", {"_GET", "_POST"}},
    {"empty", "", {}},
    {"only unknown letters", "xyz", {}},
    {"all in another order", "cfepgrs", {"_SERVER", "_REQUEST", "_GET", "_POST", "_ENV", "_COOKIE"}},
};

INSTANTIATE_TEST_SUITE_P(Letters, ReportedSuperglobals, ::testing::ValuesIn(kSuperglobalCases),
                         [](const auto& info) {
                             // gtest parameter names allow only letters, digits and underscores:
                             // "only unknown letters" becomes "only_unknown_letters".
                             std::string name = info.param.name;
                             for (char& c : name)
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// login returns false, so it reports under both rules; hash_hmac is watched only for slowness.
TEST(MonitorReporting, SensitiveParametersNeverLeaveInClear) {
    MonitorSetup setup(json::array({
        rule("function-slow-exec", 1, "Slow", json::array({condition(1, "notice", 0)}),
             {{"regex_match", "login|hash_hmac"}}),
        rule("function-error", 2, "Failed", nullptr, {{"regex_match", "login"}}),
    }));
    // Each secret starts with "s3cr3t", so the whole traffic can be searched for that one marker.
    const auto result = setup.run(R"(<?php
function login($user, #[\SensitiveParameter] $password, #[\SensitiveParameter] ...$more) { return false; }
var_dump(login("bob", "s3cr3t-password", "s3cr3t-more", "s3cr3t-most"));
echo strlen(hash_hmac("sha256", "data", "s3cr3t-key")), "\n";
)");
    EXPECT_EQ(body_of(result), "bool(false)\n64\n");
    const auto slow = setup.events(MessageType::MON_SLOW_FUNCTION_EXEC);
    ASSERT_EQ(slow.size(), 2u) << setup.config.log();
    // A masked argument is sent as an empty JSON object, keeping its position in the argument
    // list.
    const std::string masked = "type: TYPE_JSON json_value: \"{}\"";
    // The variadic sensitive parameter masks each extra argument it takes, three masked values in
    // all.
    EXPECT_EQ(arguments_of(slow[0]),
              (std::vector<std::string>{"type: TYPE_STRING string_value: \"bob\"", masked, masked, masked}));
    // hash_hmac's key is PHP's own sensitive parameter and is masked like those of user functions.
    EXPECT_EQ(arguments_of(slow[1]),
              (std::vector<std::string>{"type: TYPE_STRING string_value: \"sha256\"",
                                        "type: TYPE_STRING string_value: \"data\"", masked}));
    ASSERT_EQ(setup.events(MessageType::MON_FUNCTION_ERROR).size(), 1u);
    // Checks every message the daemon got, of any type, for the marker in its raw payload.
    for (const auto& message : setup.daemon.received()) {
        EXPECT_EQ(message.payload.find("s3cr3t"), std::string::npos) << message.json.dump();
    }
}

}  // namespace

// ---- delivery ---------------------------------------------------------------------------------

TEST(MonitorDelivery, ABurstOfEventsInOneRequestArrivesWholeAndNothingCountsAsDropped) {
    // Runs under php-fpm with a single custom rule, whose events here have no cap.
    MonitorSetup setup(json::array({rule("custom", 1, "Custom Event")}), Sapi::Fpm);
    // The script counts accepted events and reads the process's drop counters through quorixinfo
    // after the burst.
    const auto result = setup.run(R"(<?php
$accepted = 0;
for ($i = 0; $i < 20000; $i++) $accepted += monitor_custom_event("burst", "event $i");
$info = quorixinfo(2);
echo $accepted, " ", $info['dropped_messages'], " ", $info['dropped_messages_request'], "\n";
)");
    // All 20,000 calls succeed and both drop counters stay at 0.
    EXPECT_EQ(body_of(result), "20000 0 0\n");
    const auto events = setup.events(MessageType::MON_CUSTOM_EVENT);
    ASSERT_EQ(events.size(), 20000u);
    // Samples indices 0, 4999, 9998, 14997 and 19996 to check that the order sent is kept.
    for (size_t i = 0; i < events.size(); i += 4999)
        EXPECT_EQ(events[i].custom_event().text(), "event " + std::to_string(i)) << "in the order sent";
    // No send failed because the connection could not take more.
    EXPECT_EQ(
        harness::monitor::count_logged(setup.config.log(), 1,
                                       "Failed to send MON_CUSTOM_EVENT : Resource temporarily unavailable"),
        0u);
}
