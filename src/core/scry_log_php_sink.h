#pragma once

#include "support/klogger.h"

// Copies warnings and errors of the extension's log into PHP's own error log, as lines of
// that log: never displayed, never raised as PHP errors (a rule or the script's handler
// would take them for the application's). Only the PHP thread writes them: in every
// supported SAPI it is the process's main thread, forked workers included; the lines of
// the extension's own threads stay in its log file.
class ScryLogPhpSink : public KLogger::Sink {
  public:
    static constexpr int kLevel = 1;

    ScryLogPhpSink();
    // From the module's shutdown on, PHP's log (and the date functions it stamps lines
    // with) may be gone: the sink writes nothing more in this process.
    static void close() { s_open = false; }
    bool valid() const override { return true; }
    void print(int level, const char* file, int line, std::string_view prefix,
               std::string_view message) override;

  private:
    static inline bool s_open = false;
    bool busy_ = false;
};
