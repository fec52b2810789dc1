#pragma once

// Code traces as the daemon receives them (CT_HEADER, CT_DATA, CT_ADD_DATA), decoded into
// a readable tree, and that tree as an indented call log.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace Devd {

// The three bodies of one trace, after their request references.
struct TraceParts {
    std::string header;
    std::string data;
    std::string addData;
};

// The trace as JSON: its header, the STARTUP strings as "request", and "checkpoints" as a
// tree (calls and includes hold what happened inside them in "children"). nullopt with
// `error` when any part is malformed.
std::optional<nlohmann::json> decodeTrace(const TraceParts& parts, std::string& error);

// A decoded trace as text a developer reads like a call log.
std::string renderTrace(const nlohmann::json& trace);

// Collects the parts of each request's trace as they arrive.
class TraceAssembler {
  public:
    // The decoded trace (or {"error": ...}) once `requestId`'s CT_ADD_DATA arrived after its
    // header and data; nullopt while parts are missing or for other message types.
    std::optional<nlohmann::json> add(int type, std::uint32_t requestId, const std::string& body);

  private:
    std::map<std::uint32_t, TraceParts> pending_;
};

}  // namespace Devd
