#pragma once

// W3C Trace Context: the "traceparent" header a request may come with, and the trace id of
// a request that starts a trace of its own.

#include <optional>
#include <string>
#include <string_view>

namespace TraceContext {

// The trace and parent span of a "traceparent" header value; nullopt when it is not one
// (the version 00 form; ids not all zero).
struct TraceParent {
    std::string traceId;  // 32 lowercase hex digits
    std::string spanId;   // 16 lowercase hex digits
};
std::optional<TraceParent> parseTraceParent(std::string_view header);

// 32 lowercase hex digits, not all zero.
bool isTraceId(std::string_view text);

// A new random trace id. Seeded afresh in each process, so that the workers a pool forks
// never share a sequence.
std::string newTraceId();

}  // namespace TraceContext
