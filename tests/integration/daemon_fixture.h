#pragma once

// The development daemon in-process, on a free port, for tests that run PHP
// against it and then look at what it received.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "devd/devd_config.h"
#include "devd/devd_daemon.h"
#include "php_harness.h"

namespace harness {

class DaemonFixture {
  public:
    // `configJson`: the daemon's configuration file content ("" for none); `metrics`: where
    // it serves /metrics; `otlp`: where it exports traces.
    explicit DaemonFixture(const std::string& configJson = "", bool publish = true,
                           Devd::MetricsSettings metrics = {}, Devd::Otlp::Settings otlp = {});
    ~DaemonFixture();

    Devd::Daemon& daemon() { return *daemon_; }
    const std::string& endpoint() const { return daemon_->endpoint(); }
    // Stops the daemon and starts it again on the same endpoints and job store, as a
    // restarted daemon would.
    void restart();
    // Points the PHP settings at this daemon.
    PhpConfig& connect(PhpConfig& config) const;

    std::vector<Devd::Received> received() const { return daemon_->received(); }
    std::vector<Devd::Received> of_type(Quorix::MessageType type) const;
    // Waits until `count` messages of `type` have arrived.
    bool wait_for(Quorix::MessageType type, size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
    // The type names received for one daemon request id, in arrival order.
    std::vector<std::string> types_of_request(uint32_t requestId) const;

  private:
    TempDir dir_;
    std::unique_ptr<Devd::Daemon> daemon_;
};

}  // namespace harness
