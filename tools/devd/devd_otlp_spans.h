#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "devd/devd_otlp_calls.h"
#include "devd/devd_recorder.h"

// The requests PHP processes report, as OpenTelemetry spans in OTLP's JSON encoding: a
// SERVER span per request (HTTP semantic conventions), the PHP process as its resource,
// monitoring events as span events and PHP errors as exception events, the SQL statements
// of a collected request as CLIENT spans below it, and the calls of a code trace as
// INTERNAL spans below it. The job service's runs, as
// CONSUMER spans of their own.
namespace Devd::Otlp {

inline constexpr std::size_t kMaxOpenRequests = 4096;
inline constexpr std::size_t kMaxEventsPerSpan = 128;
// Statement spans of one request at most; the server span counts the rest.
inline constexpr std::size_t kMaxStatementSpans = 1000;
// Bytes of a statement's text in db.query.text at most; a longer text is cut, marked "…".
inline constexpr std::size_t kMaxQueryText = 8192;

class RequestSpans {
  public:
    // Takes one received message; the finished request as a ResourceSpans object when it
    // was the request's RSHUTDOWN_DATA.
    std::optional<nlohmann::json> observe(const Received& received);

  private:
    // A statement, timed from the request's start.
    struct Statement {
        std::uint64_t start = 0;
        std::uint64_t duration = 0;
        std::uint32_t connection = 0;
        std::string operation;  // "SELECT" ..., or "" for another kind
        std::string text;
        std::optional<std::string> error;
    };
    struct Open {
        nlohmann::json resource;
        nlohmann::json span;
        std::map<std::uint32_t, std::string> databases;  // db.system by connection id
        std::vector<Statement> statements;
        std::int64_t statementsLeftOut = 0;
        std::optional<TraceCalls> calls;
    };

    void started(std::uint32_t id, const std::string& payload);
    std::optional<nlohmann::json> ended(std::uint32_t id, const std::string& payload);
    void event(std::uint32_t id, const std::string& payload);
    void connections(std::uint32_t id, const std::string& payload);
    void statements(std::uint32_t id, const std::string& payload);
    void trace(std::uint32_t id, const nlohmann::json& record);
    // The statements of `request` as spans below its span, which starts at `start`.
    static void addStatementSpans(const Open& request, std::uint64_t start, nlohmann::json& spans);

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
