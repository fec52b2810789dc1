// The development daemon's metrics of received messages: the request data, monitoring
// events and URLs they are counted from. One Metrics lives across inputs, so that
// requests opened by one input are closed by others and the label bounds are reached.
#include <cstddef>
#include <cstdint>
#include <string>

#include "devd/devd_metrics.h"
#include "devd/devd_metrics_server.h"
#include "devd/devd_recorder.h"
#include "fuzz_support.h"

namespace {

// Far above what the bounded label values and series can render to.
constexpr std::size_t kMaxRenderedSize = 64u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Devd::Metrics metrics;
    static std::size_t runs = 0;
    metrics.observe(Devd::describe(Fuzz::received(data, size)));

    const std::string label = Devd::scriptLabel(Fuzz::text(data, size));
    Fuzz::require(!label.empty() && label.size() <= Devd::kMaxScriptLength, "a script label is short");
    Fuzz::require(label.find_first_of("?#") == std::string::npos, "no query in a script label");
    (void)Devd::parseListenAddress(Fuzz::text(data, size));
    if (++runs % 512 == 0)
        Fuzz::require(metrics.render().size() < kMaxRenderedSize, "the exposition stays bounded");
    return 0;
}
