// Code traces as the development daemon decodes them, from requests in php-cgi, php-fpm,
// php -S and Apache: who can ask for a trace, what a trace holds, and what happens when
// the script ends early or the buffer fills up.

#include <gtest/gtest.h>

#include <fstream>

#include <map>
#include <regex>
#include <sstream>

#include "config_support.h"
#include "daemon_fixture.h"
#include "devd/devd_trace_decode.h"
#include "monitor_support.h"
#include "sapi_runner.h"

namespace {

using harness::CgiRequest;
using harness::DaemonFixture;
using harness::PhpConfig;
using harness::Sapi;
using harness::TempDir;
using harness::monitor::condition;
using harness::monitor::json;
using harness::monitor::rule;
using Quorix::MessageType;

// A script's trace as lines without times and source locations: "include index.php",
// "  add(1, 2) → 3", ... (calls indented under their callers).
std::vector<std::string> outline(const json& trace) {
    // Renders the trace with the daemon's own renderer, then keeps only the text column of each
    // line.
    std::vector<std::string> lines;
    std::istringstream text(Devd::renderTrace(trace));
    std::string line;
    // The first rendered line is a heading, not a checkpoint, so it is read and dropped.
    std::getline(text, line);  // the heading
    // A line starts with either "+<time> ms" or ten spaces, then two spaces. The captured text
    // stops before an optional trailing "  [...]" source location.
    static const std::regex columns(R"(^(?:\+[0-9.]+ ms| {10})  (.*?)(?:  \[[^\]]*\])?$)");
    while (std::getline(text, line)) {
        std::smatch match;
        // A line that does not fit this layout is kept whole, so nothing disappears from the
        // outline.
        lines.push_back(std::regex_match(line, match, columns) ? match[1].str() : line);
    }
    return lines;
}

bool contains(const std::vector<std::string>& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// Used only to print the whole outline in failure messages.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    return out;
}

// Top-level checkpoint types of a trace, in order.
std::vector<std::string> top_level(const json& trace) {
    // Looks only at the direct entries of "checkpoints", not at their children.
    std::vector<std::string> types;
    for (const auto& node : trace["checkpoints"])
        types.push_back(node["type"]);
    return types;
}

// Every node of the tree of `type`, depth first.
void collect(const json& nodes, const std::string& type, std::vector<json>& out) {
    // Pre-order traversal: a matching node is pushed before any matching node among its children,
    // so results follow the trace's order.
    for (const auto& node : nodes) {
        if (node["type"] == type) out.push_back(node);
        if (node.contains("children")) collect(node["children"], type, out);
    }
}

std::vector<json> nodes_of(const json& trace, const std::string& type) {
    std::vector<json> out;
    collect(trace["checkpoints"], type, out);
    return out;
}

// A daemon, a PHP configuration pointed at it, and requests under one SAPI.
class TraceSetup {
  public:
    // The same namespaces go to the daemon and to a config cache with id 1, so the extension
    // starts with the rules before it talks to the daemon. Request tracing is on by default, and
    // tests may override it after construction.
    explicit TraceSetup(Sapi sapi, const json& rules = json::array(), const json& functions = nullptr)
        : daemon(harness::daemon_config_file(namespaces(rules, functions))), config(dir), sapi_(sapi) {
        daemon.connect(config);
        harness::write_config_cache(config, 1, namespaces(rules, functions));
        config.set("quorix.codetracing.enable_request", "1");
    }

