// Monitoring never changes what a script does: with function rules on the calls involved,
// scripts whose arguments run code when looked at (jsonSerialize, __get, lazy objects,
// generators, closures) print and exit exactly as PHP alone makes them, and each event is
// sent once, with the arguments read from the engine's structures. A php-fpm worker whose
// first request is HEAD still watches functions in the requests that follow.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "monitor_support.h"

namespace {

using harness::CgiRequest;
using harness::FpmPool;
using harness::PhpConfig;
using harness::ProcessResult;
using harness::TempDir;
using harness::monitor::body_of;
using harness::monitor::condition;
using harness::monitor::Event;
using harness::monitor::json;
using harness::monitor::MonitorSetup;
using harness::monitor::rule;
using harness::monitor::Sapi;
using Quorix::MessageType;

json slow_rule(int id, const std::string& name, const std::string& functions) {
    return rule("function-slow-exec", id, name, json::array({condition(1, "warning", 0)}),
                {{"regex_match", functions}});
}

const json& rules() {
    static const json all = json::array({
        slow_rule(1, "Slow outer", "outer"),
        slow_rule(2, "Slow jsonSerialize", ".*::jsonSerialize"),
        slow_rule(3, "Slow watched", "watched"),
        slow_rule(4, "Slow magic", ".*::__get"),
    });
    return all;
}

// "<rule> <function>(<arguments>)", each argument its JSON text or "none" without one.
std::string event_text(const Event& event) {
    std::string text = event.rule_name() + " " + event.function().name() + "(";
    bool first = true;
    for (const auto& element : event.function().arguments().elements()) {
        if (!first) text += ",";
        first = false;
        text += element.value().has_json_value() ? element.value().json_value() : "none";
    }
    return text + ")";
}

// What a request did as its client sees it: the status header, if any, and the body.
std::string outcome(const ProcessResult& result) {
    std::smatch status;
    const std::string head = result.out.substr(0, result.out.find("\r\n\r\n"));
    const bool hasStatus = std::regex_search(head, status, std::regex("Status: [0-9]+"));
    return (hasStatus ? status.str() + "\n" : std::string()) + body_of(result);
}

struct ScriptCase {
    const char* name;
    std::string php;
    // The slow-function events of the request, as event_text() patterns, in order.
    std::vector<std::string> events;
};

// Every case calls outer() with a value that runs the script's code when looked at.
constexpr const char* kPrelude = R"(<?php
function outer($value) { return 'outer done'; }
)";

const ScriptCase kCases[] = {
    {"ThrowingJsonSerialize",
     R"(
class Opaque implements JsonSerializable {
    public $kept = 1;
    function jsonSerialize(): mixed { throw new Exception("no json"); }
}
echo outer(new Opaque), "\n";
echo "END\n";
)",
     {R"(Slow outer outer\(\{"kept":1\}\))"}},
    {"ExitInsideJsonSerialize",
     R"(
class Leaving implements JsonSerializable {
    function jsonSerialize(): mixed { echo "leaving\n"; exit(3); }
}
echo outer(new Leaving), "\n";
echo "END\n";
)",
     {R"(Slow outer outer\(\{\}\))"}},
    {"WatchedFunctionCalledFromJsonSerialize",
     R"(
function watched() { return 'watched'; }
class Calls implements JsonSerializable {
    function jsonSerialize(): mixed { return watched(); }
}
echo outer(new Calls), "\n";
echo watched(), "\n";
echo "END\n";
)",
     {R"(Slow outer outer\(\{\}\))", R"(Slow watched watched\(\))"}},
    {"MagicGetWithSideEffects",
     R"(
class Magic {
    public $shown = 1;
    public $gone = 2;
    function __construct() { unset($this->gone); }
    function __get($name) { echo "__get($name)\n"; return 'magic'; }
}
class OddException extends Exception {
    function __construct() { unset($this->message); }
    function __get($name) { echo "__get($name)\n"; return 'odd'; }
}
echo outer(new Magic), "\n";
try {
    throw new OddException();
} catch (OddException $e) {
    echo "caught\n";
}
echo "END\n";
)",
     {R"(Slow outer outer\(\{"shown":1\}\))"}},
    {"LazyObject",
     R"(
if (PHP_VERSION_ID < 80400) {
    echo "NO LAZY OBJECTS\n";
    return;
}
class Point {
    public int $x;
    public $y = 2;
    function __construct() { echo "initialised\n"; $this->x = 1; }
}
$point = (new ReflectionClass(Point::class))->newLazyGhost(function (Point $p) { $p->__construct(); });
echo outer($point), "\n";
echo "before use\n";
echo $point->x, "\n";
echo outer($point), "\n";
echo "END\n";
)",
     {R"(Slow outer outer\(\{[^}]*\}\))", R"(Slow outer outer\(\{"x":1,"y":2\}\))"}},
    {"Generator",
     R"(
function numbers() { echo "generator ran\n"; yield 1; }
echo outer(numbers()), "\n";
echo "END\n";
)",
     {R"(Slow outer outer\(\{\}\))"}},
    {"Closure",
     R"(
$greet = function () { echo "closure ran\n"; };
echo outer($greet), "\n";
echo "END\n";
)",
     {R"(Slow outer outer\(\{\}\))"}},
    {"ObjectGraphWithCycles",
     R"(
$a = new stdClass;
$b = new stdClass;
$a->name = 'a';
$a->next = $b;
$b->next = $a;
$list = [1];
$list[] = &$list;
$shared = new stdClass;
$shared->v = 1;
echo outer($a), outer($list), outer([$shared, $shared]), "\n";
echo "END\n";
)",
     {R"(Slow outer outer\(none\))", R"(Slow outer outer\(none\))",
      R"(Slow outer outer\(\[\{"v":1\},\{"v":1\}\]\))"}},
};

