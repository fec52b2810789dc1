// Scripts that end or unwind in unusual ways never crash PHP and never leave
// the frame stack unbalanced: each runs several times in a row in one php-fpm
// worker, so whatever a request leaves behind meets the next one.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <set>

#include "daemon_fixture.h"
#include "engine_probe.h"
#include "php_harness.h"

namespace {

using harness::CgiRequest;
using harness::DaemonFixture;
using harness::FpmPool;
using harness::PhpConfig;
using harness::ProbeLog;
using harness::TempDir;

// Rules that make monitoring work inside the scripts' calls: failing functions,
// a slow-function check on every watched call, every PHP error.
constexpr const char* kRules = R"([
  {"rule_id": 1, "rule_type": "function-error", "rule_name": "Fails", "regex_match": "fails|.*Serialize",
   "conditions": [{"condition_id": 1, "severity": "critical"}]},
  {"rule_id": 2, "rule_type": "function-slow-exec", "rule_name": "Slow", "regex_match": "work|gen.*|Fiber::.*",
   "conditions": [{"condition_id": 1, "severity": "warning", "threshold": 0}]},
  {"rule_id": 3, "rule_type": "php-error", "rule_name": "Errors",
   "conditions": [{"condition_id": 1, "severity": "warning", "mask": 32767}]},
  {"rule_id": 4, "rule_type": "custom", "rule_name": "Custom Event",
   "conditions": [{"condition_id": 1, "severity": "notice"}]}
])";

// Forced ends a script is expected to cause, as the probe's "leave-... live=0" lines.
using ForcedEnds = std::multiset<std::string>;

// One script of the suite. The test prepends a line printing the worker's pid, checks that
// `expected` appears in each of the three responses and, unless forcedVaries is set, compares
// `forced` with the probe's "leave-... live=0" lines of every one of those requests. An empty
// `forced` therefore means the script must end with no forced leave at all, not that forced ends
// go unchecked.
struct ScriptCase {
    const char* name;
    const char* script;    // after "<?php echo 'pid=', getmypid(), "\n";"
    const char* expected;  // in every response
    ForcedEnds forced{};
    // The engine itself unwinds this one differently from one PHP version to the next.
    bool forcedVaries = false;
};

