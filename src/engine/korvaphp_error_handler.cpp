/*
 * Passes PHP errors and thrown exceptions to callbacks that the request's features register. The
 * throw hook is installed once per process and chains to the hook it replaced. reset() clears
 * callbacks and kept errors on each activation and deactivation. error_cb sorts each error by
 * request phase: while the request starts it is copied aside for pass_on_startup_errors, while the
 * request runs it goes to the callbacks, and afterwards it is only logged.
 */
#include "engine/korvaphp_error_handler.h"

#include "core/engine_guard.h"
#include "core/korvaphp_globals.h"
#include "engine/korvaphp_php_exception.h"
#include "engine/korvaphp_request.h"
#include "support/klogger.h"

namespace KorvaPHP {

namespace {

// Hook state shared by every request; installed keeps a second minit from chaining the hook to
// itself and lets mshutdown restore only what it replaced.
struct ProcessState {
    void (*previousHook)(zend_object*) = nullptr;
    bool installed = false;
};

ProcessState& process() {
    static ProcessState state;
    return state;
}

// Null becomes "", so logging and callbacks never receive a null C string.
const char* text_of(const zend_string* string) {
    return string ? ZSTR_VAL(string) : "";
}

// The engine's markers for a fiber destroyed while suspended and for exit(): they unwind
// the stack, they are not exceptions of the script.
bool unwinds(zend_object* object) {
    return zend_is_unwind_exit(object) || zend_is_graceful_exit(object);
}

}  // namespace

ErrorHandler::ErrorHandler(Globals& globals) : globals_(globals) {}

ErrorHandler* ErrorHandler::instance() {
    Globals* globals = Globals::instance();
    return globals ? &globals->errorHandler() : nullptr;
}

// The error observer is registered on every call, but the exception hook is swapped only the first
// time, and the previous hook is remembered for throw_exception_hook to call.
bool ErrorHandler::minit() {
    zend_observer_error_register(error_cb);
    auto& state = process();
    if (!state.installed) {
        state.previousHook = zend_throw_exception_hook;
        zend_throw_exception_hook = throw_exception_hook;
        state.installed = true;
        KLOG(4, "zend_exception_hook {} -> {}", reinterpret_cast<const void*>(state.previousHook),
             reinterpret_cast<const void*>(zend_throw_exception_hook));
    }
    return true;
}

void ErrorHandler::mshutdown() {
    auto& state = process();
    if (!state.installed) return;
    KLOG(4, "zend_throw_exception_hook {} -> {}", reinterpret_cast<const void*>(zend_throw_exception_hook),
         reinterpret_cast<const void*>(state.previousHook));
    // Puts back the hook found at minit, which may be null.
    zend_throw_exception_hook = state.previousHook;
    state.installed = false;
}

// Each request starts with no callbacks, no kept errors and no fatal frame left from the one
// before.
bool ErrorHandler::activate() {
    reset();
    return true;
}

void ErrorHandler::deactivate() {
    // Errors still kept here mean the request never reached pass_on_startup_errors. The count
    // includes dropped ones, so 32 kept and 3 dropped logs 35.
    if (!startupErrors_.empty() || startupErrorsDropped_ != 0) {
        KLOG(3, "{} error(s) raised while the request started were not reported: it never ran",
             startupErrors_.size() + startupErrorsDropped_);
    }
    reset();
}

void ErrorHandler::reset() {
    fatalErrorFrame_ = nullptr;
    errorCallbacks_.clear();
    exceptionCallbacks_.clear();
    startupErrors_.clear();
    startupErrorsDropped_ = 0;
}

void ErrorHandler::keep_startup_error(int type, const zend_string* file, uint32_t line,
                                      const zend_string* message) {
    // At most 32 errors are copied; later ones only raise the counter.
    if (startupErrors_.size() >= kMaxStartupErrors) {
        ++startupErrorsDropped_;
        return;
    }
    std::string text = text_of(message);
    // Messages longer than 8192 bytes are cut to that length; the file name is kept whole.
    if (text.size() > kMaxStartupMessage) text.resize(kMaxStartupMessage);
    startupErrors_.push_back({type, text_of(file), line, std::move(text)});
}

void ErrorHandler::pass_on_startup_errors() {
    if (startupErrorsDropped_ != 0)
        KLOG(2, "{} error(s) raised while the request started are not reported: too many",
             startupErrorsDropped_);
    // Taken out first: a callback may raise an error of its own.
    std::vector<StartupError> errors;
    errors.swap(startupErrors_);
    // The drop count was reported above, so it restarts at zero.
    startupErrorsDropped_ = 0;
    for (const auto& error : errors)
        dispatch_error(error.type, error.file.c_str(), error.line, error.message.c_str());
}

// Callbacks run in registration order and see the type already stripped of E_DONT_BAIL.
void ErrorHandler::dispatch_error(int type, const char* file, uint32_t line, const char* message) {
    engine_guard("error_cb", [&] {
        KLOG(4, "ERROR: {} at {}:{}", message, file, line);
        for (const auto& callback : errorCallbacks_)
            callback(type, file, line, message);
    });
}

void ErrorHandler::onError(ErrorCallback callback) {
    // An empty function is refused when it is registered, so dispatch never calls one.
    if (!callback) throw std::bad_function_call();
    errorCallbacks_.push_back(std::move(callback));
}

void ErrorHandler::onException(ExceptionCallback callback) {
    if (!callback) throw std::bad_function_call();
    exceptionCallbacks_.push_back(std::move(callback));
}

void ErrorHandler::error_cb(int type, zend_string* file, uint32_t line, zend_string* message) {
    ErrorHandler* handler = instance();
    // Without a handler or a current request, the error is ignored.
    if (!handler) return;
    const Request* request = handler->globals_.request();
    if (!request) return;
    // E_DONT_BAIL only tells the engine how to go on; features see the error's own type.
    const bool bails = !(type & E_DONT_BAIL);
    // Example: E_ERROR | E_DONT_BAIL reaches the callbacks as E_ERROR with bails false, so no
    // fatal frame is recorded; a plain E_ERROR records one.
    type &= ~E_DONT_BAIL;
    switch (request->phase()) {
        case RequestPhase::Starting:
            // Nothing of the request may be read yet: its superglobals are being built.
            engine_guard("error_cb", [&] { handler->keep_startup_error(type, file, line, message); });
            return;
        case RequestPhase::Ended:
            KLOG(4, "Error after the request ended, not reported: {}", text_of(message));
            return;
        case RequestPhase::Running:
            break;
    }
    // Only a fatal type that will bail records the frame, overwriting any earlier one; warnings
    // and notices leave it unchanged.
    if (bails &&
        (type & (E_ERROR | E_CORE_ERROR | E_COMPILE_ERROR | E_USER_ERROR | E_RECOVERABLE_ERROR | E_PARSE)))
        handler->fatalErrorFrame_ = EG(current_execute_data);
    handler->dispatch_error(type, text_of(file), line, text_of(message));
}

void ErrorHandler::throw_exception_hook(zend_object* object) {
    ErrorHandler* handler = instance();
    const Request* request = handler ? handler->globals_.request() : nullptr;
    // Reports only while the request runs, and never for a null object or for the engine's exit
    // and fiber-unwind markers.
    if (request && request->running() && object && !unwinds(object)) {
        engine_guard("throw_exception_hook", [&] {
            const PhpException exception(*object);
            KLOG(4, "EXCEPTION: {}", exception.dump());
            for (const auto& callback : handler->exceptionCallbacks_)
                callback(exception);
        });
    }
    // The earlier hook runs for every throw, whether reported or not, even when no handler exists.
    if (auto previous = process().previousHook) previous(object);
}

std::string ErrorHandler::php_error_type_str(int type) {
    // Matches exact values only: a combined mask such as E_WARNING | E_NOTICE (2 | 8 = 10) gives
    // "UNKNOWN(10)".
    switch (type) {
        case E_ERROR:
            return "ERROR";
        case E_WARNING:
            return "WARNING";
        case E_PARSE:
            return "PARSE";
        case E_NOTICE:
            return "NOTICE";
        case E_CORE_ERROR:
            return "CORE ERROR";
        case E_CORE_WARNING:
            return "CORE WARNING";
        case E_COMPILE_ERROR:
            return "COMPILE ERROR";
        case E_COMPILE_WARNING:
            return "COMPILE WARNING";
        case E_USER_ERROR:
            return "USER ERROR";
        case E_USER_WARNING:
            return "USER WARNING";
        case E_USER_NOTICE:
            return "USER NOTICE";
        case 2048:
            return "STRICT";
        case E_RECOVERABLE_ERROR:
            return "RECOVERABLE ERROR";
        case E_DEPRECATED:
            return "DEPRECATED";
        case E_USER_DEPRECATED:
            return "USER DEPRECATED";
        default:
            return "UNKNOWN(" + std::to_string(type) + ")";
    }
}

}  // namespace KorvaPHP
