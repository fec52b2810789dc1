/*
 * Shared machinery for the SQL handlers. It reads PHP values into bound values and text, copies
 * backtraces into a request-wide store, and times statements from the hooked function's call
 * stats. It also calls back into PHP (functions, root-class methods, property reads) with tracing
 * off and with any bailout caught and deferred. HookedHandler's on_enter and on_leave register
 * callbacks with the request's exec handler that run only while the handler is enabled. on_leave
 * also marks the function as timed, so its stats hold the start and duration the statements read.
 */
#include "sql/drivers/scry_sql_engine.h"

#include <cstring>
#include <type_traits>

#include "core/korvaphp_globals.h"
#include "engine/korvaphp_exec_handler.h"
#include "engine/korvaphp_php_exception.h"
#include "engine/korvaphp_redaction.h"
#include "engine/korvaphp_request.h"
#include "korvaphp.pb.h"

namespace Scry::Sql {

// The zval's own type decides first: null or undefined gives no value, and compound values give a
// fixed word. Scalars are then converted by the bound type, so the string "12abc" bound as Integer
// reads as 12, and "0" bound as Boolean reads as false.
BoundValue ZvalBoundSource::read(BoundType type) const {
    // Older engines take these values as mutable; nothing here changes them.
    zval* value = const_cast<zval*>(&value_);
    ZVAL_DEREF(value);
    switch (Z_TYPE_P(value)) {
        case IS_UNDEF:
        case IS_NULL:
            return std::monostate{};
        // Converting these could run the script's code (__toString) or say nothing useful.
        case IS_ARRAY:
            return std::string("Array");
        case IS_OBJECT:
            return std::string("Object");
        case IS_RESOURCE:
            return std::string("Resource");
        default:
            break;
    }
    switch (type) {
        case BoundType::Integer:
            return static_cast<int64_t>(zval_get_long(value));
        case BoundType::Double:
            return zval_get_double(value);
        case BoundType::Boolean:
            return zend_is_true(value) != 0;
        default:
            return text_of(value);
    }
}

// Objects and arrays give an empty string, so no __toString runs. Other scalars go through
// zval_get_string, so true gives "1", null gives "" and 3.5 gives "3.5".
std::string text_of(const zval* value) {
    ZVAL_DEREF(value);
    if (Z_TYPE_P(value) == IS_STRING) return std::string(Z_STRVAL_P(value), Z_STRLEN_P(value));
    if (Z_TYPE_P(value) == IS_OBJECT || Z_TYPE_P(value) == IS_ARRAY) return std::string();
    zend_string* text = zval_get_string(const_cast<zval*>(value));
    std::string out(ZSTR_VAL(text), ZSTR_LEN(text));
    zend_string_release(text);
    return out;
}

namespace {

// A statement's share of the request's backtrace store.
class StoredBacktrace final : public Backtrace {
  public:
    // fill reads frames first to first + count of the store, so the store must still hold them
    // when a trace is filled.
    StoredBacktrace(const BacktraceStore& store, uint32_t first, uint32_t count)
        : store_(store), first_(first), count_(count) {}
    void fill(korva::protobuf::KorvaPHP::StackTrace& out) const override { store_.fill(first_, count_, out); }