// Each entry is written to its own NAME.php in the suite's directory, so the entries that include
// broken.inc, redeclare.inc or functions.inc depend on SetUpTestSuite having written those files.
// Where `expected` comes only from a shutdown function or a destructor, the check proves that PHP
// still ran the request's end-of-life code after the unusual end.
const ScriptCase kScripts[] = {
    {"fatal_error_inside_an_internal_function",
     R"(
register_shutdown_function(function () { echo "SHUTDOWN ", strtolower("RAN"), "\n"; });
function f() { call_user_func(function () { trigger_error("fatal here", E_USER_ERROR); }); }
f();
echo "not reached\n";
)",
     "SHUTDOWN ran",
     {"leave-internal trigger_error live=0", "leave-user {closure} live=0", "leave-user f live=0",
      "leave-user {main} live=0"}},
    {"memory_exhausted",
     R"(
register_shutdown_function(function () { echo "SHUTDOWN ran\n"; });
ini_set('memory_limit', '8M');
function fill() { return array_fill(0, 10000000, 1); }
fill();
)",
     "SHUTDOWN ran",
     // PHP 8.2 still ends the calls through its observer after the heap is exhausted; 8.5 leaves it to us.
     {},
     true},
    {"uncaught_error_in_user_code", R"(
register_shutdown_function(function () { echo "SHUTDOWN ran\n"; });
function a() { undefined_function(); }
function b() { a(); }
b();
)",
     "Uncaught Error: Call to undefined function undefined_function()"},
    {"compile_error_in_an_include", R"(
register_shutdown_function(function () { echo "SHUTDOWN ran\n"; });
function load() { include __DIR__ . '/redeclare.inc'; }
load();
)",
     "Cannot redeclare"},
    {"parse_error_in_require_caught", R"(
function load() { require __DIR__ . '/broken.inc'; }
try { load(); } catch (ParseError $e) { echo "caught ", get_class($e), "\n"; }
echo "END\n";
)",
     "caught ParseError"},
    {"exit_inside_an_internal_function", R"(
class Bye { function __destruct() { echo "DESTRUCT ", strtoupper("ran"), "\n"; } }
register_shutdown_function(function () { echo "SHUTDOWN ran\n"; });
$bye = new Bye;
function inner() { array_map(function ($x) { exit(3); }, [1]); }
function outer() { inner(); }
outer();
)",
     "DESTRUCT RAN"},
    {"exit_inside_a_user_function", R"(
function leave() { exit("bye from user code\n"); }
function run() { leave(); }
run();
)",
     "bye from user code"},
    {"uncaught_exception", R"(
function thrower() { throw new LogicException("nobody catches me", 5); }
function middle() { thrower(); }
middle();
)",
     "Uncaught LogicException: nobody catches me"},
    {"exception_through_thousands_of_frames", R"(
function down($n) { if ($n == 0) throw new RuntimeException("bottom"); return down($n - 1) + 1; }
function count_down($n) { return $n == 0 ? 0 : 1 + count_down($n - 1); }
echo count_down(10000), "\n";
try { down(5000); } catch (RuntimeException $e) { echo "caught ", $e->getMessage(), "\n"; }
echo count_down(3000), " END\n";
)",
     "caught bottom\n3000 END"},
    {"generators", R"(
function gen_inner() { yield 1; yield 2; return 10; }
function gen_outer() { $r = yield from gen_inner(); yield $r; }
function gen_early($stop) { yield 1; if ($stop) return; yield 2; }
function gen_throws() { yield 1; throw new Exception("from generator"); }
foreach (gen_outer() as $v) echo $v, ",";
foreach (gen_early(true) as $v) echo $v, ",";
$g = gen_outer(); $g->current(); unset($g);
$g = gen_inner(); foreach ($g as $v) { break; } $g = null;
try { foreach (gen_throws() as $v) echo $v, ","; } catch (Exception $e) { echo $e->getMessage(); }
echo " END\n";
)",
     "1,2,10,1,1,from generator END"},
    {"fibers", R"(
function work($n) { $x = Fiber::suspend($n); return strtoupper($x); }
$f = new Fiber(function ($a) { $r = work($a); Fiber::suspend($r); return "done"; });
echo $f->start("a"), ",";
echo $f->resume("b"), ",";
$f->resume();
echo $f->getReturn(), ",";
$left = new Fiber(function () { work(1); });
$left->start();
echo "END\n";
)",
     "a,B,done,END"},
    {"exit_inside_a_fiber", R"(
register_shutdown_function(function () { echo "SHUTDOWN ran\n"; });
function work() { Fiber::suspend(1); exit("exit in fiber\n"); }
$f = new Fiber(function () { work(); });
$f->start();
echo strtoupper("between,");
$f->resume();
)",
     "BETWEEN,exit in fiber\nSHUTDOWN ran"},
    {"fatal_error_inside_a_fiber",
     R"(
register_shutdown_function(function () { echo "SHUTDOWN ran\n"; });
function work() { Fiber::suspend(1); trigger_error("fatal in fiber", E_USER_ERROR); }
$f = new Fiber(function () { work(); });
$f->start();
$f->resume();
)",
     "SHUTDOWN ran",
     {"leave-internal trigger_error live=0", "leave-user work live=0", "leave-user {closure} live=0",
      "leave-internal Fiber::resume live=0", "leave-user {main} live=0"}},
    {"calls_of_every_shape", R"(
class Magic {
    function __call($name, $args) { return strtoupper($name) . count($args); }
    static function __callStatic($name, $args) { return strtolower($name); }
    static function plain($x) { return $x; }
    function __destruct() { echo "[destruct]"; }
}
function named(int $a, int $b = 2, ...$rest) { return $a + $b + count($rest); }
function extra() { return func_num_args(); }
$m = new Magic;
echo $m->hello(1, 2), Magic::WORLD(), Magic::plain(3), ",";
echo call_user_func_array([$m, 'dyn'], [1]), call_user_func_array('Magic::plain', ['x' => 4]), ",";
echo named(b: 5, a: 1), named(1, 2, 3, 4), extra(1, 2, 3), ",";
echo eval('return strtoupper("eval");'), ",";
$double = fn($x) => $x * 2;
echo array_sum(array_map($double, [1, 2, 3])), ",";
echo implode("", array_map('strtoupper', ['a', 'b'])), ",";
include __DIR__ . '/functions.inc';
echo included_function(), ",";
register_shutdown_function(function () { echo "[shutdown ", strtoupper("x"), "]"; });
echo "END";
)",
     "HELLO2world3,DYN14,653,EVAL,12,AB,included,END[shutdown X][destruct]"},
    {"error_handler_that_throws", R"(
set_error_handler(function ($type, $message) { throw new ErrorException($message, 0, $type); });
function read_missing() { return file_get_contents("/nonexistent/file"); }
try { read_missing(); } catch (ErrorException $e) { echo "caught ", strtoupper("warning"), ","; }
try { echo $undefined; } catch (ErrorException $e) { echo "caught notice,"; }
echo "END,";
read_missing();
)",
     "caught WARNING,caught notice,END,"},
    {"output_handlers", R"(
function shout($buffer) { return strtoupper($buffer); }
ob_start('shout');
echo "inner ";
ob_start(function ($buffer) { return str_replace("x", "y", $buffer); });
echo "x ";
ob_end_flush();
flush();
echo "end\n";
ob_start(function ($buffer, $phase) { @trigger_error("in handler", E_USER_NOTICE); return $buffer . "[" . strlen($buffer) . "]"; });
echo "left open at the end";
)",
     "INNER Y END\nLEFT OPEN AT THE END[20]"},
    {"destructor_throws_at_shutdown", R"(
class Boom { function __destruct() { throw new Exception("from destructor"); } }
$boom = new Boom;
echo "END\n";
)",
     "Uncaught Exception: from destructor"},
    {"failing_call_with_an_argument_whose_conversion_throws", R"(
class Opaque implements JsonSerializable { function jsonSerialize(): mixed { throw new Exception("no json"); } }
function fails($value) { return false; }
json_decode("{bad");
try { fails(new Opaque); echo "after fails,"; } catch (Exception $e) { echo "leaked: ", $e->getMessage(), ","; }
echo "json error ", json_last_error(), ",";
var_dump(monitor_custom_event("type", "text", [1, 2]));
echo "END\n";
)",
     "after fails,json error 4,"},
};

