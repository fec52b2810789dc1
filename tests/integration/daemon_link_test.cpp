// The worker's link to the daemon, seen from real PHP processes: a daemon that is down at
// start, goes away in the middle of a request or is restarted never holds up a request nor
// crashes a process; the worker logs its warnings once per request, drops what ended while
// it was not logged in, and forwards what a still running request sent meanwhile once it
// has logged in again.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <regex>
#include <set>

#include "extension_log.h"
#include "monitor_support.h"

namespace {

using namespace std::chrono_literals;
using harness::CgiRequest;
using harness::FpmPool;
using harness::ProcessResult;
using harness::monitor::body_of;
using harness::monitor::count_logged;
using harness::monitor::json;
using harness::monitor::logged_messages;
using harness::monitor::parse_event;
using harness::monitor::rule;
using Quorix::MessageType;

constexpr int kWarning = 1, kInfo = 2, kTrace = 5;

// The worker's reply time-out: anything that waited for the daemon took at least this long.
constexpr auto kReplyTimeout = 5s;
// Bounds the wait for a few of the worker's reply time-outs in a row.
constexpr auto kWorkerCycles = 30s;

constexpr const char* kLoginTimeout = "Timed out waiting for login ACK from the daemon";
constexpr const char* kAckTimeout = "Timed out waiting for ACK from the daemon";
constexpr const char* kConnected = "Connected to the Quorix daemon";

const json kRules = json::array({rule("custom", 1, "Mark")});

// What a request with one event sends.
const std::vector<std::string> kAnnounced = {
    "RINIT", "RINIT_DATA", "MON_SERVER_VARS", "MON_CUSTOM_EVENT", "RSHUTDOWN_DATA", "RSHUTDOWN"};

// Raises the custom event "Mark" for each label of ?events=a,b,c and tells how long the
// call took; before each label but the first it waits for the file "<label>.go", and with
// &hold for "end.go" before it ends.
constexpr const char* kScript = R"(<?php
function wait_for_gate($gate) {
    for ($i = 0; $i < 3000 && !file_exists(__DIR__ . "/$gate.go"); ++$i) usleep(10000);
}
echo getmypid(), "\n";
foreach (explode(',', $_GET['events']) as $i => $label) {
    if ($i > 0) wait_for_gate($label);
    $start = microtime(true);
    $raised = monitor_custom_event_ex($label, 'mark', 'Mark');
    printf("%s %s %.3f\n", $label, var_export($raised, true), (microtime(true) - $start) * 1000);
}
if (isset($_GET['hold'])) wait_for_gate('end');
)";

struct Call {
    std::string label;
    bool raised = false;
    double milliseconds = 0;
};

struct Answer {
    ProcessResult result;
    long pid = 0;
    std::vector<Call> calls;
    std::chrono::milliseconds elapsed{0};
};

Answer answer_of(ProcessResult result, std::chrono::steady_clock::time_point start) {
    Answer answer;
    answer.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const std::string body = body_of(result);
    answer.pid = std::atol(body.c_str());
    const std::regex line(R"((\S+) (true|false) ([0-9.]+)\n)");
    for (auto match = std::sregex_iterator(body.begin(), body.end(), line); match != std::sregex_iterator();
         ++match)
        answer.calls.push_back({(*match)[1], (*match)[2] == "true", std::stod((*match)[3])});
    answer.result = std::move(result);
    return answer;
}

// Every call raised its event and none waited for the daemon.
testing::AssertionResult raised_at_once(const Answer& answer, const std::vector<std::string>& labels) {
    std::vector<std::string> seen;
    for (const auto& call : answer.calls) {
        if (!call.raised) return testing::AssertionFailure() << call.label << " was not raised";
        if (call.milliseconds >= std::chrono::milliseconds(kReplyTimeout).count())
            return testing::AssertionFailure() << call.label << " waited for the daemon";
        seen.push_back(call.label);
    }
    if (seen != labels) return testing::AssertionFailure() << "calls: " << testing::PrintToString(seen);
    if (answer.result.signal != 0) return testing::AssertionFailure() << "signal " << answer.result.signal;
    return testing::AssertionSuccess();
}

// A daemon whose rules raise the custom event "Mark", PHP settings that start with those
// rules from the cache, and the script of the events.
struct LinkSetup {
    LinkSetup() {
        daemon.connect(config);
        harness::monitor::cache_rules(config, kRules);
        script = dir.write("events.php", kScript).string();
    }

    CgiRequest request_for(const std::string& events, bool hold = false) const {
        return CgiRequest(script, "GET", "events=" + events + (hold ? "&hold=1" : ""));
    }
    void open_gate(const std::string& name) const { dir.write(name + ".go", ""); }

