// A configuration change reaches running PHP processes without a restart: a process that
// starts later takes the configuration another one received from the cache file, a
// broadcast reaches every worker of a php-fpm pool, workers that miss it find it in the
// cache, and monitoring reloads its rules at the next request of each worker.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "devd/devd_config.h"
#include "extension_log.h"
#include "monitor_support.h"

namespace {

using harness::CgiRequest;
using harness::DaemonFixture;
using harness::FpmPool;
using harness::PhpConfig;
using harness::ProcessResult;
using harness::TempDir;
using harness::monitor::body_of;
using harness::monitor::daemon_config;
using harness::monitor::json;
using harness::monitor::rule;
using Quorix::MessageType;

constexpr int kInfo = 2, kDebug = 3;

constexpr const char* kBroadcast = "New configuration BROADCAST with ID ";
constexpr const char* kReloading = "Configuration changed; re-loading monitoring rules";
constexpr const char* kRulesLoaded = "Loaded monitoring rules with CONF ID ";

const json kBase = rule("custom", 1, "Base");
const json kAdded = rule("custom", 2, "Added");

// What a process tells of itself: its pid, its configuration id and whether the custom
// event "Added" has a rule. With ?id=N it first waits (a while at most) for configuration N.
constexpr const char* kStateScript = R"(<?php
function config_id() { return quorixinfo(QUORIX_INFO_ARRAY | QUORIX_INFO_NO_PING)['config_id']; }
for ($i = 0; isset($_GET['id']) && $i < 500 && config_id() != $_GET['id']; ++$i) usleep(20000);
printf("%d %d %s\n", getmypid(), config_id(), var_export(monitor_custom_event_ex('probe', 'x', 'Added'), true));
)";

struct ProcessState {
    long pid = 0;
    unsigned configId = 0;
    bool added = false;
};

ProcessState state_of(const ProcessResult& result) {
    ProcessState state;
    char added[8] = {};
    if (std::sscanf(body_of(result).c_str(), "%ld %u %7s", &state.pid, &state.configId, added) != 3)
        ADD_FAILURE() << "no state in: " << result.out << result.err;
    state.added = std::string(added) == "true";
    return state;
}

// How often the process `pid` logged `message` at `level`.
size_t logged_by(const std::string& log, long pid, int level, const std::string& message) {
    const auto lines = harness::log_lines(log);
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const harness::LogLine& line) {
        return line.pid == pid && line.level == level && line.message == message;
    }));
}

korva::protobuf::Config::Set configuration(const json& rules, uint32_t id) {
    return Devd::configFromJson(daemon_config(rules, id));
}

std::set<long> pids_of(const std::vector<ProcessState>& answers) {
    std::set<long> pids;
    for (const auto& answer : answers)
        pids.insert(answer.pid);
    return pids;
}

// Every answer tells of configuration `id`, with or without the rule "Added".
testing::AssertionResult all_at(const std::vector<ProcessState>& answers, unsigned id, bool added) {
    for (const auto& answer : answers) {
        if (answer.configId != id || answer.added != added)
            return testing::AssertionFailure()
                   << "worker " << answer.pid << " has configuration " << answer.configId
                   << (answer.added ? " with" : " without") << " the rule";
    }
    return testing::AssertionSuccess();
}

// A php-fpm pool whose workers start with configuration 1 (the rule "Base") from the cache.
class PoolUnderChange {
  public:
    PoolUnderChange(int workers, bool broadcasts)
        : daemon(daemon_config(json::array({kBase}), 1), broadcasts), config(dir), workers_(workers) {
        daemon.connect(config);
        harness::monitor::cache_rules(config, json::array({kBase}), 1);
        script_ = dir.write("state.php", kStateScript).string();
        pool_ = std::make_unique<FpmPool>(config, dir, workers);
    }

    // Requests until every worker has answered; what each request answered, in order.
    std::vector<ProcessState> every_worker() {
        std::vector<ProcessState> answers;
        std::set<long> pids;
        for (int i = 0; i < workers_ * 10 && static_cast<int>(pids.size()) < workers_; ++i) {
            answers.push_back(state_of(pool_->request(CgiRequest(script_))));
            pids.insert(answers.back().pid);
            ++requests_;
        }
        EXPECT_EQ(static_cast<int>(pids.size()), workers_) << "not every worker answered";
        // The events of these requests are all in once their ends are.
        EXPECT_TRUE(daemon.wait_for(MessageType::RSHUTDOWN, requests_)) << config.log();
        return answers;
    }

    // The workers' pids, after checking that each starts with configuration 1.
    std::set<long> meet_workers() {
        const auto answers = every_worker();
        EXPECT_TRUE(all_at(answers, 1, false));
        return pids_of(answers);
    }

    // A php-cgi process that waits until its own worker has fetched configuration `id`. Its
    // own event depends on whether the fetch beat its request's start: it is left out.
    ProcessState another_process(unsigned id) {
        const ProcessState state =
            state_of(harness::run_cgi(config, CgiRequest(script_, "GET", "id=" + std::to_string(id))));
        EXPECT_TRUE(daemon.wait_for(MessageType::RSHUTDOWN, ++requests_)) << config.log();
        othersAdded_ += added_events();
        return state;
    }

    // Waits until every process of `pids` logged `message` at `level`.
    testing::AssertionResult wait_logged_by(const std::set<long>& pids, int level,
                                            const std::string& message) const {
        const bool all = harness::eventually([&] {
            const std::string log = config.log();
            return std::all_of(pids.begin(), pids.end(),
                               [&](long pid) { return logged_by(log, pid, level, message) > 0; });
        });
        if (all) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "not every worker logged " << message << "\n" << config.log();
    }