// The same script with and without the extension, under one SAPI.
class Runs {
  public:
    explicit Runs(Sapi sapi) : sapi_(sapi), monitored_(rules(), sapi), plain_(plainDir_) {
        plain_.without_extension();
    }

    ProcessResult plain(const std::string& php) {
        CgiRequest request(plainDir_.write("index.php", php).string());
        if (sapi_ == Sapi::Cgi) return harness::run_cgi(plain_, request);
        if (!plainPool_) plainPool_ = std::make_unique<FpmPool>(plain_, plainDir_, 1);
        return plainPool_->request(request);
    }

    ProcessResult monitored(const std::string& php) { return monitored_.run(php); }

    // The slow-function events of the last monitored request.
    std::vector<std::string> last_events() const {
        const auto rinit = monitored_.daemon.of_type(MessageType::RINIT);
        std::vector<std::string> texts;
        if (rinit.empty()) return texts;
        for (const auto& message : monitored_.daemon.of_type(MessageType::MON_SLOW_FUNCTION_EXEC)) {
            if (message.requestId == rinit.back().requestId) {
                texts.push_back(event_text(harness::monitor::parse_event(message)));
            }
        }
        return texts;
    }

    std::string log() const { return monitored_.config.log(); }

  private:
    Sapi sapi_;
    MonitorSetup monitored_;
    TempDir plainDir_;
    PhpConfig plain_;
    std::unique_ptr<FpmPool> plainPool_;
};

class ScriptUntouched : public testing::TestWithParam<std::tuple<Sapi, ScriptCase>> {
  protected:
    static void TearDownTestSuite() { runs_.clear(); }

    Runs& runs() {
        auto& slot = runs_[std::get<0>(GetParam())];
        if (!slot) slot = std::make_unique<Runs>(std::get<0>(GetParam()));
        return *slot;
    }

    static std::map<Sapi, std::unique_ptr<Runs>> runs_;
};

std::map<Sapi, std::unique_ptr<Runs>> ScriptUntouched::runs_;

TEST_P(ScriptUntouched, OutputExitStatusAndEventsAreAsWithoutTheExtension) {
    const auto& [sapi, script] = GetParam();
    if (sapi == Sapi::Fpm && !FpmPool::available()) GTEST_SKIP() << "php-fpm is not installed";
    const std::string php = kPrelude + script.php;

    const ProcessResult plain = runs().plain(php);
    if (body_of(plain) == "NO LAZY OBJECTS\n") GTEST_SKIP() << "this PHP has no lazy objects";
    ASSERT_NE(body_of(plain).find("END"), std::string::npos) << plain.out << plain.err;

    const ProcessResult monitored = runs().monitored(php);
    EXPECT_EQ(outcome(monitored), outcome(plain)) << runs().log();
    if (sapi == Sapi::Cgi) {
        EXPECT_EQ(monitored.exitCode, plain.exitCode);
    }

    const auto events = runs().last_events();
    ASSERT_EQ(events.size(), script.events.size()) << testing::PrintToString(events) << runs().log();
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_TRUE(std::regex_match(events[i], std::regex(script.events[i])))
            << events[i] << " does not match " << script.events[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptUntouched,
                         testing::Combine(testing::Values(Sapi::Cgi, Sapi::Fpm), testing::ValuesIn(kCases)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == Sapi::Cgi ? "cgi_" : "fpm_") +
                                    std::get<1>(info.param).name;
                         });

// A php-fpm worker whose first request is HEAD (a health check, a CORS preflight) watches
// internal and user functions in the GET that follows, with or without the op code cache.
class FirstRequestHead : public testing::TestWithParam<bool> {};

TEST_P(FirstRequestHead, LeavesFunctionRulesWorkingForTheNextRequests) {
    if (!FpmPool::available()) GTEST_SKIP() << "php-fpm is not installed";
    MonitorSetup setup(json::array({slow_rule(1, "Slow", "helper|usleep")}), Sapi::Fpm);
    if (GetParam()) setup.config.with_opcache();
    const std::string script = R"(<?php
function helper() { usleep(1); return "helped"; }
echo helper(), "\n";
)";
    setup.run(script, CgiRequest("", "HEAD"));
    EXPECT_TRUE(setup.events(MessageType::MON_SLOW_FUNCTION_EXEC).empty()) << "HEAD requests are not traced";

    const auto result = setup.run(script);
    EXPECT_EQ(body_of(result), "helped\n");
    std::vector<std::string> watched;
    for (const auto& event : setup.events(MessageType::MON_SLOW_FUNCTION_EXEC)) {
        watched.push_back(event.function().name());
    }
    EXPECT_EQ(watched, (std::vector<std::string>{"usleep", "helper"})) << setup.config.log();
}

INSTANTIATE_TEST_SUITE_P(Opcache, FirstRequestHead, testing::Bool(),
                         [](const auto& info) { return info.param ? "with_opcache" : "without_opcache"; });

}  // namespace
