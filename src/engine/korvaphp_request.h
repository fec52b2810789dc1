#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/korvaphp_feature_request.h"
#include "support/ktime.h"

namespace KorvaPHP {

class Globals;

// Where a request is in PHP's request life. PHP reads the request (its body, variables and
// cookies, raising warnings and writing output) after the extension's activation and before
// its RINIT, and may still write or fail after its RSHUTDOWN: the engine hooks act on the
// script's events only while the request runs, keep what comes while it starts, and drop
// what comes after it ended.
enum class RequestPhase : uint8_t { Starting, Running, Ended };

// One PHP request from engine-extension activation to deactivation: its
// identity, URL and timer, the per-feature request objects, and the
// request-level messages RINIT, RINIT_DATA, RSHUTDOWN_DATA and RSHUTDOWN.
class Request {
  public:
    Request(Globals& globals, uint16_t requestId);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    bool activate();
    bool rinit();
    void rshutdown();
    void deactivate();

    bool send_rinit();
    bool send_rinit_data();
    bool send_rshutdown_data();
    bool send_rshutdown();
    // One more event a feature kept back by a per-request cap; returns how many so far. The
    // count goes with RSHUTDOWN_DATA.
    uint64_t count_capped_event() { return ++cappedEvents_; }

    static int64_t memory_usage();
    static int64_t memory_peak_usage();
    static std::optional<int64_t> memory_limit();
    static bool server_variables_pending();
    // The server variable `key` or "": asked of the SAPI while $_SERVER is not built yet, so
    // that reading it does not make the engine build $_SERVER (and $_ENV) for the script.
    static std::string server_variable(const std::string& key);
    // Reads the URL's parts with `lookup(key)`, which gives the server variable `key` or "".
    template <typename Lookup>
    void set_hostname_and_url(const Lookup& lookup);

    Globals& globals() { return globals_; }
    RequestPhase phase() const { return phase_; }
    bool running() const { return phase_ == RequestPhase::Running; }
    uint16_t id() const { return requestId_; }
    int32_t app_id() const { return appId_; }
    const std::string& method() const { return method_; }
    const std::string& host() const { return host_; }
    const std::string& script() const;
    const std::string& url() const { return url_; }
    // The W3C trace id of the request: its "traceparent" header's, else a new one. Chosen on
    // first use, the same for the application and the daemon.
    const std::string& trace_id();
    bool tracing() const { return tracing_; }
    // Off while the extension itself calls into the engine, so that its calls are not observed.
    void set_tracing(bool tracing) { tracing_ = tracing; }
    // Whether the request is traced at all (not HEAD or OPTIONS), whatever pauses the tracing
    // flag goes through.
    bool traced() const { return traced_; }
    // When the request object was made (monotonic clock).
    const KTime& created() const { return created_; }
    // Time from request start to shutdown (running until then).
    KTime elapsed() const { return timer_.elapsed(); }
    // The monotonic time the request started.
    KTime started() const { return timer_.started(); }
    // The access token of a collected request, carried by RINIT_DATA and RSHUTDOWN_DATA.
    void set_access_token(std::string token) { accessToken_ = std::move(token); }
    // The request object of the feature of type `FeatureType`, or null.
    template <typename FeatureType>
    FeatureType* feature() const {
        for (const auto& feature : features_) {
            if (auto* found = dynamic_cast<FeatureType*>(feature.get())) return found;
        }
        return nullptr;
    }

  private:
    // The configuration asks for the data of every request (metrics/every_request).
    static bool every_request_reported();

    static constexpr uint8_t kRinitDataSent = 0x01;
    static constexpr uint8_t kRshutdownDataSent = 0x02;
    static constexpr std::size_t kMaxTraceParent = 256;

    Globals& globals_;
    uint16_t requestId_;
    KTime created_;
    int32_t appId_ = -1;
    std::string method_;
    std::string host_;
    std::string url_;
    std::string traceParent_;  // the W3C "traceparent" header the request came with
    std::string traceId_;
    // Read when first asked for where $_SERVER was not built at request start.
    mutable std::string script_;
    mutable bool scriptPending_ = false;
    bool tracing_ = true;
    bool traced_ = true;
    KTime::Timer timer_;
    // In feature order; built once the request has its identity.
    std::vector<std::unique_ptr<FeatureRequest>> features_;
    uint8_t sent_ = 0;
    uint64_t cappedEvents_ = 0;
    RequestPhase phase_ = RequestPhase::Starting;
    std::string accessToken_;
};

}  // namespace KorvaPHP