    size_t logged(int level, const std::string& message) const {
        return count_logged(config.log(), level, message);
    }
    testing::AssertionResult wait_logged(int level, const std::string& message, size_t times) const {
        if (harness::eventually([&] { return logged(level, message) >= times; }, kWorkerCycles))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "not logged " << times << " times: " << message << "\n"
                                           << config.log();
    }
    // Log messages that start with `prefix`.
    size_t logged_starting(const std::string& prefix) const {
        size_t found = 0;
        for (const auto& message : logged_messages(config.log()))
            found += message.rfind(prefix, 0) == 0;
        return found;
    }
    // What was logged at error level; a failed send or receive would also end the worker.
    std::vector<std::string> errors() const {
        std::vector<std::string> found;
        for (const auto& line : harness::log_lines(config.log())) {
            if (line.level == 0) found.push_back(line.message);
        }
        return found;
    }

    // The labels of the events the daemon received, in arrival order.
    std::vector<std::string> labels() const {
        std::vector<std::string> found;
        for (const auto& message : daemon.of_type(MessageType::MON_CUSTOM_EVENT))
            found.push_back(parse_event(message).custom_event().type());
        return found;
    }
    testing::AssertionResult wait_for_label(const std::string& label) const {
        if (harness::eventually(
                [&] {
                    const auto found = labels();
                    return std::find(found.begin(), found.end(), label) != found.end();
                },
                kWorkerCycles))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "the daemon never received " << label << "\n" << config.log();
    }
    // The daemon's id of the request that raised `label`.
    uint32_t request_of(const std::string& label) const {
        for (const auto& message : daemon.of_type(MessageType::MON_CUSTOM_EVENT)) {
            if (parse_event(message).custom_event().type() == label) return message.requestId.value_or(0);
        }
        return 0;
    }
    // Every message the daemon received from this pool's one worker was acknowledged.
    testing::AssertionResult wait_acknowledged() const {
        const auto forwarded = [&] {
            size_t count = 0;
            for (const auto& message : daemon.received())
                count += message.requestId.has_value();
            return count;
        };
        if (harness::eventually([&] { return logged_starting("Reply received") >= forwarded(); }))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << forwarded() << " messages forwarded but not acknowledged\n"
                                           << config.log();
    }

    harness::DaemonFixture daemon{harness::monitor::daemon_config(kRules)};
    harness::TempDir dir;
    harness::PhpConfig config{dir};
    std::string script;
};

// The same, served by a php-fpm pool of one worker.
struct PoolSetup : LinkSetup {
    void start_pool() { pool = std::make_unique<FpmPool>(config, dir, 1); }
    Answer request(const std::string& events) const {
        const auto start = std::chrono::steady_clock::now();
        return answer_of(pool->request(request_for(events)), start);
    }
    // Runs a request that waits at its gates, and at "end" before it ends.
    std::future<Answer> start_held_request(const std::string& events) const {
        return std::async(std::launch::async, [this, events] {
            const auto start = std::chrono::steady_clock::now();
            return answer_of(pool->request(request_for(events, true)), start);
        });
    }
    std::unique_ptr<FpmPool> pool;
};

class DaemonLink : public testing::Test {
  protected:
    void SetUp() override {
        if (!FpmPool::available()) GTEST_SKIP() << "php-fpm or cgi-fcgi is not installed";
    }
    PoolSetup link;
};

TEST_F(DaemonLink, ADaemonDownAtStartHoldsUpNoRequestAndIsWarnedAboutOncePerRequest) {
    link.daemon.daemon().stop();
    link.start_pool();

    const Answer first = link.request("early-1");
    EXPECT_TRUE(raised_at_once(first, {"early-1"})) << first.result.out;
    EXPECT_LT(first.elapsed, kReplyTimeout) << "the request waited for the daemon";
    // The worker logs in again after each time-out ("STATE: 12 -> 0" closes each attempt),
    // and says so once.
    ASSERT_TRUE(link.wait_logged(kTrace, "STATE: 12 -> 0", 2));
    EXPECT_EQ(link.logged(kWarning, kLoginTimeout), 1u) << link.config.log();

    const Answer second = link.request("early-2");
    EXPECT_TRUE(raised_at_once(second, {"early-2"})) << second.result.out;
    EXPECT_LT(second.elapsed, kReplyTimeout) << "the request waited for the daemon";
    ASSERT_TRUE(link.wait_logged(kTrace, "STATE: 12 -> 0", 3));
    EXPECT_EQ(link.logged(kWarning, kLoginTimeout), 2u) << "once more for the new request\n"
                                                        << link.config.log();
    // Both requests ended while the daemon was out of reach: what they sent waits for it.
    EXPECT_EQ(link.logged_starting("message with id "), 0u) << link.config.log();

    ASSERT_TRUE(link.daemon.daemon().start()) << link.daemon.daemon().error();
    ASSERT_TRUE(link.wait_logged(kInfo, kConnected, 1));
    const Answer late = link.request("late");
    EXPECT_TRUE(raised_at_once(late, {"late"})) << late.result.out;
    ASSERT_TRUE(link.daemon.wait_for(MessageType::RSHUTDOWN, 3)) << link.config.log();

    EXPECT_EQ(link.labels(), (std::vector<std::string>{"early-1", "early-2", "late"}));
    EXPECT_EQ(link.daemon.types_of_request(link.request_of("late")), kAnnounced);
    ASSERT_FALSE(link.daemon.received().empty());
    EXPECT_EQ(link.daemon.received().front().type, MessageType::LOGIN);
    EXPECT_EQ(link.logged(kWarning, kLoginTimeout), 2u) << "none after the login";
    EXPECT_EQ(std::set<long>({first.pid, second.pid, late.pid}).size(), 1u) << "the worker was replaced";
    EXPECT_EQ(link.errors(), std::vector<std::string>{});
}