// Lets gtest print a case by its name alone in failure messages instead of dumping the bytes of
// the struct.
void PrintTo(const ScriptCase& test, std::ostream* out) {
    *out << test.name;
}

// Every case shares one daemon, directory, configuration, probe and single-worker php-fpm pool,
// built once for the suite. One worker process therefore serves every request of every case in
// turn, and whatever a script leaves in it meets the cases that follow.
class Robustness : public ::testing::TestWithParam<ScriptCase> {
  protected:
    // Returns early with every member still null when php-fpm is missing. SetUp then skips each
    // test before it reads any member, which is why the availability check there comes before the
    // use of rulesActive_ and config_.
    static void SetUpTestSuite() {
        if (!FpmPool::available()) return;
        // The daemon holds kRules, so failing functions, slow calls, PHP errors and custom events
        // all produce monitoring work inside the scripts.
        daemon_ = std::make_unique<DaemonFixture>(harness::monitor_config(kRules));
        dir_ = std::make_unique<TempDir>();
        config_ = std::make_unique<PhpConfig>(*dir_);
        // Connecting the daemon and attaching the probe both happen before the pool exists, so the
        // single worker starts with them already in its configuration.
        daemon_->connect(*config_);
        probe_ = std::make_unique<ProbeLog>(*config_);
        // broken.inc holds a syntax error for the caught-ParseError case. redeclare.inc declares
        // twice() twice for the compile-error case. functions.inc supplies included_function() to
        // calls_of_every_shape.
        dir_->write("broken.inc", "<?php function (\n");
        dir_->write("redeclare.inc", "<?php function twice() {}\nfunction twice() {}\n");
        dir_->write("functions.inc", "<?php function included_function() { return 'included'; }\n");
        // ready.php prints bool(true) only when monitor_custom_event succeeds. The wait below
        // takes that output as the sign that the worker has the rules.
        const auto ready =
            dir_->write("ready.php", "<?php var_dump(monitor_custom_event('t', 'x'));\n").string();
        // A pool of one worker lets the test tell a crash, which brings a second pid, from
        // ordinary reuse of the same process.
        pool_ = std::make_unique<FpmPool>(*config_, *dir_, 1);
        // The worker's first requests may run before it fetched the rules.
        rulesActive_ = harness::eventually(
            [&] { return pool_->request(CgiRequest(ready)).out.find("bool(true)") != std::string::npos; });
    }

    // Releases the members in reverse order of creation. The pool and its worker go first, while
    // the configuration, directory and daemon they use still exist.
    static void TearDownTestSuite() {
        pool_.reset();
        probe_.reset();
        config_.reset();
        dir_.reset();
        daemon_.reset();
    }

    void SetUp() override {
        if (!FpmPool::available()) GTEST_SKIP() << "php-fpm or cgi-fcgi is not installed";
        // If the readiness wait timed out, every case fails here with the PHP log attached,
        // instead of running against a worker that lacks the rules.
        ASSERT_TRUE(rulesActive_) << config_->log();
    }

    // These are static because gtest builds a fresh fixture object for each test. They are filled
    // only in SetUpTestSuite and only read by the tests.
    static std::unique_ptr<DaemonFixture> daemon_;
    static std::unique_ptr<TempDir> dir_;
    static std::unique_ptr<PhpConfig> config_;
    static std::unique_ptr<ProbeLog> probe_;
    static std::unique_ptr<FpmPool> pool_;
    static bool rulesActive_;
};

