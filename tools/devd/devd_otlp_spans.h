#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "devd/devd_recorder.h"

// The requests PHP processes report, as OpenTelemetry spans in OTLP's JSON encoding: a
// SERVER span per request (HTTP semantic conventions), the PHP process as its resource,
// monitoring events as span events and PHP errors as exception events.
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

}  // namespace Devd::Otlp