TEST_F(DaemonLink, WhatARunningRequestSendsWhileTheDaemonIsAwayFollowsTheNextLogin) {
    link.start_pool();
    const Answer before = link.request("before");
    EXPECT_TRUE(raised_at_once(before, {"before"})) << before.result.out;
    ASSERT_TRUE(link.daemon.wait_for(MessageType::RSHUTDOWN)) << link.config.log();

    auto held = link.start_held_request("e1,e2,e3");
    ASSERT_TRUE(link.wait_for_label("e1"));
    const uint32_t id = link.request_of("e1");
    ASSERT_TRUE(link.wait_acknowledged());
    link.daemon.daemon().stop();

    // e2 is on its way when the daemon is gone: the worker sees the connection drop, gives
    // up its socket without waiting out the reply time-out, and keeps e2.
    link.open_gate("e2");
    ASSERT_TRUE(link.wait_logged(kTrace, "STATE: 11 -> 12", 1));
    EXPECT_EQ(link.logged(kWarning, kAckTimeout), 0u);
    // e3 waits in the worker, which tries to log in again.
    const size_t handedOver = link.logged_starting("RECV msg ");
    link.open_gate("e3");
    ASSERT_TRUE(harness::eventually([&] { return link.logged_starting("RECV msg ") > handedOver; }))
        << link.config.log();

    const size_t atRestart = link.daemon.received().size();
    ASSERT_TRUE(link.daemon.daemon().start()) << link.daemon.daemon().error();
    ASSERT_TRUE(link.wait_for_label("e3"));
    link.open_gate("end");
    const Answer running = held.get();
    EXPECT_TRUE(raised_at_once(running, {"e1", "e2", "e3"})) << running.result.out;
    ASSERT_TRUE(link.daemon.wait_for(MessageType::RSHUTDOWN, 2)) << link.config.log();

    std::vector<std::string> afterRestart;
    const auto all = link.daemon.received();
    for (size_t i = atRestart; i < all.size(); ++i) {
        afterRestart.emplace_back(Quorix::messageTypeName(all[i].type));
        if (all[i].requestId) {
            EXPECT_EQ(*all[i].requestId, id) << afterRestart.back();
        }
    }
    EXPECT_EQ(afterRestart, (std::vector<std::string>{"LOGIN", "GET_CONF_ID", "MON_CUSTOM_EVENT",
                                                      "MON_CUSTOM_EVENT", "RSHUTDOWN_DATA", "RSHUTDOWN"}));
    EXPECT_EQ(link.labels(), (std::vector<std::string>{"before", "e1", "e2", "e3"}))
        << "e2, on its way when the daemon went, is sent again after the new login";
    EXPECT_EQ(link.logged(kInfo, kConnected), 2u);

    // A daemon restarted between two requests: the next one reaches the new daemon.
    ASSERT_TRUE(link.wait_acknowledged());
    link.daemon.restart();
    const Answer after = link.request("after");
    EXPECT_TRUE(raised_at_once(after, {"after"})) << after.result.out;
    ASSERT_TRUE(link.daemon.wait_for(MessageType::RSHUTDOWN, 3)) << link.config.log();
    EXPECT_EQ(link.daemon.types_of_request(link.request_of("after")), kAnnounced);

    EXPECT_EQ(link.logged(kWarning, kAckTimeout), 0u);
    EXPECT_EQ(std::set<long>({before.pid, running.pid, after.pid}).size(), 1u) << "the worker was replaced";
    EXPECT_EQ(link.errors(), std::vector<std::string>{});
}

TEST(DaemonLinkCgi, ARequestWithoutADaemonEndsWithoutWaitingForIt) {
    LinkSetup link;
    link.daemon.daemon().stop();
    const auto start = std::chrono::steady_clock::now();
    const Answer answer = answer_of(harness::run_cgi(link.config, link.request_for("alone")), start);
    EXPECT_EQ(answer.result.exitCode, 0) << answer.result.err;
    EXPECT_TRUE(raised_at_once(answer, {"alone"})) << answer.result.out;
    EXPECT_LT(answer.elapsed, kReplyTimeout) << "the process waited for the daemon";
    EXPECT_EQ(link.errors(), std::vector<std::string>{});
}

}  // namespace