std::unique_ptr<DaemonFixture> Robustness::daemon_;
std::unique_ptr<TempDir> Robustness::dir_;
std::unique_ptr<PhpConfig> Robustness::config_;
std::unique_ptr<ProbeLog> Robustness::probe_;
std::unique_ptr<FpmPool> Robustness::pool_;
// Stays false when php-fpm is unavailable, but SetUp skips before it reads this value.
bool Robustness::rulesActive_ = false;

// Returns the digits after the first "pid=" in the output. It returns an empty string when no such
// line was printed, for example when the request died before its first echo; the test then rejects
// the empty pid.
std::string worker_pid(const std::string& output) {
    std::smatch match;
    return std::regex_search(output, match, std::regex("pid=(\\d+)")) ? match[1].str() : std::string();
}

// Log lines that say the frame stack lost track of the engine's calls.
std::vector<std::string> stack_warnings(const std::string& log) {
    // Narrows the lines harness::warnings_in extracts to those with one of four phrases. Other
    // warnings, such as those the scripts' own errors cause, do not fail a case.
    std::vector<std::string> found;
    for (const auto& line : harness::warnings_in(log)) {
        if (line.find("call stack") != std::string::npos || line.find("Forced end") != std::string::npos ||
            line.find("without KorvaPHP extension") != std::string::npos ||
            line.find("unexpected") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// For each case, the test writes the script behind a line that prints the pid and clears the probe
// and the log. It then sends three requests to the same worker, and finally checks the probe's
// events for each request and the log.
TEST_P(Robustness, SurvivesConsecutiveRequestsWithBalancedFrames) {
    const ScriptCase& test = GetParam();
    const auto script = dir_->write(std::string(test.name) + ".php",
                                    std::string("<?php echo 'pid=', getmypid(), \"\\n\";\n") + test.script)
                            .string();
    // Clearing the probe and the log first means both hold only this case's requests, so the
    // request count and the warning list below refer to this script alone.
    probe_->clear();
    // Opening the log with trunc empties the file, and the temporary stream is closed at the end
    // of the statement.
    std::ofstream(config_->log_file(), std::ios::trunc).flush();

    // The first request meets whatever state earlier cases left in the worker; the later ones meet
    // what this script's own unusual end left.
    constexpr int kRequests = 3;
    std::set<std::string> pids;
    for (int i = 0; i < kRequests; ++i) {
        const auto response = pool_->request(CgiRequest(script));
        SCOPED_TRACE("request " + std::to_string(i + 1));
        EXPECT_EQ(response.signal, 0);
        EXPECT_NE(response.out.find(test.expected), std::string::npos) << response.out << response.err;
        // A response without a pid line adds an empty string, which the check below rejects.
        pids.insert(worker_pid(response.out));
    }
    // More than one pid from a one-worker pool means php-fpm replaced the process between
    // requests.
    EXPECT_EQ(pids.size(), 1u) << "the worker was replaced: it crashed";
    EXPECT_FALSE(pids.count(""));

    const auto requests = probe_->requests();
    // Exactly one probe request is expected per response; a missing or extra one means a request's
    // start or end went unrecorded.
    ASSERT_EQ(requests.size(), static_cast<size_t>(kRequests)) << probe_->text();
    for (const auto& events : requests) {
        EXPECT_TRUE(harness::balanced(events)) << probe_->text();
        // Only leave events that end in " live=0" count as forced ends, and the other leaves are
        // dropped. Closure names are folded, so "leave-user {closure:/d/x.php:3} live=0" becomes
        // "leave-user {closure} live=0" and matches the table.
        const auto forcedList = harness::starting_with(events, "leave-");
        ForcedEnds forced;
        for (const auto& event : forcedList) {
            // PHP 8.4 and later name closures after their place: {closure:file:line}.
            static const std::regex placedClosure(R"(\{closure:[^}]*\})");
            // " live=0" is seven characters long. Requiring a longer event keeps compare's start
            // position in range and ignores an event that is nothing but the suffix.
            if (event.size() > 7 && event.compare(event.size() - 7, 7, " live=0") == 0)
                forced.insert(std::regex_replace(event, placedClosure, "{closure}"));
        }
        // For cases marked forcedVaries, only the balance check applies, because the set of forced
        // ends is not fixed.
        if (!test.forcedVaries) {
            EXPECT_EQ(forced, test.forced);
        }
    }
    // Comparing with an empty vector makes a failure print the offending log lines.
    EXPECT_EQ(stack_warnings(config_->log()), std::vector<std::string>{});
}

// Test names are the case names, which are valid identifiers.
INSTANTIATE_TEST_SUITE_P(Scripts, Robustness, ::testing::ValuesIn(kScripts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
