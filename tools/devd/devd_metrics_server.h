#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace httplib {
class Server;
}

namespace Devd {

class Metrics;

// "host:port" (or "[v6]:port") split in two; nullopt when it is neither.
struct ListenAddress {
    std::string host;
    int port = 0;
};
std::optional<ListenAddress> parseListenAddress(std::string_view text);

// Serves GET /metrics from `metrics` on a thread of its own.
class MetricsServer {
  public:
    explicit MetricsServer(const Metrics& metrics);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Binds (port 0: any free one) and starts serving; false with `error` when the address
    // cannot be bound.
    bool start(const ListenAddress& address, std::string& error);
    void stop();
    // "host:port" as bound.
    const std::string& address() const { return address_; }

  private:
    const Metrics& metrics_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::string address_;
};

}  // namespace Devd
