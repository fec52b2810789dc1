#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

// Sends spans to an OpenTelemetry endpoint over OTLP/HTTP (JSON, gzip) from a thread of
// its own. The daemon only queues: a slow or dead endpoint fills the bounded queue, and
// what does not fit is dropped and counted, never waited for.
namespace Devd::Otlp {

struct Settings {
    std::string endpoint{};  // the traces URL, e.g. http://collector:4318/v1/traces; empty: off
    std::vector<std::pair<std::string, std::string>> headers{};  // sent with every export
    std::size_t maxQueued = 8192;                                // requests waiting, at most
    std::size_t batchSize = 512;                                 // requests per export, at most
    std::chrono::milliseconds linger{1000};                      // how long a part batch waits for more
    std::chrono::milliseconds timeout{10000};                    // one export, connection included
    std::chrono::milliseconds firstRetry{200};                   // backoff after the first failure...
    std::chrono::milliseconds longestRetry{30000};               // ...doubling up to this
};

// "Name: value" as given to --otlp-header; false with `error` when it is not one.
bool parseHeader(const std::string& text, std::pair<std::string, std::string>& header, std::string& error);

// The gzip stream of `data`.
std::string gzip(const std::string& data);

class Exporter {
  public:
    Exporter(Settings settings, prometheus::Registry& registry);
    ~Exporter();
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;

    void start();
    // Ends the thread; what is still queued is dropped.
    void stop();
    // Queues one request's ResourceSpans; never blocks.
    void push(nlohmann::json resourceSpans);

  private:
    enum class Outcome { Sent, Retry, Rejected };

    void run();
    // Waits until a batch is due or the exporter stops; the batch (empty when stopping).
    std::vector<nlohmann::json> nextBatch();
    Outcome send(const std::string& body);
    void drop(std::size_t count);

    Settings settings_;
    prometheus::Counter& exported_;
    prometheus::Counter& dropped_;
    prometheus::Counter& failures_;
    prometheus::Gauge& queueLength_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<nlohmann::json> queue_;
    std::atomic<bool> stopping_{false};  // also read by a transfer under way
    std::thread thread_;
};

}  // namespace Devd::Otlp
