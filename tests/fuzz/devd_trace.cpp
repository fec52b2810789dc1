// The development daemon's trace decoder: a trace block and its additional data as they
// arrive over the wire, decoded and rendered; a malformed one is refused, never misread.
// A decoded trace also becomes OTLP call spans: bounded, each below a caller made before
// it, and inside the request's time.
// Input: u32 length of the trace block, the block, then the additional data. The header
// is built here, with fixed base addresses, so that pointers in the input can hit records.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "ct.pb.h"
#include "devd/devd_otlp_calls.h"
#include "devd/devd_trace_decode.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t kTraceBase = 0x1000000;
    constexpr std::uint64_t kAddDataBase = 0x2000000;
    if (size < 4) return 0;
    std::uint32_t traceSize = 0;
    std::memcpy(&traceSize, data, sizeof traceSize);
    const std::string_view rest = Fuzz::text(data + 4, size - 4);
    if (traceSize > rest.size()) return 0;
    Devd::TraceParts parts;
    parts.data = std::string(rest.substr(0, traceSize));
    parts.addData = std::string(rest.substr(traceSize));
    korva::protobuf::CT::Header header;
    header.set_format_version(1);
    header.set_trace_size(traceSize);
    header.set_add_data_size(static_cast<std::uint32_t>(parts.addData.size()));
    header.set_trace_base(kTraceBase);
    header.set_add_data_base(kAddDataBase);
    parts.header = header.SerializeAsString();
    std::string error;
    const auto trace = Devd::decodeTrace(parts, error);
    Fuzz::require(trace.has_value() != !error.empty(), "a trace or a reason, never both");
    if (trace) {
        const std::string text = Devd::renderTrace(*trace);
        Fuzz::require(!text.empty(), "a decoded trace renders");

        constexpr std::uint64_t kStart = 1'000'000, kEnd = 2'000'000;
        const nlohmann::json request = {{"traceId", "t"}, {"spanId", "request"}};
        nlohmann::json spans = nlohmann::json::array();
        Devd::Otlp::TraceCalls(*trace).addSpans(request, kStart, kEnd, spans);
        Fuzz::require(spans.size() <= Devd::Otlp::kMaxCallSpans, "call spans stay bounded");
        std::set<std::string> made = {"request"};
        for (const auto& span : spans) {
            Fuzz::require(made.count(span["parentSpanId"].get<std::string>()) == 1, "a caller comes first");
            made.insert(span["spanId"].get<std::string>());
            const auto begin = std::stoull(span["startTimeUnixNano"].get<std::string>());
            const auto finish = std::stoull(span["endTimeUnixNano"].get<std::string>());
            Fuzz::require(kStart <= begin && begin <= finish && finish <= kEnd, "inside the request");
        }
    }
    return 0;
}