    // Runs `php` as index.php with `query`; the response body.
    std::string run(const std::string& php, const std::string& query = "",
                    const std::string& method = "GET") {
        // Each run overwrites index.php, so one setup can run several scripts in turn.
        const std::string script = dir.write("index.php", php).string();
        std::string body;
        switch (sapi_) {
            case Sapi::Cgi:
                body = harness::monitor::body_of(harness::run_cgi(config, CgiRequest(script, method, query)));
                break;
            case Sapi::Fpm:
                // The FPM pool is created on the first run and kept, so later runs go to the same
                // pool; the frequency tests rely on this.
                if (!pool_) pool_ = std::make_unique<harness::FpmPool>(config, dir, 1);
                body = harness::monitor::body_of(pool_->request(CgiRequest(script, method, query)));
                break;
            case Sapi::BuiltinServer:
                // Only the built-in server passes HEAD on, through "-I"; Apache always gets a GET
                // here.
                if (!http_) http_ = std::make_unique<harness::BuiltinServer>(config, dir.path());
                body = http_
                           ->get("/index.php?" + query, method == "HEAD" ? std::vector<std::string>{"-I"}
                                                                         : std::vector<std::string>{})
                           .body;
                break;
            case Sapi::Apache:
                if (!http_) http_ = std::make_unique<harness::ApacheServer>(config, dir.path(), dir);
                body = http_->get("/index.php?" + query).body;
                break;
            // Nothing is requested under the CLI, so the body stays empty.
            case Sapi::Cli:
                break;
        }
        // requests_ counts the runs so far, so each run waits until the daemon has seen that many
        // RSHUTDOWN messages. That is its own request's shutdown.
        EXPECT_TRUE(daemon.wait_for(MessageType::RSHUTDOWN, ++requests_)) << config.log();
        return body;
    }

    // The decoded traces received so far.
    std::vector<json> traces() const {
        std::vector<json> out;
        // Every CT_ADD_DATA message is returned, even one without a trace or with a decoding
        // error. The expectations flag those cases instead of dropping them.
        for (const auto& message : daemon.of_type(MessageType::CT_ADD_DATA)) {
            EXPECT_TRUE(message.json.contains("trace")) << message.json.dump();
            const json& trace = message.json["trace"];
            EXPECT_FALSE(trace.contains("error")) << trace.dump();
            out.push_back(trace);
        }
        return out;
    }
    json only_trace() const {
        const auto all = traces();
        EXPECT_EQ(all.size(), 1u) << config.log();
        // An empty object lets a caller go on to report its own failed expectations when no trace
        // arrived.
        return all.empty() ? json::object() : all.front();
    }

    DaemonFixture daemon;
    TempDir dir;
    PhpConfig config;

  private:
    // The monitoring rules, and the internal functions to trace when given.
    static json namespaces(const json& rules, const json& functions) {
        json out = harness::monitor::rules_namespace(rules);
        // The codetracing namespace exists only when functions are given, with the list under
        // codetracing.functions.json.
        if (!functions.is_null()) out["codetracing"] = {{"functions", {{"json", functions}}}};
        return out;
    }

    Sapi sapi_;
    std::unique_ptr<harness::FpmPool> pool_;
    std::unique_ptr<harness::HttpServer> http_;
    size_t requests_ = 0;
};

// The expected output "<html>33X" comes from render giving "<html>3", add giving 3 and helper
// giving "X".
const char* const kPage = R"(<?php
class Report {
    function render(array $rows, $format) { return "<" . $format . ">" . count($rows); }
}
function add($a, $b) { return $a + $b; }
header("X-Trace: yes");
include __DIR__ . "/helper.php";
echo (new Report)->render([1, 2, 3], "html"), add(1, 2), helper(), "\n";
)";

// ---- every SAPI ------------------------------------------------------------------------

class TracedPage : public harness::PerSapi {};

