#pragma once

// What the features see of PHP calls: a PhpFunction per function (identity,
// names, call statistics) and a PhpFrame per running call, each with four
// per-feature resource slots.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/php_engine.h"
#include "support/ktime.h"
#include "support/zend/zend_values.h"

namespace KorvaPHP {

// Four per-feature slots, indexed by a function resource id. A slot either
// owns nothing and points at an object (set_resource), or observes an object
// owned elsewhere (set_observed) and reads as empty once that owner lets go.
class PhpResourceStorage {
public:
    static constexpr int kSlots = 4;

    PhpResourceStorage() = default;
    PhpResourceStorage(const PhpResourceStorage&) = delete;
    PhpResourceStorage& operator=(const PhpResourceStorage&) = delete;
    virtual ~PhpResourceStorage();

    void set_resource(int id, void* pointer);
    void set_observed(int id, const std::shared_ptr<void>& object);
    void* get_resource(int id) const {
        const Slot& slot = slots_[static_cast<size_t>(id)];
        return slot.observer.expired() ? nullptr : slot.raw;
    }

private:
    struct Slot {
        std::shared_ptr<void> owner;
        std::weak_ptr<void> observer;
        void* raw = nullptr;
    };
    std::array<Slot, kSlots> slots_;
};

// Timing of one function's calls in a request. Counters are always kept; the
// clock is read only for functions whose durations a feature will read
// (`timed`, set by that feature before the call's timing starts).
struct CallStats {
    bool active = false;
    bool paused = false;
    bool timed = false;
    bool clocked = false;  // the running call's timing reads the clock
    int64_t depth = 0;
    int64_t calls = 0;
    KTime total_inclusive;
    KTime total_exclusive;
    KTime last_inclusive;
    KTime exclusive;
    KTime start;
    KTime resumed;

    void enter();
    void pause();
    void leave();
    void resume();
    KTime duration_inclusive() const;
    void reset();
};

class PhpFunction : public PhpResourceStorage {
public:
    PhpFunction(const zend_function& function, bool filtered);
    PhpFunction(const zend_op_array& opArray, bool filtered);

    // Identifier used by filters and rules: "Scope::name", "name", the file of
    // main code, "file:line" of a closure.
    static ZendString get_ident(uint8_t type, uint32_t fnFlags, const ZendString& name, const ZendString& scope,
                                const ZendString& file, uint32_t lineStart);
    // Display name: "Scope::name", with "{main}" or "{?}" for a missing name.
    static ZendString get_full_name(uint8_t type, uint32_t fnFlags, const ZendString& name, const ZendString& scope,
                                    const ZendString& file, uint32_t lineStart);

    const ZendString& ident() const;
    const ZendString& full_name() const;

    bool is_user() const { return type != ZEND_INTERNAL_FUNCTION; }
    bool never_cache() const { return fn_flags & ZEND_ACC_NEVER_CACHE; }
    // Internal functions that outlive the request keep their objects for the process.
    bool lives_for_process() const { return !is_user() && !never_cache(); }
    void reset();

    uint8_t type;
    uint32_t fn_flags;
    ZendString function_name;
    ZendString scope_name;
    ZendString file_name;
    uint32_t line_start = 0;
    uint32_t line_end = 0;
    CallStats stats;
    bool filtered;

private:
    mutable ZendString ident_;
    mutable ZendString fullName_;
};

class PhpFrame : public PhpResourceStorage {
public:
    enum Flags : uint8_t {
        kLive = 0x01,
        kKeepVariables = 0x02,
        kUserCode = 0x04,
        kCodeFrame = 0x08,
        kTopFrame = 0x10,
    };

    PhpFrame(zend_execute_data* executeData, PhpFunction* function, PhpFrame* previous);

    bool live() const { return flags & kLive; }
    bool user_code() const { return flags & kUserCode; }
    bool code_frame() const { return flags & kCodeFrame; }
    void keep_variables() { flags |= kKeepVariables; }

    void update();
    // The line the call is at now; `line` only follows it when update() runs.
    uint32_t current_line() const;
    void add_rval(zval* value) { return_value = value; }
    // Ends the frame by force: the engine frame is gone.
    void kill();
    // A new request-allocated array of the call's arguments (sensitive ones masked).
    zval* get_function_call_args(bool dereference) const;

    PhpFunction* function;
    uint8_t flags;
    PhpFrame* previous;
    zend_execute_data* execute_data;
    uint32_t line = 0;
    zval* this_ = nullptr;
    zval* return_value = nullptr;
};

// The arguments of one call as a PHP array; owns it.
class PhpFuncCallArgs {
public:
    PhpFuncCallArgs(const PhpFrame& frame, bool dereference);
    PhpFuncCallArgs(PhpFuncCallArgs&& other) noexcept;
    PhpFuncCallArgs(const PhpFuncCallArgs&) = delete;
    PhpFuncCallArgs& operator=(const PhpFuncCallArgs&) = delete;
    PhpFuncCallArgs& operator=(PhpFuncCallArgs&&) = delete;
    ~PhpFuncCallArgs();

    uint32_t count() const { return count_; }
    zval* arg(uint32_t index) const;
    zval* array() const { return value_; }

private:
    zval* value_;
    uint32_t count_ = 0;
};

// The engine's string hash (DJB times 33), for string-keyed tables of this layer.
struct PhpStringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return zend_inline_hash_func(text.data(), text.size()); }
};

}  // namespace KorvaPHP
