// Xdebug, another engine extension that observes calls and replaces engine hooks, in the
// same php-fpm worker as Quorix, loaded before or after it: both keep working over
// several requests.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "engine_probe.h"
#include "monitor_support.h"
#include "php_facts.h"
#include "test_paths.h"

namespace {

using harness::CgiRequest;
using harness::FpmPool;
using harness::MonitoredPool;
using harness::PhpConfig;
using harness::ProbeLog;
using Quorix::MessageType;

namespace fs = std::filesystem;

struct XdebugCase {
    const char* name;
    const char* mode;         // xdebug.mode
    const char* activeModes;  // as xdebug_info('mode') lists them
    bool xdebugFirst;         // loaded before Quorix
    const char* coverage;     // what the script says of code coverage
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const XdebugCase& c, std::ostream* out) {
    *out << c.name;
}

// activeModes is xdebug_info()'s order, which differs from mode for "develop,coverage"; coverage
// is "yes" only where coverage mode is on.
const XdebugCase kCases[] = {
    {"develop_loaded_first", "develop", "develop", true, "off"},
    {"develop_loaded_after", "develop", "develop", false, "off"},
    {"develop_and_coverage", "develop,coverage", "coverage,develop", true, "yes"},
    {"debug_without_a_client", "debug,develop", "debug,develop", false, "off"},
};

constexpr const char* kRules = R"([
  {"rule_id": 1, "rule_type": "function-error", "rule_name": "Fails", "regex_match": "fails",
   "conditions": [{"condition_id": 1, "severity": "critical"}]}
])";

constexpr const char* kScript = R"(<?php
function fails() { return getmypid() < 0; }
function inner() { return count(xdebug_get_function_stack()); }
function outer() { return inner(); }
echo 'pid => ', getmypid(), "\n";
echo 'mode => ', implode(',', xdebug_info('mode')), "\n";
echo 'stack => ', outer(), "\n";
ob_start();
var_dump(fails());
$dump = str_replace("\n", ' ', trim(ob_get_clean()));
echo 'var_dump => ', $dump, "\n";
$coverage = 'off';
if (in_array('coverage', xdebug_info('mode'))) {
    xdebug_start_code_coverage();
    outer();
    $coverage = isset(xdebug_get_code_coverage()[__FILE__]) ? 'yes' : 'no';
    xdebug_stop_code_coverage();
}
echo 'coverage => ', $coverage, "\n";
try { (function () { throw new RuntimeException('caught'); })(); } catch (RuntimeException $e) { echo 'exception => ', $e->getMessage(), "\n"; }
echo 'END => ', strtoupper('reached'), "\n";
)";

fs::path xdebug_library() {
    return fs::path(test_paths::kPhpExtensionDir) / "xdebug.so";
}

class XdebugCoexistence : public testing::TestWithParam<XdebugCase> {};

TEST_P(XdebugCoexistence, BothKeepWorkingAcrossRequests) {
    const XdebugCase& c = GetParam();
    if (!FpmPool::available()) GTEST_SKIP() << "php-fpm or cgi-fcgi is not installed";
    if (!fs::exists(xdebug_library())) GTEST_SKIP() << "Xdebug is not installed: no " << xdebug_library();
    // The extra configuration loads Xdebug as a zend extension, before Quorix when xdebugFirst is
    // set and after it otherwise.
    MonitoredPool pool(kRules, {{"xdebug.mode", c.mode}}, [&](PhpConfig& config) {
        config.with_zend_extension(xdebug_library(), c.xdebugFirst);
    });
    ASSERT_TRUE(pool.ready()) << pool.config.log();
    // Warnings of the pool's first requests, before it had the rules, are no concern here.
    std::ofstream(pool.config.log_file(), std::ios::trunc).flush();
    // Created before the requests; the test later expects it to list exactly kRequests requests.
    const ProbeLog probe(pool.config);
    const auto script = pool.dir.write("index.php", kScript).string();

    constexpr int kRequests = 3;
    // Collects the worker pid of each request; php-fpm runs a new pid if the worker crashed, so
    // more than one pid means a crash.
    std::set<std::string> pids;
    for (int i = 0; i < kRequests; ++i) {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        const auto sent = pool.request(CgiRequest(script));
        auto facts = harness::fact_lines(sent.result.out);
        ASSERT_EQ(facts["END"], "REACHED") << sent.result.out << sent.result.err;
        pids.insert(facts["pid"]);
        EXPECT_EQ(facts["mode"], c.activeModes);
        EXPECT_EQ(facts["stack"], "3") << "{main}, outer(), inner()";
        EXPECT_EQ(facts["var_dump"], script + ":9: bool(false)") << "Xdebug's var_dump() names the place";
        EXPECT_EQ(facts["coverage"], c.coverage);
        EXPECT_EQ(facts["exception"], "caught");

        // Each request must reach the daemon with exactly one function error, for fails(), even
        // with Xdebug hooking the same calls.
        ASSERT_FALSE(sent.messages.empty()) << "the request reached the daemon\n" << pool.config.log();
        const auto failed = sent.of_type(MessageType::MON_FUNCTION_ERROR);
        ASSERT_EQ(failed.size(), 1u) << pool.config.log();
        EXPECT_EQ(harness::monitor::parse_event(failed[0]).function().name(), "fails");
    }
    EXPECT_EQ(pids.size(), 1u) << "the worker was replaced: it crashed";

    const auto requests = probe.requests();
    ASSERT_EQ(requests.size(), static_cast<size_t>(kRequests)) << probe.text();
    // The probe's events of each request must pass harness::balanced.
    for (const auto& events : requests)
        EXPECT_TRUE(harness::balanced(events)) << probe.text();
    EXPECT_EQ(harness::warnings_in(pool.config.log()), std::vector<std::string>{});
}

// Test names come from the case names.
INSTANTIATE_TEST_SUITE_P(Modes, XdebugCoexistence, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