TEST_P(TracedPage, DumpDataGivesTheRequestsCallsIncludesOutputAndHeaders) {
    TraceSetup setup(GetParam());
    // A file of declarations only is not run by the engine, so the include has a statement.
    setup.dir.write("helper.php", "<?php function helper() { return strtoupper('x'); }\n$loaded = true;\n");
    // dump_data=1 with the default enable_request=1 asks for a trace. The body must still be the
    // page's normal output.
    EXPECT_EQ(setup.run(kPage, "dump_data=1"), "<html>33X\n");
    const json trace = setup.only_trace();
    EXPECT_EQ(trace["reason"], "REASON_REQUEST");
    EXPECT_FALSE(trace["truncated"]);
    // Tracing starts and ends outside the script, so STARTUP and SHUTDOWN enclose the include of
    // the page and the script's exit.
    EXPECT_EQ(top_level(trace),
              (std::vector<std::string>{"STARTUP", "INCLUDE_CALL", "SCRIPT_EXIT", "SHUTDOWN"}))
        << trace.dump(1);
    const auto lines = outline(trace);
    const std::string page = (setup.dir.path() / "index.php").string();
    EXPECT_TRUE(contains(lines, "include " + page)) << joined(lines);
    EXPECT_TRUE(contains(lines, "  include " + (setup.dir.path() / "helper.php").string())) << joined(lines);
    // Arrays are shown with their keys, and objects as class#number.
    EXPECT_TRUE(contains(lines, "  Report#1->render([0 => 1, 1 => 2, 2 => 3], \"html\") → \"<html>3\""))
        << joined(lines);
    EXPECT_TRUE(contains(lines, "  add(1, 2) → 3")) << joined(lines);
    // strtoupper is an internal function and no function list is configured, so only the user
    // function helper appears.
    EXPECT_TRUE(contains(lines, "  helper() → \"X\""))
        << joined(lines) << "strtoupper is not traced: no filter";
    EXPECT_TRUE(contains(lines, "  header X-Trace: yes")) << joined(lines);
    EXPECT_FALSE(nodes_of(trace, "SAPI_WRITE_START").empty()) << joined(lines);
    const auto startup = nodes_of(trace, "STARTUP");
    ASSERT_EQ(startup.size(), 1u);
    EXPECT_EQ(startup[0]["request"]["method"], "GET");
}

// This helper returns lowercase "x", so the expected body also shows which helper file ran.
TEST_P(TracedPage, NothingIsRecordedWhenNobodyAsks) {
    TraceSetup setup(GetParam());
    setup.dir.write("helper.php", "<?php function helper() { return 'x'; }\n");
    EXPECT_EQ(setup.run(kPage, "dump_data=0"), "<html>33x\n");
    EXPECT_TRUE(setup.daemon.of_type(MessageType::CT_REQUESTED).empty());
    EXPECT_TRUE(setup.traces().empty());
    const std::string log = setup.config.log();
    // The log must say exactly once that tracing is inactive, and no trace buffer must be
    // allocated.
    EXPECT_EQ(harness::monitor::count_logged(log, 3, "Code Tracing is not active for this request"), 1u)
        << log;
    EXPECT_EQ(log.find("Allocated Code Trace buffer"), std::string::npos) << "no buffer in an idle request";
}

// The CLI is left out because it makes no request for run() to wait on.
INSTANTIATE_TEST_SUITE_P(Sapis, TracedPage,
                         testing::Values(Sapi::Cgi, Sapi::Fpm, Sapi::BuiltinServer, Sapi::Apache),
                         harness::SapiTestName());

// ---- who asks --------------------------------------------------------------------------

struct DumpDataCase {
    std::string name;
    std::string query;
    std::string enableRequest;
    bool traced;
};

class DumpData : public testing::TestWithParam<DumpDataCase> {};

