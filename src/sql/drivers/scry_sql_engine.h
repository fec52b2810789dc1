#pragma once

// What the driver handlers need of the engine: counted copies of PHP values, bound values
// read when a statement runs, stack traces, call durations and read-only calls into the
// database extensions that neither the script's subclasses nor Quorix's own hooks see.

#include <cstdint>
#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "core/php_engine.h"

#include "engine/korvaphp_php_exception.h"
#include "engine/korvaphp_php_frame.h"
#include "sql/scry_sql_handler.h"
#include "sql/scry_sql_statement.h"

namespace KorvaPHP {
class Request;
}  // namespace KorvaPHP

namespace Scry::Sql {

class HeldZval final : public HeldValue {
  public:
    explicit HeldZval(const zval* value) { ZVAL_COPY(&value_, value); }
    ~HeldZval() override { zval_ptr_dtor(&value_); }
    HeldZval(const HeldZval&) = delete;
    HeldZval& operator=(const HeldZval&) = delete;
    bool only_holder() const override { return Z_REFCOUNTED(value_) && Z_REFCOUNT(value_) < 2; }
    zval* value() { return &value_; }

  private:
    zval value_;
};

// The PHP value a connection or statement holds, if it holds one.
zval* held_zval(Resource& resource);

// A bound PHP value; a reference stays one, so a variable is read when the statement runs.
class ZvalBoundSource final : public BoundSource {
  public:
    explicit ZvalBoundSource(const zval* value) { ZVAL_COPY(&value_, value); }
    ~ZvalBoundSource() override { zval_ptr_dtor(&value_); }
    ZvalBoundSource(const ZvalBoundSource&) = delete;
    ZvalBoundSource& operator=(const ZvalBoundSource&) = delete;
    BoundValue read(BoundType type) const override;

  private:
    zval value_;
};

// The stacks taken when a request's statements ran, kept flat: one list of frames and one
// of the call arguments they hold, both reused from request to request, so that taking a
// backtrace costs no allocation once warm. Frames become report messages only when a
// report is sent.
class BacktraceStore {
  public:
    BacktraceStore() = default;
    BacktraceStore(const BacktraceStore&) = delete;
    BacktraceStore& operator=(const BacktraceStore&) = delete;

    // The PHP stack with call arguments, as it is now; valid until clear().
    std::shared_ptr<const Backtrace> capture(const KorvaPHP::PhpFrame* top);
    // Writes frames [first, first + count) into `out`.
    void fill(uint32_t first, uint32_t count, korva::protobuf::KorvaPHP::StackTrace& out) const;
    // Lets go of the PHP values held, while the engine can still free them.
    void clear();

  private:
    struct Frame {
        KorvaPHP::StackTrace::Frame place;  // without its own arguments array
        uint32_t firstArgument = 0;
        uint32_t argumentCount = 0;
        bool withArguments = false;  // false for a frame that had ended
    };

    std::vector<Frame> frames_;
    std::vector<zval> arguments_;
};

// The PHP handle of an object or resource; -1 for anything else.
int64_t handle_of(const zval* value);
std::shared_ptr<BoundSource> bound_source(const zval* value);
std::string text_of(const zval* value);
// Times `statement` by `function`'s last call, or the one running: its start and duration.
void time_by_call(Statement& statement, const KorvaPHP::PhpFunction& function);
// Adds a further call's time to a statement run in several calls; its start stays the first's.
void add_call_time(Statement& statement, const KorvaPHP::PhpFunction& function);

// Calls `method` of `object` as its topmost base class defines it, unseen by the request's
// hooks and safe from bailouts; false (and `result` undefined) when it could not be called
// or an exception is pending.
bool call_base_method(KorvaPHP::Request* request, zend_object* object, const char* method, zval* result);

// Calls the PHP function `name` with `arguments`, unseen by the request's hooks and safe from
// bailouts; false (and `result` undefined) when it could not be called.
bool call_function(KorvaPHP::Request* request, const char* name, uint32_t count, zval* arguments,
                   zval* result);

// A property of `object` as its topmost base class reads it, unseen by the request's hooks;
// none when it cannot be read (a closed link) or an exception is pending.
std::optional<std::string> read_text_property(KorvaPHP::Request* request, zval* object, const char* name);
std::optional<int64_t> read_long_property(KorvaPHP::Request* request, zval* object, const char* name);

// Argument `index` of the call, references followed unless `dereference` is false.
zval* argument(const KorvaPHP::PhpFrame& frame, uint32_t index, bool dereference = true);
bool is_instance(const zval* value, const char* lowerClassName);
bool is_string(const zval* value);
bool is_bool(const zval* value);
bool is_resource(const zval* value);

// A driver handler that follows PHP functions by name.
class HookedHandler : public Handler {
  public:
    using Frame = const KorvaPHP::PhpFrame;
    using Function = KorvaPHP::PhpFunction;

    HookedHandler(Queries& queries, DriverType driverType, ScannerFlags syntax, KorvaPHP::Request& request)
        : Handler(queries, driverType, syntax), request_(request) {}

  protected:
    // Times every call of `name` and hands each one that returned to `callback` while the
    // request is recorded.
    void on_leave(const char* name, std::function<void(Frame&, Function&)> callback);
    void on_enter(const char* name, std::function<void(Frame&)> callback);
    KorvaPHP::Request& request() const { return request_; }
    // An object method's result read without the script's subclasses or hooks seeing it.
    bool call(zval* object, const char* method, zval* result) const {
        return call_base_method(&request_, Z_OBJ_P(object), method, result);
    }

  private:
    KorvaPHP::Request& request_;
};

}  // namespace Scry::Sql
