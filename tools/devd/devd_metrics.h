#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.pb.h"
#include "devd/devd_recorder.h"

// Counts what the daemon receives, for Prometheus: requests, monitoring events, messages
// and jobs, rendered in the Prometheus text format. Label values are bounded: a label
// takes at most kMaxLabelValues distinct values, later ones count as "other".
namespace Devd {

// The script label of a request URL: the path alone (no scheme, host, query or fragment),
// with segments that look like ids (numbers, long hexadecimal runs, UUIDs) as ":id", cut
// to kMaxScriptLength bytes.
std::string scriptLabel(std::string_view url);

// "2xx" ... "5xx" for an HTTP status; "none" for 0 and other values.
std::string_view statusClass(std::int32_t status);

// Escapes a label value for the text format (backslash, double quote, line feed).
std::string escapeLabelValue(std::string_view value);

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

// A cumulative histogram over fixed upper bounds (the +Inf bucket is implied).
class Histogram {
  public:
    explicit Histogram(std::span<const double> bounds) : bounds_(bounds), counts_(bounds.size(), 0) {}
    void observe(double value);
    // Appends the _bucket, _sum and _count lines of `name` with `labels` ("a=\"x\"" ...).
    void render(std::string& out, std::string_view name, std::string_view labels) const;

  private:
    std::span<const double> bounds_;
    std::vector<std::uint64_t> counts_;  // per bucket, not cumulative
    std::uint64_t count_ = 0;
    double sum_ = 0;
};

class Metrics {
  public:
    // A message the daemon received (daemon thread).
    void observe(const Received& received);
    // A line of the job service (JOB_STARTED, JOB_FINISHED ...).
    void observeJobEvent(const nlohmann::json& event);
    // The text exposition of everything counted so far.
    std::string render() const;

  private:
    // sapi, host, status class, script
    using RequestKey = std::tuple<std::string, std::string, std::string, std::string>;
    struct RequestSeries {
        std::uint64_t count = 0;
        Histogram duration;
        Histogram peakMemory;
        RequestSeries();
    };
    struct OpenRequest {
        std::string sapi, host, script;
    };
    using Clock = std::chrono::steady_clock;

    static std::string requestLabels(const RequestKey& key);
    void requestStarted(std::uint32_t id, const std::string& payload);
    void requestEnded(std::uint32_t id, const std::string& payload);
    void monitoringEvent(const std::string& payload);

    mutable std::mutex mutex_;
    std::array<std::uint64_t, 64> messages_{};
    std::map<std::uint32_t, OpenRequest> open_;
    std::map<RequestKey, RequestSeries> requests_;
    std::map<std::pair<std::string, std::string>, std::uint64_t> events_;  // rule, type
    std::map<std::pair<std::string, std::string>, std::uint64_t> jobs_;    // queue, status
    std::map<std::string, Histogram> jobDurations_;                        // by queue
    std::map<std::int64_t, std::pair<std::string, Clock::time_point>> runningJobs_;
    LabelValues sapis_, hosts_, scripts_, rules_, queues_;
};

}  // namespace Devd