// Of the values tried, only "1" and "2" ask for a trace, and only while enable_request is 1. "3",
// "true" and a disabled setting give neither a request nor a trace.
TEST_P(DumpData, OnlyOneOrTwoWithTheSettingOnAskForATrace) {
    const DumpDataCase& c = GetParam();
    TraceSetup setup(Sapi::Cgi);
    setup.config.set("quorix.codetracing.enable_request", c.enableRequest);
    setup.run("<?php echo 'ok';", c.query);
    EXPECT_EQ(setup.daemon.of_type(MessageType::CT_REQUESTED).size(), c.traced ? 1u : 0u)
        << setup.config.log();
    EXPECT_EQ(setup.traces().size(), c.traced ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, DumpData,
                         testing::Values(DumpDataCase{"one", "dump_data=1", "1", true},
                                         DumpDataCase{"two", "dump_data=2", "1", true},
                                         DumpDataCase{"three", "dump_data=3", "1", false},
                                         DumpDataCase{"true", "dump_data=true", "1", false},
                                         DumpDataCase{"setting_off", "dump_data=1", "0", false}),
                         [](const auto& info) { return info.param.name; });

// The rule's action asks for a code trace. The script raises the event twice: once inside pay()
// and once at top level.
TEST(CodeTraceRequests, ARuleWithACodeTraceActionAsksOnceAndNamesItselfInTheTrace) {
    const json rules =
        json::array({rule("custom", 1, "Checkout", json::array({condition(1, "warning")}),
                          {{"actions", json::array({{{"action_id", 1}, {"action_type", "codetrace"}}})}})});
    TraceSetup setup(Sapi::Cgi, rules);
    setup.run(R"(<?php
function pay() { return monitor_custom_event_ex("t", "first", "Checkout"); }
pay();
monitor_custom_event_ex("t", "second", "Checkout");
)");
    // Both events carry the code-trace flag, but only the first sends a request. The one trace
    // numbers the events 1 and 2.
    EXPECT_EQ(setup.daemon.of_type(MessageType::CT_REQUESTED).size(), 1u) << "only the first request is sent";
    for (const auto& message : setup.daemon.of_type(MessageType::MON_CUSTOM_EVENT))
        EXPECT_TRUE(harness::monitor::parse_event(message).code_trace());
    const json trace = setup.only_trace();
    EXPECT_EQ(trace["reason"], "REASON_EVENT");
    const auto events = nodes_of(trace, "USER_EVENT");
    ASSERT_EQ(events.size(), 2u) << trace.dump(1);
    EXPECT_EQ(events[0]["name"], "Checkout");
    EXPECT_EQ(events[0]["sequence"], 1);
    EXPECT_EQ(events[1]["sequence"], 2);
    // monitor_custom_event_ex returned true inside pay(), and the trace records that return value.
    EXPECT_TRUE(contains(outline(trace), "  pay() → true")) << joined(outline(trace));
}

// The script never raises the rule's event, so tracing is active and records, but nothing is ever
// sent.
TEST(CodeTraceRequests, ARuleThatDoesNotFireRecordsButSendsNothing) {
    const json rules =
        json::array({rule("custom", 1, "Checkout", json::array({condition(1, "warning")}),
                          {{"actions", json::array({{{"action_id", 1}, {"action_type", "codetrace"}}})}})});
    TraceSetup setup(Sapi::Cgi, rules);
    setup.run("<?php function f() { return 1; } f();");
    EXPECT_TRUE(setup.daemon.of_type(MessageType::CT_REQUESTED).empty());
    EXPECT_TRUE(setup.traces().empty());
    EXPECT_EQ(
        harness::monitor::count_logged(setup.config.log(), 3, "Code Tracing is active for this request"), 1u);
}

// The second request runs within the same interval as the first, so only the first trace is
// requested, sent and logged.
TEST(CodeTraceRequests, OneWorkerReportsAtMostOneTracePerFrequencyInterval) {
    if (!harness::FpmPool::available()) GTEST_SKIP() << "php-fpm is not installed";
    TraceSetup setup(Sapi::Fpm);
    // An interval longer than the machine has been up: a process that never traced must not
    // count as having traced at boot.
    std::ifstream uptime("/proc/uptime");
    double seconds = 0;
    uptime >> seconds;
    // Example: with an uptime of 5000 s the interval is 8600 s. A worker that never traced must
    // not count as having traced at boot, and the interval is longer than the uptime, so only the
    // first request gets a trace.
    setup.config.set("quorix.codetracing.max_freq", std::to_string(static_cast<long>(seconds) + 3600));
    setup.run("<?php echo 1;", "dump_data=1");
    setup.run("<?php echo 2;", "dump_data=1");
    EXPECT_EQ(setup.daemon.of_type(MessageType::CT_REQUESTED).size(), 1u);
    EXPECT_EQ(setup.traces().size(), 1u);
    EXPECT_EQ(harness::monitor::count_logged(setup.config.log(), 3, "Code Trace sent"), 1u);
}

TEST(CodeTraceRequests, WithoutAFrequencyLimitEveryRequestIsReported) {
    if (!harness::FpmPool::available()) GTEST_SKIP() << "php-fpm is not installed";
    TraceSetup setup(Sapi::Fpm);
    // With max_freq 0 there is no limit, so both requests give a trace.
    setup.config.set("quorix.codetracing.max_freq", "0");
    setup.run("<?php echo 1;", "dump_data=1");
    setup.run("<?php echo 2;", "dump_data=1");
    EXPECT_EQ(setup.traces().size(), 2u);
}

struct EventFunctionCase {
    std::string name;
    std::string query;
    std::string enable;
    std::string expected;
    size_t traces;
};

class UserEventFunction : public testing::TestWithParam<EventFunctionCase> {};

// korva_codetracing_event returns the event's sequence number in a traced request, NULL in an
// untraced one, and 0 when codetracing.enable is off.
TEST_P(UserEventFunction, NumbersTheEventsOfATracedRequestOnly) {
    const auto& c = GetParam();
    TraceSetup setup(Sapi::Cgi);
    setup.config.set("quorix.codetracing.enable", c.enable);
    EXPECT_EQ(setup.run(R"(<?php
$name = "step-" . (1 + 1);
var_dump(korva_codetracing_event("step-1"), korva_codetracing_event($name));
)",
                        c.query),
              c.expected);
    const auto traces = setup.traces();
    ASSERT_EQ(traces.size(), c.traces);
    // The cases without a trace stop after checking the count; only the traced case inspects the
    // events.
    if (c.traces == 0) return;
    const auto events = nodes_of(traces[0], "USER_EVENT");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["name"], "step-2") << "a name built at run time stays readable";
}

