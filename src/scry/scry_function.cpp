/*
 * Keeps per-function call statistics and plugin call contexts for collected requests.
 * ScryCallTimer keeps a stack of open calls: enter pushes one, and leave or leave_all pops calls,
 * billing exclusive time after their callees and inclusive time only to the outermost call of a
 * recursion. ScryUserFunction adds a stack of call contexts, pushed only while some plugin traces
 * the function and matched to frames on leave.
 */
#include "scry/scry_function.h"

#include <functional>

#include "engine/korvaphp_php_frame.h"
#include "scry/scry_call_context.h"
#include "support/klogger.h"

ScryFunction::ScryFunction(const KorvaPHP::PhpFunction& function)
    : ident_(function.ident().view()),
      identHash_(std::hash<std::string_view>()(ident_)),
      fullName_(function.full_name().view()),
      user_(function.is_user()) {}

// Names and the ident hash stay; only the per-request counters return to zero.
void ScryFunction::reset() {
    calls_ = 0;
    depth_ = 0;
    inclusiveNanos_ = 0;
    exclusiveNanos_ = 0;
}

// ---- user functions ---------------------------------------------------------------------------

ScryUserFunction::ScryUserFunction(const KorvaPHP::PhpFunction& function)
    : ScryFunction(function),
      file_(function.file_name.view()),
      lineStart_(function.line_start),
      lineEnd_(function.line_end) {}

ScryUserFunction::~ScryUserFunction() = default;

void ScryUserFunction::reset() {
    ScryFunction::reset();
    traceCount_ = 0;
    contexts_.clear();
}

// Removing below zero is logged and ignored, so the count never goes negative.
void ScryUserFunction::removeTrace() {
    if (traceCount_ > 0) {
        --traceCount_;
        return;
    }
    KLOG(1, "Removing a trace from PHP user function {} with trace count zero", full_name());
}

void ScryUserFunction::enter(const KorvaPHP::PhpFrame& frame) {
    if (traceCount_ == 0) return;
    contexts_.push_back(std::make_unique<ScryCallContext>(*this, frame));
}

void ScryUserFunction::leave(const KorvaPHP::PhpFrame& frame) {
    if (contexts_.empty()) return;
    // Only the innermost context can match. A frame that does not match leaves the stack
    // untouched, which is the case when tracing began after this call entered.
    if (&contexts_.back()->frame() != &frame) {
        KLOG(1, "Leaving PHP user function {} without context", full_name());
        return;
    }
    contexts_.pop_back();
}

ScryCallContext* ScryUserFunction::callContext() {
    if (contexts_.empty()) return nullptr;
    ScryCallContext& context = *contexts_.back();
    if (!context.valid()) return nullptr;
    // The context is prepared lazily, on the first request for it; when preparing fails the caller
    // gets null.
    return context.isPrepared() || context.prepare() ? &context : nullptr;
}

// ---- call times ---------------------------------------------------------------------------

int64_t ScryCallTimer::now() {
    const KTime time = KTime::monotonicClock();
    return time.sec * KTime::kNanosPerSecond + time.nsec;
}

void ScryCallTimer::enter(ScryFunction& function) {
    ++function.calls_;
    ++function.depth_;
    // Storing excluded_ at entry lets took() subtract only time excluded while this call was open.
    calls_.push_back(Call{&function, now(), 0, excluded_});
}

bool ScryCallTimer::leave(ScryFunction& function) {
    // Searches from the innermost call. With the stack A,B,C and a leave of B, remaining is 1, so
    // C and then B are ended and A stays open.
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

ScryCallTimer::Times ScryCallTimer::running(const ScryFunction& function) const {
    for (auto open = calls_.rbegin(); open != calls_.rend(); ++open) {
        if (open->function != &function) continue;
        const int64_t at = now();
        const int64_t inclusive = took(*open, at);
        // Callees above it are still open: what they took so far is not its own either.
        int64_t callees = open->callees;
        // Only the call just above is still open, and its elapsed time already contains every
        // deeper open call. For example, 10ms elapsed, 3ms of closed callees and an open child at
        // 4ms give an exclusive time of 3ms.
        if (open != calls_.rbegin()) callees += took(*std::prev(open), at);
        return {inclusive, inclusive - callees};
    }
    return {0, 0};
}

void ScryCallTimer::end_top(int64_t ended) {
    const Call call = calls_.back();
    calls_.pop_back();
    const int64_t spent = took(call, ended);
    ScryFunction& function = *call.function;
    // Exclusive time is the call's elapsed time minus what its closed callees took.
    function.exclusiveNanos_ += spent - call.callees;
    // For recursion A→A, only the outer A's end, when depth drops to 0, adds inclusive time, so it
    // is counted once.
    if (function.depth_ > 0 && --function.depth_ == 0) function.inclusiveNanos_ += spent;
    // The finished call's whole time becomes a callee time of its caller.
    if (!calls_.empty()) calls_.back().callees += spent;
}
