#pragma once

#include <memory>
#include <string>
#include <thread>

#include "devd/devd_http_guard.h"

namespace httplib {
class Server;
}

namespace Devd {

class Metrics;

struct MetricsSettings {
    std::string address{};       // "HOST:PORT"; empty: no /metrics (port 0: any free one)
    std::string passwordFile{};  // holds a password hash; required off loopback
};

// Serves GET /metrics from `metrics` on a thread of its own, behind HTTP Basic auth when a
// password is set.
class MetricsServer {
  public:
    explicit MetricsServer(const Metrics& metrics);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Reads the password file, binds and starts serving; false with `error`.
    bool start(const MetricsSettings& settings, std::string& error);
    void stop();
    // "host:port" as bound.
    const std::string& address() const { return address_; }

  private:
    const Metrics& metrics_;
    HttpGuard guard_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::string address_;
};

}  // namespace Devd
