#pragma once

#include <string>

#include <nlohmann/json.hpp>

// Fields of Scry records as the daemon's records hold them (devd_decode): the views read
// them through these.
namespace Devd::ScryJson {

// Bytes fields are text when they were UTF-8, {"base64": ...} otherwise; "" when absent.
std::string text(const nlohmann::json& payload, const char* field);

// A Duration ({"seconds", "nanos"}, either left out at zero) in milliseconds.
double milliseconds(const nlohmann::json& duration);

// A ZVal as PHP would write it: "text", 42, true, null, JSON for arrays and objects.
std::string phpValue(const nlohmann::json& value);

}  // namespace Devd::ScryJson
