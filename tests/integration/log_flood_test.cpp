// The extension's log stays proportionate at its most detailed levels: the configuration is
// written once per id, not by every process that takes it over, and a warning that a request
// repeats without bound is written a few times, then counted in one line.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "extension_log.h"
#include "monitor_support.h"

namespace {

using harness::CgiRequest;
using harness::DaemonFixture;
using harness::FpmPool;
using harness::PhpConfig;
using harness::TempDir;
using harness::monitor::json;
using harness::monitor::rule;
using Quorix::MessageType;

size_t lines_starting(const std::string& log, const std::string& prefix) {
    size_t found = 0;
    for (const auto& line : harness::log_lines(log))
        found += line.message.rfind(prefix, 0) == 0;
    return found;
}

TEST(LogFlood, TheConfigurationIsDumpedOncePerId) {
    if (!FpmPool::available()) GTEST_SKIP() << "php-fpm is not installed";
    const json rules = json::array({rule("custom", 1, "Custom Event")});
    // The daemon has a newer configuration than the cache every process starts from.
    DaemonFixture daemon(harness::monitor::daemon_config(rules, 2));
    TempDir dir;
    PhpConfig config(dir);
    daemon.connect(config);
    harness::monitor::cache_rules(config, rules, 1);
    const std::string script = dir.write("index.php", "<?php echo 'ok';").string();
    {
        const FpmPool pool(config, dir, 1);
        ASSERT_TRUE(harness::eventually(
            [&] {
                pool.request(CgiRequest(script));
                return harness::count(config.log(), "Applied new CONF with ID 2") > 0;
            },
            std::chrono::seconds(20)))
            << config.log();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(harness::monitor::body_of(pool.request(CgiRequest(script))), "ok");
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(harness::monitor::body_of(run_cgi(config, CgiRequest(script))), "ok");
    const std::string log = config.log();
    EXPECT_GE(harness::count(log, "Using cached CONF with ID 2"), 3u) << log;
    EXPECT_EQ(lines_starting(log, "\tnamespace: 'monitor'"), 1u) << log;
}

// Every line that quotes a value quotes at most about a kibibyte of it; only the
// configuration dump, once per id, writes the whole rule.
TEST(LogFlood, AHugeRuleNameIsQuotedCutInEveryLine) {
    using harness::monitor::condition;
    constexpr size_t kRequests = 20;
    const std::string name(1 << 20, 'r');
    const json rules =
        json::array({rule("php-error", 1, name, json::array({condition(1, "warning", 0, 32767)}))});
    harness::monitor::MonitorSetup setup(rules, harness::monitor::Sapi::Cgi);
    setup.config.set("quorix.log_verbosity_level", "5").set("display_errors", "0");
    for (size_t i = 0; i < kRequests; ++i) {
        EXPECT_EQ(harness::monitor::body_of(
                      setup.run("<?php trigger_error('reported', E_USER_WARNING); echo 'ok';")),
                  "ok");
    }
    EXPECT_EQ(setup.events(MessageType::MON_PHP_ERROR).size(), kRequests);
    const std::string log = setup.config.log();
    EXPECT_LE(harness::count(log, name), 1u);
    EXPECT_GT(harness::count(log, std::string(1024, 'r') + "\u2026 (1048576 bytes)"), 0u);
    EXPECT_LT(log.size(), name.size() * 2 + kRequests * 64 * 1024) << log.size() << " bytes";
}

TEST(LogFlood, AWarningRepeatedWithinARequestIsWrittenAFewTimesThenCounted) {
    using harness::monitor::condition;
    const json rules =
        json::array({rule("function-slow-exec", 1, "Slow", json::array({condition(1, "warning", 0)}),
                          {{"regex_match", "gen"}})});
    harness::monitor::MonitorSetup setup(rules, harness::monitor::Sapi::Cgi);
    // The warning's own level: the traces of every call would only slow the run down.
    setup.config.set("memory_limit", "32M").set("quorix.log_verbosity_level", "1");
    // A generator delegating to itself until the memory runs out: every frame of it used to
    // add a warning line.
    // Run directly: whether a request that ran out of memory still reports its end is not
    // what this test is about.
    const std::string script = setup.dir
                                   .write("index.php", R"(<?php
function gen($n) { yield $n; yield from gen($n + 1); }
foreach (gen(0) as $value) {}
)")
                                   .string();
    const auto result = run_cgi(setup.config, CgiRequest(script));
    EXPECT_NE(result.out.find("Allowed memory size"), std::string::npos) << result.out;
    const std::string log = setup.config.log();
    // No warning floods the log, whatever the engine makes of the recursion.
    std::map<std::string, size_t> repeats;
    for (const auto& line : harness::log_lines(log))
        ++repeats[line.message];
    for (const auto& [message, times] : repeats)
        EXPECT_LE(times, 3u) << message;
    // PHP 8.2 reports a frame of every delegation with an opline out of its range: a few
    // lines, then one count.
    constexpr const char* kWarning = "PHP ERROR: opline pointer ";
    if (lines_starting(log, kWarning) > 0) {
        EXPECT_EQ(harness::count(log, std::string("more times in this request: ") + kWarning), 1u);
    }
}

}  // namespace
