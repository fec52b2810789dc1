#include "scry/scry_function.h"

#include "engine/korvaphp_php_frame.h"

ScryFunction::ScryFunction(const KorvaPHP::PhpFunction& function)
    : fullName_(function.full_name().view()), user_(function.is_user()) {
    if (user_) {
        file_ = function.file_name.view();
        lineStart_ = function.line_start;
        lineEnd_ = function.line_end;
    }
}

void ScryFunction::reset() {
    calls_ = 0;
    depth_ = 0;
    inclusiveNanos_ = 0;
    exclusiveNanos_ = 0;
}

int64_t ScryCallTimer::now() {
    const KTime time = KTime::monotonicClock();
    return time.sec * KTime::kNanosPerSecond + time.nsec;
}

void ScryCallTimer::enter(ScryFunction& function) {
    ++function.calls_;
    ++function.depth_;
    calls_.push_back(Call{&function, now(), 0});
}

bool ScryCallTimer::leave(ScryFunction& function) {
    auto open = calls_.rbegin();
    while (open != calls_.rend() && open->function != &function)
        ++open;
    if (open == calls_.rend()) return false;
    const int64_t ended = now();
    const size_t remaining = static_cast<size_t>(calls_.rend() - open) - 1;
    while (calls_.size() > remaining)
        end_top(ended);
    return true;
}

void ScryCallTimer::leave_all() {
    const int64_t ended = now();
    while (!calls_.empty())
        end_top(ended);
}

void ScryCallTimer::end_top(int64_t ended) {
    const Call call = calls_.back();
    calls_.pop_back();
    const int64_t took = ended - call.start;
    ScryFunction& function = *call.function;
    function.exclusiveNanos_ += took - call.callees;
    if (function.depth_ > 0 && --function.depth_ == 0) function.inclusiveNanos_ += took;
    if (!calls_.empty()) calls_.back().callees += took;
}
