#pragma once

// An OTLP/HTTP trace receiver for tests: decodes what it gets (gzip, OTLP's JSON encoding)
// and keeps each span with its resource; can hold its answers to play a slow endpoint.

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace harness {

class OtlpReceiver {
  public:
    struct Span {
        nlohmann::json resource;
        nlohmann::json span;
    };

    // On `port`; 0: any free one.
    explicit OtlpReceiver(int port = 0);
    ~OtlpReceiver();
    OtlpReceiver(const OtlpReceiver&) = delete;
    OtlpReceiver& operator=(const OtlpReceiver&) = delete;

    int port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/traces"; }
    // While on, exports are taken in but not answered.
    void hold(bool on);
    // Waits (bounded) until an export arrived, answered or held.
    bool waitForArrival();
    // Waits (bounded) until `count` spans came.
    bool waitForSpans(std::size_t count);
    std::vector<Span> spans();
    // A header of the last export.
    std::string header(const std::string& name);

  private:
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    std::size_t arrived_ = 0;
    std::vector<Span> spans_;
    httplib::Headers lastHeaders_;
};

// The attributes of an OTLP object (resource, span, event) as key -> value object.
std::map<std::string, nlohmann::json> otlpAttributes(const nlohmann::json& holder);

}  // namespace harness
