#pragma once

// What the features see of PHP calls: a PhpFunction per function (identity,
// names, call statistics) and a PhpFrame per running call, each with four
// per-feature resource slots.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>

#include "core/php_engine.h"
#include "support/ktime.h"
#include "support/zend/zend_values.h"

namespace KorvaPHP {

// Four per-feature slots, indexed by a function resource id. A slot either
// points at an object that its feature keeps alive for as long as the storage
// (set_resource), or observes an object owned elsewhere (set_observed) and
// reads as empty once that owner lets go.
class PhpResourceStorage {
  public:
    static constexpr int kSlots = 4;

    PhpResourceStorage() = default;
    PhpResourceStorage(const PhpResourceStorage&) = delete;
    PhpResourceStorage& operator=(const PhpResourceStorage&) = delete;
    virtual ~PhpResourceStorage() {
        if (inUse_) release_slots();
    }

    void set_resource(int id, void* pointer);
    void set_observed(int id, const std::shared_ptr<void>& object);
    void* get_resource(int id) const {
        if (!(inUse_ & bit(id))) return nullptr;
        const Slot& slot = slot_at(id);
        return slot.owned || !slot.observer.expired() ? slot.raw : nullptr;
    }

  private:
    struct Slot {
        std::weak_ptr<void> observer;
        void* raw = nullptr;
        // Set by set_resource: the storage's own handle, which never deletes, keeps it readable.
        bool owned = false;
    };

    static constexpr uint8_t bit(int id) { return static_cast<uint8_t>(1u << id); }
    // The slot, built on first use: a frame is built for every call and most never get one.
    Slot& used_slot(int id);
    void release_slots();
    const Slot& slot_at(int id) const {
        return *std::launder(reinterpret_cast<const Slot*>(slots_[static_cast<size_t>(id)]));
    }

    alignas(Slot) std::byte slots_[kSlots][sizeof(Slot)];
    uint8_t inUse_ = 0;
};

// Timing of one function's calls in a request. Counters are always kept; the
// clock is read only for functions whose durations a feature will read
// (`timed`, set by that feature before the call's timing starts), and only
// at the call's start and end. No feature reads exclusive time, which would
// cost a clock read (and a pause and resume) at every call made inside a
// timed one, so none is kept.
struct CallStats {
    bool active = false;
    bool timed = false;
    bool clocked = false;  // the running call's timing reads the clock
    int64_t depth = 0;
    int64_t calls = 0;
    KTime total_inclusive;
    KTime last_inclusive;
    KTime start;

    // Run on every observed call, so they are kept inline.
    void enter() {
        if (active) return;
        ++calls;
        clocked = timed;
        if (depth == 0 && clocked) start_clock();
        ++depth;
        active = true;
    }
    void leave() {
        if (!active) return;
        --depth;
        active = false;
        if (clocked) stop_clock();
    }
    KTime duration_inclusive() const;
    void reset();

  private:
    void start_clock();
    void stop_clock();
};

class PhpFunction : public PhpResourceStorage {
  public:
    PhpFunction(const zend_function& function, bool filtered);
    PhpFunction(const zend_op_array& opArray, bool filtered);

    // Identifier used by filters and rules: "Scope::name", "name", the file of
    // main code, "file:line" of a closure.
    static ZendString get_ident(uint8_t type, uint32_t fnFlags, const ZendString& name,
                                const ZendString& scope, const ZendString& file, uint32_t lineStart);
    // Display name: "Scope::name", with "{main}" or "{?}" for a missing name.
    static ZendString get_full_name(uint8_t type, uint32_t fnFlags, const ZendString& name,
                                    const ZendString& scope, const ZendString& file, uint32_t lineStart);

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

class PhpFrame final : public PhpResourceStorage {
  public:
    enum Flags : uint8_t {
        kLive = 0x01,
        kKeepVariables = 0x02,
        kUserCode = 0x04,
        kCodeFrame = 0x08,
        kTopFrame = 0x10,
    };

    // Built on every observed call, so it is kept inline.
    PhpFrame(zend_execute_data* executeData, PhpFunction* function, PhpFrame* previous)
        : function(function), flags(kLive), previous(previous), execute_data(executeData) {
        if (function->is_user()) {
            flags |= kUserCode;
            if (opline_inside(executeData)) {
                line = executeData->opline->lineno;
            } else {
                report_opline_outside(executeData, *function);
            }
        }
        const uint32_t callInfo = ZEND_CALL_INFO(executeData);
        if (callInfo & ZEND_CALL_CODE) flags |= kCodeFrame;
        if (callInfo & ZEND_CALL_TOP) flags |= kTopFrame;
        if (Z_TYPE(executeData->This) == IS_OBJECT && Z_OBJ(executeData->This)) this_ = &executeData->This;
    }

    bool live() const { return flags & kLive; }
    bool user_code() const { return flags & kUserCode; }
    bool code_frame() const { return flags & kCodeFrame; }
    void keep_variables() { flags |= kKeepVariables; }

    void update() { line = current_line(); }
    // The line the call is at now; `line` only follows it when update() runs.
    uint32_t current_line() const {
        if (user_code() && execute_data && opline_inside(execute_data)) return execute_data->opline->lineno;
        return line;
    }
    void add_rval(zval* value) { return_value = value; }
    // Ends the frame by force: the engine frame is gone.
    void kill();
    // The number of arguments the call received; none for code and frames that ended.
    uint32_t argument_count() const;
    // Argument `index` (below argument_count()) in the call's frame, references not followed.
    zval* argument(uint32_t index) const;
    // A new request-allocated array of the call's arguments (sensitive ones masked).
    zval* get_function_call_args(bool dereference) const;
    // Argument `index` (below argument_count()) as that array holds it: a counted copy, or
    // its mask when sensitive, null when undefined.
    void copy_call_argument(uint32_t index, bool dereference, zval* out) const;

    PhpFunction* function;
    uint8_t flags;
    PhpFrame* previous;
    zend_execute_data* execute_data;
    uint32_t line = 0;
    zval* this_ = nullptr;
    zval* return_value = nullptr;

  private:
    static bool opline_inside(const zend_execute_data* executeData) {
        const zend_op_array& opArray = executeData->func->op_array;
        return executeData->opline >= opArray.opcodes && executeData->opline < opArray.opcodes + opArray.last;
    }
    [[gnu::cold]] static void report_opline_outside(const zend_execute_data* executeData,
                                                    const PhpFunction& function);
};

// The engine's string hash (DJB times 33), for string-keyed tables of this layer; an engine
// string is looked up by the hash it keeps.
struct PhpStringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return zend_inline_hash_func(text.data(), text.size()); }
    size_t operator()(zend_string* text) const { return zend_string_hash_val(text); }
};

struct PhpStringEqual {
    using is_transparent = void;
    static std::string_view view(std::string_view text) { return text; }
    static std::string_view view(const zend_string* text) { return {ZSTR_VAL(text), ZSTR_LEN(text)}; }
    template <typename Left, typename Right>
    bool operator()(const Left& left, const Right& right) const {
        return view(left) == view(right);
    }
};

}  // namespace KorvaPHP
