#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The pieces of OTLP's JSON encoding the daemon's spans are made of.
namespace Devd::Otlp {

inline constexpr int kSpanKindInternal = 1;
inline constexpr int kSpanKindServer = 2;
inline constexpr int kSpanKindClient = 3;
inline constexpr int kSpanKindConsumer = 5;
inline constexpr int kStatusError = 2;

// `bytes` random bytes as lower-case hexadecimal: a span id (8) or a trace id (16).
std::string randomHex(std::size_t bytes);

inline nlohmann::json attribute(std::string_view key, std::string_view value) {
    return {{"key", key}, {"value", {{"stringValue", value}}}};
}

// Not taken for a bool, as a pointer would be.
inline nlohmann::json attribute(std::string_view key, const char* value) {
    return attribute(key, std::string_view(value));
}

// OTLP's JSON encoding writes 64-bit integers as strings.
inline nlohmann::json attribute(std::string_view key, std::int64_t value) {
    return {{"key", key}, {"value", {{"intValue", std::to_string(value)}}}};
}

inline nlohmann::json attribute(std::string_view key, bool value) {
    return {{"key", key}, {"value", {{"boolValue", value}}}};
}

}  // namespace Devd::Otlp