    // Events of the rule "Added" sent by the pool's workers.
    size_t added_events() const {
        size_t found = 0;
        for (const auto& message : daemon.of_type(MessageType::MON_CUSTOM_EVENT))
            found += harness::monitor::parse_event(message).rule_name() == "Added";
        return found - othersAdded_;
    }

    DaemonFixture daemon;
    TempDir dir;
    PhpConfig config;

  private:
    int workers_;
    std::string script_;
    std::unique_ptr<FpmPool> pool_;
    size_t requests_ = 0;
    size_t othersAdded_ = 0;
};

TEST(ConfigurationChange, AProcessStartsWithTheConfigurationAnotherReceivedBeforeItsWorkerLogsIn) {
    DaemonFixture daemon(daemon_config(json::array({kAdded}), 7));
    TempDir dir;
    PhpConfig config(dir);
    daemon.connect(config);
    const std::string script = dir.write("state.php", kStateScript).string();

    const ProcessState first = state_of(harness::run_cgi(config, CgiRequest(script, "GET", "id=7")));
    ASSERT_EQ(first.configId, 7u) << config.log();
    EXPECT_EQ(logged_by(config.log(), first.pid, kInfo, "Applied new CONF with ID 7"), 1u);

    // The next process's worker never gets its login answered.
    Devd::ReplyFault silence;
    silence.swallow = true;
    daemon.daemon().setFault(MessageType::LOGIN, silence);
    const ProcessState second = state_of(harness::run_cgi(config, CgiRequest(script)));
    EXPECT_EQ(second.configId, 7u);
    EXPECT_TRUE(second.added) << "its rules come from the cached configuration";

    const std::string log = config.log();
    EXPECT_EQ(logged_by(log, second.pid, kInfo, "Using cached CONF with ID 7"), 1u) << log;
    EXPECT_EQ(logged_by(log, second.pid, kInfo, std::string(kRulesLoaded) + "7"), 1u) << log;
    EXPECT_EQ(logged_by(log, second.pid, kInfo, "Connected to the Quorix daemon"), 0u) << log;
    EXPECT_EQ(daemon.of_type(MessageType::LOGIN).size(), 2u);
    EXPECT_EQ(daemon.of_type(MessageType::GET_CONF_ID).size(), 1u) << "only the first process logged in";
}

TEST(ConfigurationChange, ABroadcastReachesEveryWorkerOfAPoolAtItsNextRequest) {
    if (!FpmPool::available()) GTEST_SKIP() << "php-fpm or cgi-fcgi is not installed";
    PoolUnderChange pool(3, true);
    const std::set<long> pids = pool.meet_workers();
    ASSERT_TRUE(harness::eventually([&] { return pool.daemon.daemon().subscriptions() >= pids.size(); }))
        << "every worker subscribes once logged in";

    // A rule is added.
    pool.daemon.daemon().setConfig(configuration(json::array({kBase, kAdded}), 2));
    ASSERT_TRUE(pool.wait_logged_by(pids, kDebug, std::string(kBroadcast) + "2"));
    const auto added = pool.every_worker();
    EXPECT_TRUE(all_at(added, 2, true));
    EXPECT_EQ(pids_of(added), pids) << "no worker was replaced";
    EXPECT_EQ(pool.added_events(), added.size());

    // And removed again.
    pool.daemon.daemon().setConfig(configuration(json::array({kBase}), 3));
    ASSERT_TRUE(pool.wait_logged_by(pids, kDebug, std::string(kBroadcast) + "3"));
    const auto removed = pool.every_worker();
    EXPECT_TRUE(all_at(removed, 3, false));
    EXPECT_EQ(pool.added_events(), added.size()) << "no more events of the removed rule";

    const std::string log = pool.config.log();
    for (const long pid : pids) {
        SCOPED_TRACE("worker " + std::to_string(pid));
        EXPECT_EQ(logged_by(log, pid, kDebug, kReloading), 2u) << "once per change";
        EXPECT_EQ(logged_by(log, pid, kInfo, std::string(kRulesLoaded) + "2"), 1u);
        EXPECT_EQ(logged_by(log, pid, kInfo, std::string(kRulesLoaded) + "3"), 1u);
    }
}

TEST(ConfigurationChange, WorkersThatMissTheBroadcastFindTheChangeInTheCache) {
    if (!FpmPool::available()) GTEST_SKIP() << "php-fpm or cgi-fcgi is not installed";
    PoolUnderChange pool(2, false);
    const std::set<long> pids = pool.meet_workers();

    // Nothing is broadcast; another process logs in, fetches the change and caches it.
    pool.daemon.daemon().setConfig(configuration(json::array({kBase, kAdded}), 2));
    ASSERT_EQ(pool.another_process(2).configId, 2u) << pool.config.log();

    const auto after = pool.every_worker();
    EXPECT_TRUE(all_at(after, 2, true));
    EXPECT_EQ(pids_of(after), pids) << "no worker was replaced";
    EXPECT_EQ(pool.added_events(), after.size());
    const std::string log = pool.config.log();
    for (const long pid : pids) {
        SCOPED_TRACE("worker " + std::to_string(pid));
        EXPECT_EQ(logged_by(log, pid, kInfo, "Applied new CONF with ID 2 from the cache"), 1u) << log;
        EXPECT_EQ(logged_by(log, pid, kDebug, kReloading), 1u);
        EXPECT_EQ(logged_by(log, pid, kDebug, std::string(kBroadcast) + "2"), 0u);
    }
}

}  // namespace
