/*
 * Validates incoming W3C traceparent header values and makes fresh random trace ids.
 * parseTraceParent checks the fixed 55-character layout first, then each hex field through
 * isLowerHex and isNonZeroHex; isTraceId applies the same 32-digit check. newTraceId keeps one
 * 64-bit generator per process and reseeds it whenever the process id changes.
 */
#include "support/trace_context.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace TraceContext {

namespace {

bool isLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isNonZeroHex(std::string_view text, std::size_t digits) {
    return text.size() == digits && isLowerHex(text) && text.find_first_not_of('0') != std::string_view::npos;
}

std::seed_seq::result_type entropy() {
    try {
        return std::random_device()();
    } catch (...) {
        // No entropy device: the clock still tells processes and moments apart.
        return static_cast<std::seed_seq::result_type>(
            std::chrono::high_resolution_clock::now().time_since_epoch().count());
    }
}

}  // namespace

std::optional<TraceParent> parseTraceParent(std::string_view header) {
    // version "-" trace-id "-" parent-id "-" flags
    if (header.size() != 55 || header[2] != '-' || header[35] != '-' || header[52] != '-')
        return std::nullopt;
    const auto version = header.substr(0, 2);
    if (!isLowerHex(version) || version == "ff" || !isLowerHex(header.substr(53, 2))) return std::nullopt;
    const auto traceId = header.substr(3, 32);
    const auto spanId = header.substr(36, 16);
    if (!isNonZeroHex(traceId, 32) || !isNonZeroHex(spanId, 16)) return std::nullopt;
    return TraceParent{std::string(traceId), std::string(spanId)};
}

bool isTraceId(std::string_view text) {
    return isNonZeroHex(text, 32);
}

std::string newTraceId() {
    static std::mt19937_64 generator;
    static pid_t seededFor = 0;
    // A forked child inherits the generator and seededFor, but its pid differs, so it reseeds; pid
    // 0 never matches a real process, so the first call always seeds.
    if (const pid_t pid = getpid(); pid != seededFor) {
        std::seed_seq seed{entropy(), entropy(), entropy(), entropy(),
                           static_cast<std::seed_seq::result_type>(pid)};
        generator.seed(seed);
        seededFor = pid;
    }
    const std::uint64_t high = generator();
    // The low bit is forced only when high is zero, so high 0 and low 0 give "...0001", never an
    // all-zero id.
    const std::uint64_t low = generator() | (high == 0 ? 1 : 0);
    return fmt::format("{:016x}{:016x}", high, low);
}

}  // namespace TraceContext
