/*
 * Each limit adds itself to a mutex-guarded linked list when it is constructed, so end_request can
 * walk every limit, report what it held back and reset its count.
 */
#include "support/klog_repeat_limit.h"

#include <mutex>

namespace {

// Every limit that exists; each one is a static at its call site, made on first use.
std::mutex g_limitsMutex;
KLogRepeatLimit* g_limits = nullptr;

}  // namespace

KLogRepeatLimit::KLogRepeatLimit(int level, const char* file, int line, const char* format)
    : level_(level), file_(file), line_(line), format_(format) {
    std::lock_guard<std::mutex> guard(g_limitsMutex);
    next_ = g_limits;
    g_limits = this;
}

void KLogRepeatLimit::end_request() {
    std::lock_guard<std::mutex> guard(g_limitsMutex);
    for (KLogRepeatLimit* limit = g_limits; limit; limit = limit->next_)
        limit->summarize();
}

void KLogRepeatLimit::summarize() {
    // Reads and clears the count in one atomic step; for example, 5 occurrences against an
    // allowance of 3 report 2 more, and 3 or fewer report nothing.
    const unsigned long occurrences = occurrences_.exchange(0, std::memory_order_relaxed);
    if (occurrences <= kWrittenPerRequest || !KLogger::enabled(level_)) return;
    KLogger::instance().printf(level_, file_, line_, "Not logged {} more times in this request: {}",
                               occurrences - kWrittenPerRequest, format_);
}
