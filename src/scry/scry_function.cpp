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
    inclusive_ = KTime();
    exclusive_ = KTime();
}

void ScryCallTimer::enter(ScryFunction& function) {
    ++function.calls_;
    ++function.depth_;
    calls_.push_back(Call{&function, KTime::monotonicClock(), KTime()});
}

bool ScryCallTimer::leave(ScryFunction& function) {
    auto open = calls_.rbegin();
    while (open != calls_.rend() && open->function != &function)
        ++open;
    if (open == calls_.rend()) return false;
    const KTime now = KTime::monotonicClock();
    const size_t remaining = static_cast<size_t>(calls_.rend() - open) - 1;
    while (calls_.size() > remaining)
        end_top(now);
    return true;
}

void ScryCallTimer::leave_all() {
    const KTime now = KTime::monotonicClock();
    while (!calls_.empty())
        end_top(now);
}

void ScryCallTimer::end_top(const KTime& now) {
    const Call call = calls_.back();
    calls_.pop_back();
    const KTime took = now - call.start;
    ScryFunction& function = *call.function;
    function.exclusive_ += took - call.callees;
    if (function.depth_ > 0 && --function.depth_ == 0) function.inclusive_ += took;
    if (!calls_.empty()) calls_.back().callees += took;
}
