// Apache unloads and loads its modules again on every graceful reload (logrotate does one
// daily) and on a restart: the parent that survives must start the extension anew each time,
// keep serving without a failed request, and its new children must report as before.

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "monitor_support.h"

namespace {

using harness::ApacheServer;
using harness::DaemonFixture;
using harness::PhpConfig;
using harness::TempDir;
using harness::monitor::condition;
using harness::monitor::json;
using harness::monitor::rule;
using Quorix::MessageType;

// Reports an error event and says whether the extension's class is there in this generation.
constexpr const char* kScript = R"(<?php
trigger_error('probe ' . ($_GET['n'] ?? ''), E_USER_WARNING);
echo 'served ', $_GET['n'] ?? '', class_exists('QuorixSensitiveValue', false) ? '' : ' without QuorixSensitiveValue';
)";

// One client sending requests one after another, a few milliseconds apart, counting the
// answers that were not the script's.
class SteadyLoad {
  public:
    explicit SteadyLoad(const ApacheServer& server) : server_(server), thread_([this] { run(); }) {}
    ~SteadyLoad() { stop(); }

    // Holds the load back (after the request in flight) until resume().
    void pause() { gate_.lock(); }
    void resume() { gate_.unlock(); }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    size_t served() const { return served_; }
    const std::vector<std::string>& failures() const { return failures_; }

  private:
    void run() {
        for (size_t n = 0; running_; ++n) {
            {
                std::lock_guard<std::mutex> guard(gate_);
                const std::string id = "load-" + std::to_string(n);
                const auto response = server_.fetch("/index.php?n=" + id);
                if (response.status == 200 && response.body == "served " + id) {
                    ++served_;
                } else {
                    failures_.push_back(id + ": status " + std::to_string(response.status) + " " +
                                        response.body);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    const ApacheServer& server_;
    std::mutex gate_;
    std::atomic<bool> running_{true};
    std::atomic<size_t> served_{0};
    std::vector<std::string> failures_;
    std::thread thread_;
};

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST(ApacheReload, GracefulReloadsAndARestartKeepServingAndReporting) {
    if (!ApacheServer::available()) GTEST_SKIP() << "Apache with mod_php is not installed";
    const json rules =
        json::array({rule("php-error", 1, "Warnings", json::array({condition(1, "warning", 0, 32767)}))});
    DaemonFixture daemon(harness::monitor::daemon_config(rules));
    TempDir dir;
    PhpConfig config(dir);
    daemon.connect(config);
    config.set("quorix.log_verbosity_level", "2").set("display_errors", "0");
    harness::monitor::cache_rules(config, rules);
    dir.write("index.php", kScript);
    const ApacheServer server(config, dir.path(), dir);
    const auto errorLog = dir.path() / "httpd-error.log";
    const auto generations = [&] {
        return harness::count(read_text(errorLog), "resuming normal operations");
    };

    // A request after each reload, and the event it reported.
    const auto reported = [&](const std::string& id) {
        const auto response = server.fetch("/index.php?n=" + id);
        EXPECT_EQ(response.body, "served " + id) << read_text(errorLog);
        return harness::eventually(
            [&] {
                for (const auto& message : daemon.of_type(MessageType::MON_PHP_ERROR)) {
                    if (harness::monitor::parse_event(message).php_error().message() == "probe " + id)
                        return true;
                }
                return false;
            },
            std::chrono::seconds(15));
    };
    ASSERT_TRUE(reported("first")) << config.log();

    SteadyLoad load(server);
    struct Reload {
        const char* name;
        int signal;
    };
    const Reload reloads[] = {{"graceful-1", SIGUSR1},
                              {"graceful-2", SIGUSR1},
                              {"graceful-3", SIGUSR1},
                              {"restart", SIGHUP},
                              {"graceful-4", SIGUSR1}};
    for (const auto& reload : reloads) {
        // A restart ends the children at once, requests in flight included: that is Apache's
        // choice, so the load holds back while it happens.
        const bool hard = reload.signal == SIGHUP;
        if (hard) load.pause();
        const size_t before = generations();
        ASSERT_EQ(kill(server.pid(), reload.signal), 0);
        ASSERT_TRUE(harness::eventually([&] { return generations() > before || !server.running(); },
                                        std::chrono::seconds(30)))
            << reload.name << "\n"
            << read_text(errorLog);
        if (hard) load.resume();
        ASSERT_TRUE(server.running()) << reload.name << "\n" << read_text(errorLog);
        EXPECT_TRUE(reported(reload.name)) << reload.name << "\n" << config.log();
    }
    load.stop();
    EXPECT_GT(load.served(), 0u);
    EXPECT_TRUE(load.failures().empty())
        << load.failures().size() << " failed, first: " << load.failures().front();
    EXPECT_EQ(harness::count(read_text(errorLog), "exit signal"), 0u) << read_text(errorLog);
}

}  // namespace
