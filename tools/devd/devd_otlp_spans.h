#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "devd/devd_recorder.h"

// The requests PHP processes report, as OpenTelemetry spans in OTLP's JSON encoding: a
// SERVER span per request (HTTP semantic conventions), the PHP process as its resource,
// monitoring events as span events and PHP errors as exception events. The job service's
// runs, as CONSUMER spans of their own.
namespace Devd::Otlp {

inline constexpr std::size_t kMaxOpenRequests = 4096;
inline constexpr std::size_t kMaxEventsPerSpan = 128;

class RequestSpans {
  public:
    // Takes one received message; the finished request as a ResourceSpans object when it
    // was the request's RSHUTDOWN_DATA.
    std::optional<nlohmann::json> observe(const Received& received);

  private:
    struct Open {
        nlohmann::json resource;
        nlohmann::json span;
    };

    void started(std::uint32_t id, const std::string& payload);
    std::optional<nlohmann::json> ended(std::uint32_t id, const std::string& payload);
    void event(std::uint32_t id, const std::string& payload);

    std::map<std::uint32_t, Open> open_;
};

// A job run from the job service's JOB_STARTED line to its JOB_FINISHED: a CONSUMER span
// with the queue, the job id, the attempt, the status and the result; an error unless the
// job completed. Called from the job service's thread.
class JobSpans {
  public:
    // Takes one line of the job service; the finished run as a ResourceSpans object when it
    // was the run's JOB_FINISHED.
    std::optional<nlohmann::json> observe(const nlohmann::json& event);

  private:
    struct Running {
        std::uint64_t start = 0;
        std::int64_t attempt = 1;
    };

    std::mutex mutex_;
    std::map<std::int64_t, Running> running_;  // by job id
};

}  // namespace Devd::Otlp
