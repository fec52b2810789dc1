#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/ktime.h"

namespace KorvaPHP {
class PhpFrame;
class PhpFunction;
}  // namespace KorvaPHP

class ScryCallContext;
class ScryUserFunction;

// A function's ident with its hash, computed once: every user call looks its function up
// in the plugins' tables by ident.
struct ScryIdent {
    std::string_view text;
    size_t hash;
};

// Tables keyed by ident, looked up with a ScryIdent without hashing the text again.
struct ScryIdentHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
    size_t operator()(const ScryIdent& ident) const { return ident.hash; }
};
struct ScryIdentEqual {
    using is_transparent = void;
    static std::string_view text(std::string_view text) { return text; }
    static std::string_view text(const ScryIdent& ident) { return ident.text; }
    template <typename Left, typename Right>
    bool operator()(const Left& left, const Right& right) const {
        return text(left) == text(right);
    }
};
template <typename Value>
using ScryIdentMap = std::unordered_map<std::string, Value, ScryIdentHash, ScryIdentEqual>;

// Scry's mirror of one PHP function: what SCRY_FUNCTIONS reports of it, and the handle
// plugins trace it by. Names are copied, so the mirror does not depend on the engine's
// strings at report time.
class ScryFunction : public std::enable_shared_from_this<ScryFunction> {
  public:
    explicit ScryFunction(const KorvaPHP::PhpFunction& function);
    virtual ~ScryFunction() = default;
    ScryFunction(const ScryFunction&) = delete;
    ScryFunction& operator=(const ScryFunction&) = delete;

    // For the next request: statistics back to zero.
    virtual void reset();
    virtual void enter(const KorvaPHP::PhpFrame&) {}
    virtual void leave(const KorvaPHP::PhpFrame&) {}
    // The context of the innermost running traced call, built when needed; null when none.
    virtual ScryCallContext* callContext() { return nullptr; }
    virtual ScryUserFunction* as_user() { return nullptr; }

    // The key plugins trace the function under: "Class::method", "function", "file:line" of
    // a closure.
    ScryIdent ident() const { return {ident_, identHash_}; }
    const std::string& full_name() const { return fullName_; }
    bool is_user() const { return user_; }

    uint64_t calls() const { return calls_; }
    KTime inclusive() const { return KTime(0, inclusiveNanos_); }
    KTime exclusive() const { return KTime(0, exclusiveNanos_); }

  private:
    friend class ScryCallTimer;

    std::string ident_;
    size_t identHash_;
    std::string fullName_;
    bool user_;
    uint64_t calls_ = 0;
    // Open calls of this function; only the outermost one adds to the inclusive time, so
    // that recursion is not counted twice.
    uint32_t depth_ = 0;
    // Nanoseconds: sums of plain integers cost no normalisation at every call.
    int64_t inclusiveNanos_ = 0;
    int64_t exclusiveNanos_ = 0;
};

class ScryInternalFunction final : public ScryFunction {
  public:
    using ScryFunction::ScryFunction;
};

// A user function; while plugins trace it, each of its running calls has a call context.
class ScryUserFunction final : public ScryFunction {
  public:
    explicit ScryUserFunction(const KorvaPHP::PhpFunction& function);
    ~ScryUserFunction() override;

    void reset() override;
    // Pushes a call context when the function is traced.
    void enter(const KorvaPHP::PhpFrame& frame) override;
    // Drops the context of `frame`'s call: by frame, since the trace may have ended while
    // the call ran.
    void leave(const KorvaPHP::PhpFrame& frame) override;
    ScryCallContext* callContext() override;
    ScryUserFunction* as_user() override { return this; }

    // Counts the plugins' records that trace this function.
    void addTrace() { ++traceCount_; }
    void removeTrace();
    int32_t trace_count() const { return traceCount_; }

    const std::string& file() const { return file_; }
    uint32_t line_start() const { return lineStart_; }
    uint32_t line_end() const { return lineEnd_; }

  private:
    std::string file_;
    uint32_t lineStart_;
    uint32_t lineEnd_;
    int32_t traceCount_ = 0;
    // One per running traced call, the innermost last.
    std::deque<std::unique_ptr<ScryCallContext>> contexts_;
};

// Inclusive and exclusive call times of a collected request. Kept by Scry itself, so
// that requests without a token pay nothing for them: each open call remembers its
// start and the time its callees took. Time spent in plugin code is billed to no call.
class ScryCallTimer {
  public:
    struct Times {
        int64_t inclusiveNanos;
        int64_t exclusiveNanos;
    };

    ScryCallTimer() { calls_.reserve(kInitialDepth); }

    static int64_t now();
    void enter(ScryFunction& function);
    // Ends the innermost open call of `function`, and any call above it that the engine
    // left without telling (a bailout or an unwinding exception); false when it has none open.
    bool leave(ScryFunction& function);
    // Ends every open call, so that calls still running count up to now.
    void leave_all();
    // The times of the innermost open call of `function` so far; zero when it has none.
    Times running(const ScryFunction& function) const;
    // Takes the time since `since` (from now()) out of every open call.
    void exclude_since(int64_t since) { excluded_ += now() - since; }

  private:
    static constexpr size_t kInitialDepth = 256;

    struct Call {
        ScryFunction* function;
        int64_t start;
        int64_t callees;
        int64_t excludedAtStart;
    };
    int64_t took(const Call& call, int64_t ended) const {
        return ended - call.start - (excluded_ - call.excludedAtStart);
    }
    void end_top(int64_t now);

    std::vector<Call> calls_;
    int64_t excluded_ = 0;
};

// The mirrors that live as long as the process: those of internal functions that the
// engine keeps for the process. Shared by the requests of the process.
struct ScrySharedData {
    std::vector<std::shared_ptr<ScryFunction>> functions;
};
