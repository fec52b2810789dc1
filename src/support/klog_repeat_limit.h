#pragma once

#include <atomic>

#include "support/klogger.h"

// A log message that one request can repeat without bound (once per frame of a runaway
// recursion): the first few of each request are written, the rest only counted, and the
// count is written once, as one line, when the request ends.
class KLogRepeatLimit {
  public:
    static constexpr unsigned long kWrittenPerRequest = 3;

    KLogRepeatLimit(int level, const char* file, int line, const char* format);
    KLogRepeatLimit(const KLogRepeatLimit&) = delete;
    KLogRepeatLimit& operator=(const KLogRepeatLimit&) = delete;

    // True when this occurrence is to be written; counts it either way.
    bool admit() { return occurrences_.fetch_add(1, std::memory_order_relaxed) < kWrittenPerRequest; }

    // At the end of a request: one line for every message that was held back, and a fresh
    // allowance for the next request.
    static void end_request();

  private:
    void summarize();

    const int level_;
    const char* const file_;
    const int line_;
    const char* const format_;
    std::atomic<unsigned long> occurrences_{0};
    KLogRepeatLimit* next_ = nullptr;
};

// KLOG for a message that may repeat without bound within a request.
#define KLOG_LIMITED(level, format, ...)                                                        \
    do {                                                                                        \
        if (KLogger::enabled(level)) {                                                          \
            static KLogRepeatLimit repeatLimit((level), __FILE__, __LINE__, (format));          \
            if (repeatLimit.admit())                                                            \
                KLogger::instance().printf((level), __FILE__, __LINE__, (format), __VA_ARGS__); \
        }                                                                                       \
    } while (0)
