#pragma once

// Helpers for tests of the engine layer: the recording probe's log, split per
// request and checked for balance, and a daemon whose monitoring rules reach
// the PHP processes under test.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "php_harness.h"

namespace harness {

// The probe's log in the PhpConfig's temporary directory; creating the object
// switches the probe on for every later request.
class ProbeLog {
  public:
    explicit ProbeLog(const PhpConfig& config);
    std::string text() const;
    void clear() const;
    // The events of each request, from "activate" to "deactivate"; an
    // exception dump's frame lines are appended to their "exception" line.
    std::vector<std::vector<std::string>> requests() const;

  private:
    fs::path path_;
};

// What one request's events must satisfy whatever the script did: every frame
// entered was left again, nothing was open after the forced end at request
// end, and the request was closed.
testing::AssertionResult balanced(const std::vector<std::string>& events);

// Events that start with `prefix`.
std::vector<std::string> starting_with(const std::vector<std::string>& events, const std::string& prefix);

// The daemon configuration carrying `rulesJson` (a JSON array) as monitor.rules.
std::string monitor_config(const std::string& rulesJson);

// Runs php-cgi with a trivial script until the configuration cache holds the
// daemon's configuration, so that the next processes start with its rules.
testing::AssertionResult warm_config_cache(const PhpConfig& config);

// The lines of the extension's log at warning level or worse.
std::vector<std::string> warnings_in(const std::string& log);

// What the daemon received for one request, in arrival order.
struct RequestMessages {
    ProcessResult result;
    std::vector<Devd::Received> messages;
    std::vector<Devd::Received> of_type(Quorix::MessageType type) const;
};

// A php-fpm pool of one worker against a daemon that serves `rulesJson` (a
// JSON array) as monitoring rules; ready() once the worker applies them.
// `configure` adjusts the PHP configuration before the pool starts.
class MonitoredPool {
  public:
    explicit MonitoredPool(const std::string& rulesJson,
                           const std::map<std::string, std::string>& settings = {},
                           const std::function<void(PhpConfig&)>& configure = {});
    ~MonitoredPool();
    bool ready() const { return ready_; }
    // Runs one request and returns what the daemon received for it.
    RequestMessages request(const CgiRequest& request) const;

    DaemonFixture daemon;
    TempDir dir;
    PhpConfig config;

  private:
    std::unique_ptr<FpmPool> pool_;
    bool ready_ = false;
};

}  // namespace harness
