#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The calls and includes of a request's code trace as INTERNAL spans below the request's
// span, each below the call it was made from.
namespace Devd::Otlp {

// Call spans of one trace at most; the request's span counts the rest.
inline constexpr std::size_t kMaxCallSpans = 1000;

class TraceCalls {
  public:
    // Takes a trace as the daemon decodes it (a tree of checkpoints with times in
    // milliseconds from its first). The outermost calls come first: when a trace holds more
    // than kMaxCallSpans, the deepest ones are left out, and every kept call's caller is kept.
    explicit TraceCalls(const nlohmann::json& trace);

    // Appends the spans below `parent`. The trace's last checkpoint, written as the request
    // shut down, is placed at `end`; nothing starts before `start`.
    void addSpans(const nlohmann::json& parent, std::uint64_t start, std::uint64_t end,
                  nlohmann::json& spans) const;
    // Calls not made spans: beyond the bound, or without a time.
    std::int64_t leftOut() const { return leftOut_; }
    bool truncated() const { return truncated_; }

  private:
    struct Call {
        double startMs = 0;
        std::optional<double> endMs;  // none while it never ended (the trace was cut)
        std::string name;
        nlohmann::json attributes;
        std::optional<std::string> error;
        std::ptrdiff_t caller = -1;  // index into calls_; -1 for the request itself
    };

    // Makes `node` a call span below `caller` if it is a timed call and there is room; its
    // index, or `caller` for what its children hang below instead.
    std::ptrdiff_t take(const nlohmann::json& node, std::ptrdiff_t caller);

    std::vector<Call> calls_;
    double endMs_ = 0;
    std::int64_t leftOut_ = 0;
    bool truncated_ = false;
};

}  // namespace Devd::Otlp
