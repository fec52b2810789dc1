#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "config.pb.h"
#include "devd/devd_recorder.h"

// Counts what the daemon receives, for Prometheus: requests, monitoring events, messages
// and jobs, kept and rendered in the Prometheus text format by prometheus-cpp. Label values are bounded: a
// label takes at most kMaxLabelValues distinct values, later ones count as "other".
namespace Devd {

// The script label of a request URL: the path alone (no scheme, host, query or fragment),
// with segments that look like ids (numbers, long hexadecimal runs, UUIDs) as ":id", cut
// to kMaxScriptLength bytes.
std::string scriptLabel(std::string_view url);

// "2xx" ... "5xx" for an HTTP status; "none" for 0 and other values.
std::string_view statusClass(std::int32_t status);

// Adds metrics/every_request = true to `set`: the extension then reports the data of every
// request, which the request metrics are counted from.
void askForEveryRequest(korva::protobuf::Config::Set& set);

inline constexpr std::size_t kMaxLabelValues = 200;
inline constexpr std::size_t kMaxScriptLength = 120;

// The distinct values one label has taken, at most kMaxLabelValues.
class LabelValues {
  public:
    // `value` itself while there is room for it, else "other".
    std::string admit(std::string_view value);

  private:
    std::set<std::string, std::less<>> seen_;
};

class Metrics {
  public:
    Metrics();
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // A message the daemon received, decoded (the intake's thread).
    void observe(const Received& received);
    // A message the daemon took in (and answered at once), and whether its intake kept it
    // for recording (the daemon thread).
    void accepted(bool kept);
    // How the bytes waiting for the recorder are read at each scrape.
    void setIntakeBacklog(std::function<std::size_t()> bytes) { intakeBacklog_ = std::move(bytes); }
    // A line of the job service (JOB_STARTED, JOB_FINISHED ...).
    void observeJobEvent(const nlohmann::json& event);
    // Where other parts of the daemon (the trace exporter) register their own metrics.
    prometheus::Registry& registry() { return *registry_; }
    // The text exposition of everything counted so far. The values are copied under each
    // series' own short lock and formatted after, so a scrape never delays the daemon.
    std::string render() const;

  private:
    // sapi, host, status class, script
    using RequestKey = std::tuple<std::string, std::string, std::string, std::string>;
    struct RequestSeries {
        prometheus::Counter* count;
        prometheus::Histogram* duration;
        prometheus::Histogram* peakMemory;
    };
    struct OpenRequest {
        std::string sapi, host, script;
        std::uint32_t pid = 0;
    };
    using Clock = std::chrono::steady_clock;

    RequestSeries& requestSeries(RequestKey key);
    void requestStarted(std::uint32_t id, const std::string& payload);
    void requestEnded(std::uint32_t id, const std::string& payload);
    void monitoringEvent(const std::string& payload);
    // Counts what a process dropped since its last report of its running total.
    void processDropped(const OpenRequest& request, std::uint64_t total);

    std::shared_ptr<prometheus::Registry> registry_;
    prometheus::Family<prometheus::Counter>& messages_;
    prometheus::Family<prometheus::Counter>& requests_;
    prometheus::Family<prometheus::Histogram>& durations_;
    prometheus::Family<prometheus::Histogram>& peakMemory_;
    prometheus::Gauge& openRequests_;
    prometheus::Family<prometheus::Counter>& events_;
    prometheus::Family<prometheus::Counter>& jobs_;
    prometheus::Family<prometheus::Histogram>& jobDurations_;
    prometheus::Family<prometheus::Counter>& dropped_;
    prometheus::Family<prometheus::Counter>& eventsCapped_;
    prometheus::Counter& accepted_;
    prometheus::Counter& intakeDropped_;
    prometheus::Gauge& intakeQueued_;
    std::function<std::size_t()> intakeBacklog_;
    std::array<prometheus::Counter*, 64> messageCounts_{};

    // What the label bounds and request pairing need; never taken by render().
    std::mutex mutex_;
    std::map<std::uint32_t, OpenRequest> open_;
    std::map<RequestKey, RequestSeries> series_;
    std::map<std::pair<std::string, std::uint32_t>, std::uint64_t> droppedSoFar_;  // by host and pid
    std::map<std::int64_t, std::pair<std::string, Clock::time_point>> runningJobs_;
    LabelValues sapis_, hosts_, scripts_, rules_, queues_, jobStatuses_;
};

}  // namespace Devd