INSTANTIATE_TEST_SUITE_P(
    Table, UserEventFunction,
    testing::Values(EventFunctionCase{"traced", "dump_data=1", "1", "int(1)\nint(2)\n", 1},
                    EventFunctionCase{"untraced", "", "1", "NULL\nNULL\n", 0},
                    EventFunctionCase{"disabled", "dump_data=1", "0", "int(0)\nint(0)\n", 0}),
    [](const auto& info) { return info.param.name; });

// ---- what a trace holds when the script ends early ----------------------------------------

TEST(CodeTraceContent, ExitInsideAFunctionEndsEveryCallAndTheScriptOnce) {
    // exit(3) inside leave(), called from outer(), must still close both calls with
    // FUNCTION_RETURN. It must also give exactly one SCRIPT_EXIT.
    TraceSetup setup(Sapi::Cgi);
    EXPECT_EQ(
        setup.run("<?php function leave() { echo 'bye'; exit(3); } function outer() { leave(); } outer();",
                  "dump_data=1"),
        "bye");
    const json trace = setup.only_trace();
    EXPECT_EQ(nodes_of(trace, "SCRIPT_EXIT").size(), 1u) << trace.dump(1);
    EXPECT_EQ(top_level(trace).back(), "SHUTDOWN");
    for (const auto& call : nodes_of(trace, "FUNCTION_CALL")) {
        EXPECT_FALSE(call.value("unclosed", false)) << call.dump();
        EXPECT_EQ(call["end"], "FUNCTION_RETURN");
    }
    // Four spaces put leave() under outer(), and "-" shows that leave() returned no value.
    EXPECT_TRUE(contains(outline(trace), "    leave() → -")) << joined(outline(trace));
}

