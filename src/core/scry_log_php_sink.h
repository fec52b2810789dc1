#pragma once

#include <sys/types.h>

#include "support/klogger.h"

// Copies warnings and errors of the extension's log into PHP's own error log.
// Only the thread that created it reaches the engine, and never re-entrantly:
// messages logged while PHP handles one of ours are dropped.
class ScryLogPhpSink : public KLogger::Sink {
  public:
    static constexpr int kLevel = 1;

    ScryLogPhpSink();
    bool valid() const override { return true; }
    void print(int level, const char* file, int line, std::string_view prefix,
               std::string_view message) override;

  private:
    pid_t ownerThread_;
    bool busy_ = false;
};
