// The development daemon's metrics and trace spans of received messages: the request data,
// monitoring events and URLs they are made from, and the traceparent and header texts.
// One Metrics and one RequestSpans live across inputs, so that requests opened by one input
// are closed by others and the label bounds are reached.
#include <cstddef>
#include <cstdint>
#include <string>

#include "devd/devd_metrics.h"
#include "devd/devd_otlp_exporter.h"
#include "devd/devd_otlp_spans.h"
#include "devd/devd_recorder.h"
#include "fuzz_support.h"
#include "support/trace_context.h"

namespace {

// Far above what the bounded label values and series can render to.
constexpr std::size_t kMaxRenderedSize = 64u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Devd::Metrics metrics;
    static std::size_t runs = 0;
    static Devd::Otlp::RequestSpans spans;
    const Devd::Received received = Devd::describe(Fuzz::received(data, size));
    metrics.observe(received);
    if (const auto finished = spans.observe(received))
        Fuzz::require(finished->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() <
                          kMaxRenderedSize,
                      "a span stays bounded");

    const std::string label = Devd::scriptLabel(Fuzz::text(data, size));
    Fuzz::require(!label.empty() && label.size() <= Devd::kMaxScriptLength, "a script label is short");
    Fuzz::require(label.find_first_of("?#") == std::string::npos, "no query in a script label");
    if (const auto parent = TraceContext::parseTraceParent(Fuzz::text(data, size)))
        Fuzz::require(parent->traceId.size() == 32 && parent->spanId.size() == 16, "ids of their sizes");
    std::pair<std::string, std::string> header;
    std::string error;
    if (Devd::Otlp::parseHeader(std::string(Fuzz::text(data, size)), header, error))
        Fuzz::require(header.first.find_first_of(":\r\n") == std::string::npos, "a header name alone");
    if (++runs % 512 == 0)
        Fuzz::require(metrics.render().size() < kMaxRenderedSize, "the exposition stays bounded");
    return 0;
}