// The thrown exception ends fail() as the call's result. The uncaught exception then adds one
// SCRIPT_ERROR before the single SCRIPT_EXIT.
TEST(CodeTraceContent, AnUncaughtExceptionClosesItsCallsWithTheException) {
    TraceSetup setup(Sapi::Cgi);
    setup.run(R"(<?php
function fail($why) { throw new RuntimeException($why); }
fail("no");
)",
              "dump_data=1");
    const json trace = setup.only_trace();
    const auto lines = outline(trace);
    EXPECT_TRUE(contains(lines, "  fail(\"no\") threw RuntimeException#1")) << joined(lines);
    EXPECT_EQ(nodes_of(trace, "SCRIPT_EXIT").size(), 1u);
    EXPECT_EQ(nodes_of(trace, "SCRIPT_ERROR").size(), 1u) << "the fatal error of the uncaught exception";
}

// The marked parameter appears as a QuorixSensitiveValue object. The password text must not appear
// anywhere in the trace, though the return value 7 is still its length.
TEST(CodeTraceContent, SensitiveParametersAreRecordedMasked) {
    TraceSetup setup(Sapi::Cgi);
    setup.run(R"(<?php
function login($user, #[\SensitiveParameter] $password) { return strlen($password); }
login("ann", "hunter2");
)",
              "dump_data=1");
    const json trace = setup.only_trace();
    const auto lines = outline(trace);
    EXPECT_TRUE(contains(lines, "  login(\"ann\", QuorixSensitiveValue#1) → 7")) << joined(lines);
    EXPECT_EQ(trace.dump().find("hunter2"), std::string::npos);
}

TEST(CodeTraceContent, AFullBufferKeepsTheStartEndsWithShutdownAndIsSentTruncated) {
    TraceSetup setup(Sapi::Cgi);
    // The log says the requested 100K is forced to 512KB, which is why trace_size is checked
    // against 524288, that is 512 × 1024.
    setup.config.set("quorix.codetracing.buffer_size", "100K");
    // 199990000 is the sum of 0 to 19999, that is 19999 × 20000 / 2. The script finishes normally
    // even though the trace buffer overflows.
    EXPECT_EQ(setup.run(R"(<?php
function step($i, $text) { return $i; }
$sum = 0;
for ($i = 0; $i < 20000; ++$i) $sum += step($i, "some text of forty characters or so....");
echo $sum;
)",
                        "dump_data=1"),
              "199990000");
    const json trace = setup.only_trace();
    // After the overflow the trace keeps more than 1000 early calls and still ends with SHUTDOWN.
    // It is also marked truncated.
    EXPECT_TRUE(trace["truncated"]);
    EXPECT_EQ(top_level(trace).back(), "SHUTDOWN");
    EXPECT_EQ(trace["flags"], 4);
    EXPECT_LE(trace["trace_size"].get<size_t>(), 524288u);
    EXPECT_GT(nodes_of(trace, "FUNCTION_CALL").size(), 1000u);
    const std::string log = setup.config.log();
    EXPECT_EQ(harness::monitor::count_logged(log, 3, "Forcing buffer size to 512KB"), 1u) << log;
    EXPECT_NE(log.find("Code Trace buffer overflow at size"), std::string::npos);
}

TEST(CodeTraceContent, RunningOutOfMemoryStillGivesAWellFormedTrace) {
    TraceSetup setup(Sapi::Cgi);
    // The 8M limit is reached inside grow(). The trace must still end with SHUTDOWN, hold one
    // memory-size SCRIPT_ERROR and leave no call unclosed.
    setup.run(R"(<?php
ini_set('memory_limit', '8M');
function grow() { $all = []; while (true) $all[] = str_repeat('x', 4096); }
grow();
)",
              "dump_data=1");
    const json trace = setup.only_trace();
    EXPECT_EQ(top_level(trace).back(), "SHUTDOWN");
    EXPECT_EQ(nodes_of(trace, "SCRIPT_EXIT").size(), 1u);
    const auto errors = nodes_of(trace, "SCRIPT_ERROR");
    ASSERT_EQ(errors.size(), 1u) << trace.dump(1);
    EXPECT_NE(errors[0]["message"].get<std::string>().find("Allowed memory size"), std::string::npos);
    for (const auto& call : nodes_of(trace, "FUNCTION_CALL"))
        EXPECT_FALSE(call.value("unclosed", false)) << call.dump();
}