  private:
    const BacktraceStore& store_;
    uint32_t first_;
    uint32_t count_;
};

// The time of `function`'s last call, or of the one running so far.
KTime call_duration(const KorvaPHP::PhpFunction& function) {
    // For a call that is still running, the duration is the time from its start to now on the
    // monotonic clock.
    if (function.stats.active) return KTime::monotonicClock() - function.stats.start;
    return function.stats.last_inclusive;
}

}  // namespace

// Frames are appended from the top one outward. A frame that describe() reports without arguments
// stores only its place; otherwise its arguments are copied into the flat arguments_ vector,
// starting at firstArgument.
std::shared_ptr<const Backtrace> BacktraceStore::capture(const KorvaPHP::PhpFrame* top) {
    const auto first = static_cast<uint32_t>(frames_.size());
    for (const KorvaPHP::PhpFrame* frame = top; frame; frame = frame->previous) {
        Frame& entry = frames_.emplace_back();
        entry.withArguments = KorvaPHP::StackTrace::describe(*frame, entry.place);
        if (!entry.withArguments) continue;
        entry.firstArgument = static_cast<uint32_t>(arguments_.size());
        entry.argumentCount = frame->argument_count();
        for (uint32_t i = 0; i < entry.argumentCount; ++i)
            frame->copy_call_argument(i, true, &arguments_.emplace_back());
    }
    // For example, if the store held 4 frames and this capture adds 3, the trace covers first = 4
    // and count = 3.
    return std::make_shared<StoredBacktrace>(*this, first, static_cast<uint32_t>(frames_.size()) - first);
}

void BacktraceStore::fill(uint32_t first, uint32_t count, korva::protobuf::KorvaPHP::StackTrace& out) const {
    for (uint32_t index = 0; index < count; ++index) {
        const Frame& frame = frames_[first + index];
        auto& entry = *out.add_frames();
        // A frame's index in the trace is its distance from the top, starting at 0 for the top
        // frame.
        KorvaPHP::StackTrace::to_protobuf(frame.place, index, entry);
        if (!frame.withArguments) continue;
        auto& arguments = *entry.mutable_arguments();
        for (uint32_t i = 0; i < frame.argumentCount; ++i) {
            KorvaPHP::Redaction::value_to_protobuf(*arguments.add_elements()->mutable_value(),
                                                   &arguments_[frame.firstArgument + i]);
        }
    }
}

// Releases each copied argument before the vectors are emptied.
void BacktraceStore::clear() {
    for (zval& argument : arguments_)
        zval_ptr_dtor(&argument);
    arguments_.clear();
    frames_.clear();
}

// Gives the object handle for objects and the resource handle for resources, after following a
// reference. Null and every other type give -1.
int64_t handle_of(const zval* value) {
    if (!value) return -1;
    ZVAL_DEREF(value);
    if (Z_TYPE_P(value) == IS_OBJECT) return Z_OBJ_HANDLE_P(value);
    if (Z_TYPE_P(value) == IS_RESOURCE) return Z_RES_HANDLE_P(value);
    return -1;
}

std::shared_ptr<BoundSource> bound_source(const zval* value) {
    return std::make_shared<ZvalBoundSource>(value);
}

// Replaces the statement's timing with this call's, unlike add_call_time, which adds this call's
// duration and sets the start only while it is still the default KTime().
void time_by_call(Statement& statement, const KorvaPHP::PhpFunction& function) {
    statement.duration = call_duration(function);
    statement.started = function.stats.start;
}

void add_call_time(Statement& statement, const KorvaPHP::PhpFunction& function) {
    statement.duration += call_duration(function);
    if (statement.started == KTime()) statement.started = function.stats.start;
}

namespace {

// A bailout (a fatal error, or a time-out the engine noticed) in a read-only call is the
// script's end, not ours to swallow: the engine is put back as it was before the call and
// the bailout is raised again once the handlers have returned (ExecHandler), with no C++
// frame in between. Until then no further call is made. `body` must own nothing that needs
// destroying: a bailout jumps out of it.
template <typename Body>
bool guarded(Body&& body) {
    // The body is a lambda whose captures are references, so a longjmp out of it skips no
    // destructor.
    static_assert(std::is_trivially_destructible_v<std::remove_reference_t<Body>>);
    // After a longjmp the engine's current frame can point at the abandoned call, so it is put
    // back to the frame saved here.
    zend_execute_data* const current = EG(current_execute_data);
    volatile bool done = false;  // set inside the try block, read after a longjmp
    volatile bool bailedOut = false;
    zend_try {
        done = body();
    }
    zend_catch {
        bailedOut = true;
    }
    zend_end_try();
    if (bailedOut) {
        EG(current_execute_data) = current;
        if (auto* exec = KorvaPHP::ExecHandler::instance()) exec->defer_bailout();
        return false;
    }
    return done;
}

bool guarded_call(zend_object* object, zend_class_entry* scope, const char* method, zval* result) {
    return guarded([&] {
        zend_call_method(object, scope, nullptr, method, std::strlen(method), result, 0, nullptr, nullptr);
        // A call counts as successful only if it left no exception and set a result.
        return !EG(exception) && Z_TYPE_P(result) != IS_UNDEF;
    });
}

bool guarded_function_call(zend_function* function, uint32_t count, zval* arguments, zval* result) {
    return guarded([&] {
        zend_call_known_function(function, nullptr, nullptr, result, count, arguments, nullptr);
        return !EG(exception) && Z_TYPE_P(result) != IS_UNDEF;
    });
}

// Walks up to the root class. Calls and reads done with it as scope use the root's method table
// and visibility, not a subclass's override.
zend_class_entry* base_class(zend_object* object) {
    zend_class_entry* base = object->ce;
    while (base->parent)
        base = base->parent;
    return base;
}

// An exception the read raised (a closed link) is ours to drop.
bool guarded_read(zend_object* object, const char* name, zval* copy) {
    return guarded([&] {
        zval scratch;
        // The read is silent. It returns either the property slot or &scratch, and scratch must be
        // released afterwards.
        zval* value = zend_read_property(base_class(object), object, name, std::strlen(name), true, &scratch);
        bool read = false;
        if (EG(exception)) {
            zend_clear_exception();
        } else if (value) {
            ZVAL_COPY_DEREF(copy, value);
            read = true;
        }
        if (value == &scratch) zval_ptr_dtor(&scratch);
        return read;
    });
}

// Refuses while an exception is pending or the request is bailing out. Tracing is turned off
// during the read, so the read itself is not recorded, and restored afterwards.
bool read_property(KorvaPHP::Request* request, zval* object, const char* name, zval* copy) {
    ZVAL_UNDEF(copy);
    if (!object || Z_TYPE_P(object) != IS_OBJECT || EG(exception) ||
        KorvaPHP::ExecHandler::request_bailing_out())
        return false;
    const bool tracing = request && request->tracing();
    if (request) request->set_tracing(false);
    const bool read = guarded_read(Z_OBJ_P(object), name, copy);
    if (request) request->set_tracing(tracing);
    return read;
}

}  // namespace

// The function is looked up by exact name in the function table, so a name that is not loaded
// gives false. On failure the result is released and left UNDEF, so callers only need to release
// it after success.
bool call_function(KorvaPHP::Request* request, const char* name, uint32_t count, zval* arguments,
                   zval* result) {
    ZVAL_UNDEF(result);
    auto* function =
        static_cast<zend_function*>(zend_hash_str_find_ptr(CG(function_table), name, std::strlen(name)));
    if (!function || EG(exception) || KorvaPHP::ExecHandler::request_bailing_out()) return false;
    const bool tracing = request && request->tracing();
    if (request) request->set_tracing(false);
    const bool called = guarded_function_call(function, count, arguments, result);
    if (request) request->set_tracing(tracing);
    if (!called) {
        zval_ptr_dtor(result);
        ZVAL_UNDEF(result);
    }
    return called;
}

std::optional<std::string> read_text_property(KorvaPHP::Request* request, zval* object, const char* name) {
    zval value;
    if (!read_property(request, object, name, &value)) return std::nullopt;
    std::optional<std::string> text;
    if (Z_TYPE(value) == IS_STRING) text = text_of(&value);
    zval_ptr_dtor(&value);
    return text;
}

std::optional<int64_t> read_long_property(KorvaPHP::Request* request, zval* object, const char* name) {
    zval value;
    if (!read_property(request, object, name, &value)) return std::nullopt;
    std::optional<int64_t> number;
    if (Z_TYPE(value) == IS_LONG) number = Z_LVAL(value);
    zval_ptr_dtor(&value);
    return number;
}

bool call_base_method(KorvaPHP::Request* request, zend_object* object, const char* method, zval* result) {
    ZVAL_UNDEF(result);
    if (!object || EG(exception) || KorvaPHP::ExecHandler::request_bailing_out()) return false;
    const bool tracing = request && request->tracing();
    if (request) request->set_tracing(false);
    const bool called = guarded_call(object, base_class(object), method, result);
    if (request) request->set_tracing(tracing);
    if (!called) {
        zval_ptr_dtor(result);
        ZVAL_UNDEF(result);
    }
    return called;
}

// Gives null when the resource holds no value or holds something other than a HeldZval.
zval* held_zval(Resource& resource) {
    auto* held = dynamic_cast<HeldZval*>(resource.held_value());
    return held ? held->value() : nullptr;
}

// An index at or past the argument count gives nullptr rather than reading past the frame.
zval* argument(const KorvaPHP::PhpFrame& frame, uint32_t index, bool dereference) {
    if (index >= frame.argument_count()) return nullptr;
    zval* value = frame.argument(index);
    if (dereference) ZVAL_DEREF(value);
    return value;
}

// A case-insensitive compare with the object's own class name avoids a lookup. Otherwise the class
// table is searched with the name exactly as given, so it must be lowercase, and a class that is
// not loaded gives false.
bool is_instance(const zval* value, const char* lowerClassName) {
    if (!value || Z_TYPE_P(value) != IS_OBJECT) return false;
    const size_t length = std::strlen(lowerClassName);
    // Mostly an object of the class itself, known by its name without a lookup.
    const zend_string* own = Z_OBJCE_P(value)->name;
    if (zend_binary_strcasecmp(ZSTR_VAL(own), ZSTR_LEN(own), lowerClassName, length) == 0) return true;
    auto* expected =
        static_cast<zend_class_entry*>(zend_hash_str_find_ptr(CG(class_table), lowerClassName, length));
    return expected && instanceof_function(Z_OBJCE_P(value), expected);
}

bool is_string(const zval* value) {
    return value && Z_TYPE_P(value) == IS_STRING;
}

bool is_bool(const zval* value) {
    return value && (Z_TYPE_P(value) == IS_TRUE || Z_TYPE_P(value) == IS_FALSE);
}

bool is_resource(const zval* value) {
    return value && Z_TYPE_P(value) == IS_RESOURCE;
}

// The entry hook marks the function as timed even while the handler is disabled; only the leave
// callback is skipped then.
void HookedHandler::on_leave(const char* name, std::function<void(Frame&, Function&)> callback) {
    auto& exec = request_.globals().execHandler();
    exec.onEnterInternalFunction(
        name, [](KorvaPHP::PhpFrame&, Function& function) { function.stats.timed = true; });
    exec.onLeaveInternalFunction(name,
                                 [this, callback = std::move(callback)](Frame& frame, Function& function) {
                                     if (is_enabled()) callback(frame, function);
                                 });
}

// Runs before the function body, for work that must happen while the arguments are as the script
// passed them, as with PDOStatement::execute.
void HookedHandler::on_enter(const char* name, std::function<void(Frame&)> callback) {
    request_.globals().execHandler().onEnterInternalFunction(
        name, [this, callback = std::move(callback)](KorvaPHP::PhpFrame& frame, Function&) {
            if (is_enabled()) callback(frame);
        });
}

}  // namespace Scry::Sql
