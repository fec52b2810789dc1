// The daemon goes away and comes back while a php-fpm pool serves a steady stream of
// requests: no request fails, no worker crashes, and the events of every request served
// while the daemon was up reach it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "monitor_support.h"

namespace {

using harness::CgiRequest;
using harness::FpmPool;
using harness::monitor::json;
using harness::monitor::MonitorSetup;
using harness::monitor::parse_event;
using harness::monitor::rule;
using Quorix::MessageType;

// Where the daemon is while a request runs.
enum class Phase { Up, Down, UpAgain };

struct Served {
    int number;
    Phase startedIn;
    Phase endedIn;
    bool ok;
    std::string output;
};

// Runs requests numbered 1, 2, ... on a few client threads until stopped (or a bound is
// reached), noting the daemon's phase before and after each.
class LoadGenerator {
  public:
    static constexpr int kClients = 3;
    static constexpr int kMostRequests = 3000;

    LoadGenerator(const FpmPool& pool, std::string script, const std::atomic<Phase>& phase)
        : pool_(pool), script_(std::move(script)), phase_(phase) {
        for (int i = 0; i < kClients; ++i)
            clients_.emplace_back([this] { serve(); });
    }
    ~LoadGenerator() { stop(); }

    void stop() {
        stopping_ = true;
        for (auto& client : clients_)
            if (client.joinable()) client.join();
    }
    // Requests that ended in `phase` so far.
    size_t endedIn(Phase phase) const {
        std::lock_guard<std::mutex> guard(mutex_);
        size_t count = 0;
        for (const auto& request : served_)
            count += request.endedIn == phase;
        return count;
    }
    std::vector<Served> served() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return served_;
    }

  private:
    void serve() {
        while (!stopping_) {
            const int number = ++next_;
            if (number > kMostRequests) return;
            const Phase startedIn = phase_.load();
            const auto result = pool_.request(CgiRequest(script_, "GET", "n=" + std::to_string(number)));
            const Phase endedIn = phase_.load();
            const bool ok = result.exitCode == 0 &&
                            result.out.find("served " + std::to_string(number)) != std::string::npos;
            std::lock_guard<std::mutex> guard(mutex_);
            served_.push_back({number, startedIn, endedIn, ok, result.out + result.err});
        }
    }

    const FpmPool& pool_;
    const std::string script_;
    const std::atomic<Phase>& phase_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> next_{0};
    mutable std::mutex mutex_;
    std::vector<Served> served_;
    std::vector<std::thread> clients_;
};

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DaemonOutage, APoolUnderLoadLosesNoEventOfTheRequestsServedWhileTheDaemonWasUp) {
    if (!FpmPool::available()) GTEST_SKIP() << "php-fpm is not installed";
    MonitorSetup setup(json::array({rule("custom", 1, "Custom Event")}));
    const std::string script =
        setup.dir
            .write("index.php",
                   R"(<?php monitor_custom_event("load", $_GET['n']); echo "served ", $_GET['n'];)")
            .string();
    FpmPool pool(setup.config, setup.dir, 3);
    std::atomic<Phase> phase{Phase::Up};
    LoadGenerator load(pool, script, phase);
    const auto until = [&](Phase in, size_t requests) {
        ASSERT_TRUE(
            harness::eventually([&] { return load.endedIn(in) >= requests; }, std::chrono::seconds(60)));
    };

    until(Phase::Up, 30);
    phase = Phase::Down;
    setup.daemon.daemon().stop();
    // As long as a quick restart takes, and longer than a request's exchanges.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    until(Phase::Down, 20);
    // ZeroMQ closes the old listening socket in the background: its port may take a moment.
    ASSERT_TRUE(harness::eventually([&] { return setup.daemon.daemon().start(); }))
        << setup.daemon.daemon().error();
    phase = Phase::UpAgain;
    until(Phase::UpAgain, 30);
    load.stop();

    std::set<std::string> expected;
    for (const auto& request : load.served()) {
        EXPECT_TRUE(request.ok) << "request " << request.number << ": " << request.output;
        if (request.startedIn == request.endedIn && request.startedIn != Phase::Down)
            expected.insert(std::to_string(request.number));
    }
    const auto arrived = [&] {
        std::set<std::string> texts;
        for (const auto& message : setup.daemon.of_type(MessageType::MON_CUSTOM_EVENT))
            texts.insert(parse_event(message).custom_event().text());
        return texts;
    };
    EXPECT_TRUE(harness::eventually(
        [&] {
            const auto texts = arrived();
            return std::includes(texts.begin(), texts.end(), expected.begin(), expected.end());
        },
        std::chrono::seconds(30)))
        << expected.size() << " events expected, " << arrived().size() << " arrived\n"
        << setup.config.log();

    EXPECT_TRUE(pool.running());
    const std::string fpmLog = file_text(setup.dir.path() / "fpm.log");
    EXPECT_EQ(fpmLog.find("signal"), std::string::npos) << fpmLog;
    EXPECT_EQ(fpmLog.find("exited"), std::string::npos) << fpmLog;
}

}  // namespace