TEST(CodeTraceContent, InternalFunctionsAreRecordedWhenTheConfigurationNamesThem) {
    // Each listed entry must match the whole function name, so "trim" does not match rtrim.
    // "DateTime::.*" covers all DateTime methods. The bad pattern "(unbalanced" is logged as
    // invalid.
    TraceSetup setup(Sapi::Cgi, json::array(), json::array({"trim", "DateTime::.*", "(unbalanced", 1}));
    EXPECT_EQ(setup.run(R"(<?php
echo trim(" a "), rtrim("b "), str_repeat("c", 2), (new DateTime("@0"))->format("Y");
)",
                        "dump_data=1"),
              "abcc1970");
    const auto lines = outline(setup.only_trace());
    EXPECT_TRUE(contains(lines, "  trim(\" a \") → \"a\"")) << joined(lines);
    EXPECT_TRUE(contains(lines, "  DateTime#1->format(\"Y\") → \"1970\"")) << joined(lines);
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("str_repeat"), std::string::npos) << "not named";
        EXPECT_EQ(line.find("rtrim"), std::string::npos) << "the whole name must match";
    }
    EXPECT_NE(setup.config.log().find("Invalid Code Trace function regular expression \"(unbalanced\""),
              std::string::npos);
}

// work() suspends with 1 and is resumed with 5 inside outer(), then returns 10. So the fiber ends
// inside outer(), which gets null back from resume().
TEST(CodeTraceContent, AFiberThatEndsInsideAnotherCallDecodes) {
    TraceSetup setup(Sapi::Cgi);
    EXPECT_EQ(setup.run(R"(<?php
function work() { $x = Fiber::suspend(1); return $x * 2; }
function outer(Fiber $fiber) { return $fiber->resume(5); }
$fiber = new Fiber('work');
$fiber->start();
outer($fiber);
echo $fiber->getReturn();
)",
                        "dump_data=1"),
              "10");
    const json trace = setup.only_trace();
    std::map<std::string, json> ends;
    for (const auto& call : nodes_of(trace, "FUNCTION_CALL")) {
        EXPECT_FALSE(call.value("unclosed", false)) << call.dump();
        ends[call["function"]["name"]] = call["return"];
    }
    EXPECT_EQ(ends["work"]["value"], 10) << trace.dump(1);
    EXPECT_EQ(ends["outer"]["type"], "null");
}

// The first request on the worker is a HEAD, and no calls are recorded for it. The following GET
// must still record the named function trim.
TEST(CodeTraceContent, AWorkerWhoseFirstRequestIsHeadStillRecordsTheNamedInternalFunctions) {
    if (!harness::FpmPool::available()) GTEST_SKIP() << "php-fpm is not installed";
    TraceSetup setup(Sapi::Fpm, json::array(), json::array({"trim"}));
    setup.config.set("quorix.codetracing.max_freq", "0");
    const std::string script = "<?php echo trim(' a ');";
    setup.run(script, "dump_data=1", "HEAD");
    setup.run(script, "dump_data=1");
    const auto traces = setup.traces();
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_TRUE(contains(outline(traces[1]), "  trim(\" a \") → \"a\"")) << joined(outline(traces[1]));
}

// A HEAD request still gives a trace, but it has no function calls and no includes.
TEST(CodeTraceContent, AHeadRequestRecordsNoCalls) {
    TraceSetup setup(Sapi::Cgi);
    setup.run("<?php function f() { return 1; } f();", "dump_data=1", "HEAD");
    const json trace = setup.only_trace();
    EXPECT_TRUE(nodes_of(trace, "FUNCTION_CALL").empty()) << trace.dump(1);
    EXPECT_TRUE(nodes_of(trace, "INCLUDE_CALL").empty());
}

}  // namespace
