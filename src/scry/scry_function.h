#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/ktime.h"

namespace KorvaPHP {
class PhpFunction;
}

// Scry's mirror of one PHP function: what SCRY_FUNCTIONS reports of it. Names are
// copied, so the mirror does not depend on the engine's strings at report time.
class ScryFunction {
  public:
    explicit ScryFunction(const KorvaPHP::PhpFunction& function);

    const std::string& full_name() const { return fullName_; }
    bool is_user() const { return user_; }
    const std::string& file() const { return file_; }
    uint32_t line_start() const { return lineStart_; }
    uint32_t line_end() const { return lineEnd_; }

    uint64_t calls() const { return calls_; }
    KTime inclusive() const { return KTime(0, inclusiveNanos_); }
    KTime exclusive() const { return KTime(0, exclusiveNanos_); }
    // For the next request: statistics back to zero.
    void reset();

  private:
    friend class ScryCallTimer;

    std::string fullName_;
    std::string file_;
    uint32_t lineStart_ = 0;
    uint32_t lineEnd_ = 0;
    bool user_;
    uint64_t calls_ = 0;
    // Open calls of this function; only the outermost one adds to the inclusive time, so
    // that recursion is not counted twice.
    uint32_t depth_ = 0;
    // Nanoseconds: sums of plain integers cost no normalisation at every call.
    int64_t inclusiveNanos_ = 0;
    int64_t exclusiveNanos_ = 0;
};

// Inclusive and exclusive call times of a collected request. Kept by Scry itself, so
// that requests without a token pay nothing for them: each open call remembers its
// start and the time its callees took.
class ScryCallTimer {
  public:
    ScryCallTimer() { calls_.reserve(kInitialDepth); }

    void enter(ScryFunction& function);
    // Ends the innermost open call of `function`, and any call above it that the engine
    // left without telling (a bailout or an unwinding exception); false when it has none open.
    bool leave(ScryFunction& function);
    // Ends every open call, so that calls still running count up to now.
    void leave_all();

  private:
    static constexpr size_t kInitialDepth = 256;

    struct Call {
        ScryFunction* function;
        int64_t start;
        int64_t callees;
    };
    static int64_t now();
    void end_top(int64_t now);

    std::vector<Call> calls_;
};

// The mirrors that live as long as the process: those of internal functions that the
// engine keeps for the process. Shared by the requests of the process.
struct ScrySharedData {
    std::vector<std::shared_ptr<ScryFunction>> functions;
};
