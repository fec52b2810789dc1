/*
 * Turns the call tree of a PHP trace into OTLP child spans. The constructor walks the checkpoints
 * breadth first and keeps each function, method or include call together with the index of its
 * nearest kept ancestor, while tracking the latest time seen in the tree. addSpans then maps the
 * process's millisecond times onto the parent span's nanosecond window, counting back from that
 * latest time to the window's end. Calls beyond kMaxCallSpans, or without a start time, are only
 * counted in leftOut_.
 */
#include "devd/devd_otlp_calls.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <utility>

#include "devd/devd_otlp_json.h"

namespace Devd::Otlp {

namespace {

// An empty object lets functionName fall back to "{unknown}" when a node has no "function".
const nlohmann::json kNoFunction = nlohmann::json::object();

bool isCall(const std::string& type) {
    return type == "FUNCTION_CALL" || type == "METHOD_CALL";
}

// "Report::render", "add", "{closure}"; "{unknown}" for a record without a name.
std::string functionName(const nlohmann::json& function) {
    const std::string name = function.value("name", std::string("{unknown}"));
    const std::string scope = function.value("class", std::string());
    // Class "Report" with name "render" gives "Report::render".
    return scope.empty() ? name : scope + "::" + name;
}

std::uint64_t toNanos(double milliseconds) {
    const double nanos = milliseconds * 1e6;
    // Zero, negative and NaN times give 0, since NaN fails the comparison.
    if (!(nanos > 0)) return 0;
    // Values near 2^64 and above saturate instead of overflowing the cast.
    if (nanos >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
    // Rounds to nearest, so 1.5 ms gives 1500000 ns.
    return static_cast<std::uint64_t>(nanos + 0.5);
}

std::optional<double> time(const nlohmann::json& node, const char* key) {
    const auto found = node.find(key);
    // A missing or non-numeric time is absent rather than 0.
    if (found == node.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

}  // namespace

TraceCalls::TraceCalls(const nlohmann::json& trace) {
    if (!trace.contains("checkpoints")) return;
    truncated_ = trace.value("truncated", false);
    // Breadth first: the outermost calls are the ones kept when there are too many.
    std::deque<std::pair<const nlohmann::json*, std::ptrdiff_t>> pending;
    for (const auto& node : trace["checkpoints"])
        pending.emplace_back(&node, -1);
    while (!pending.empty()) {
        const auto [node, caller] = pending.front();
        pending.pop_front();
        for (const char* key : {"ms", "end_ms"})
            if (const auto ms = time(*node, key)) endMs_ = std::max(endMs_, *ms);
        // A node that is not kept passes its caller through, so its children attach to the nearest
        // kept ancestor. Parents are taken before their children, so a caller index is always
        // lower than the child's index.
        const std::ptrdiff_t below = take(*node, caller);
        if (const auto children = node->find("children"); children != node->end())
            for (const auto& child : *children)
                pending.emplace_back(&child, below);
    }
}

std::ptrdiff_t TraceCalls::take(const nlohmann::json& node, std::ptrdiff_t caller) {
    const std::string type = node.value("type", std::string());
    const bool include = type == "INCLUDE_CALL";
    // Other node types are neither kept nor counted in leftOut_.
    if (!include && !isCall(type)) return caller;
    const auto start = time(node, "ms");
    if (!start || calls_.size() >= kMaxCallSpans) {
        ++leftOut_;
        return caller;
    }
    Call call;
    call.startMs = *start;
    call.endMs = time(node, "end_ms");
    call.caller = caller;
    call.attributes = nlohmann::json::array();
    if (include) {
        const std::string file = node.value("included", std::string());
        call.name = "include " + file;
        call.attributes.push_back(attribute("code.file.path", file));
    } else {
        const auto found = node.find("function");
        const nlohmann::json& function = found != node.end() ? *found : kNoFunction;
        call.name = functionName(function);
        call.attributes.push_back(attribute("code.function.name", call.name));
        if (function.contains("file")) {
            call.attributes.push_back(attribute("code.file.path", function["file"].get<std::string>()));
            // The line number is 0 when a file is given without a line.
            call.attributes.push_back(attribute("code.line.number", function.value("line", std::int64_t{0})));
        }
    }
    // With no class on the exception, the error reads "threw an exception".
    if (node.contains("exception"))
        call.error = "threw " + node["exception"].value("class", std::string("an exception"));
    if (node.value("unclosed", false)) call.attributes.push_back(attribute("quorix.code.unclosed", true));
    calls_.push_back(std::move(call));
    return static_cast<std::ptrdiff_t>(calls_.size() - 1);
}

void TraceCalls::addSpans(const nlohmann::json& parent, std::uint64_t start, std::uint64_t end,
                          nlohmann::json& spans) const {
    // The trace's clock is the process's own: its times count back from the request's end.
    const auto at = [&](double ms) {
        // With endMs_ 200, end at 1000000000 ns and a call at 150 ms, 50 ms (50000000 ns) is taken
        // off to give 950000000. Results are clamped into [start, end], with end as the lower
        // bound too when start is after end.
        return std::clamp(end - std::min(end, toNanos(endMs_ - ms)), std::min(start, end), end);
    };
    std::vector<std::string> ids;
    ids.reserve(calls_.size());
    for (const auto& call : calls_) {
        // Ids are made in call order, so ids[call.caller] already exists for any caller that is
        // kept.
        ids.push_back(randomHex(8));
        const std::uint64_t begin = at(call.startMs);
        nlohmann::json span = {
            {"traceId", parent["traceId"]},
            {"spanId", ids.back()},
            {"parentSpanId", call.caller < 0 ? parent["spanId"] : nlohmann::json(ids[call.caller])},
            {"name", call.name},
            {"kind", kSpanKindInternal},
            {"startTimeUnixNano", std::to_string(begin)},
            // Never before its start, whatever the times recorded.
            {"endTimeUnixNano", std::to_string(std::max(begin, at(call.endMs.value_or(endMs_))))},
            {"attributes", call.attributes}};
        // Only calls that threw get a status.
        if (call.error) span["status"] = {{"code", kStatusError}, {"message", *call.error}};
        spans.push_back(std::move(span));
    }
}

}  // namespace Devd::Otlp
