#include "engine/korvaphp_error_handler.h"

#include "core/engine_guard.h"
#include "core/korvaphp_globals.h"
#include "engine/korvaphp_php_exception.h"
#include "support/klogger.h"

namespace KorvaPHP {

namespace {

struct ProcessState {
    void (*previousHook)(zend_object*) = nullptr;
    bool installed = false;
};

ProcessState& process() {
    static ProcessState state;
    return state;
}

const char* text_of(const zend_string* string) {
    return string ? ZSTR_VAL(string) : "";
}

}  // namespace

ErrorHandler::ErrorHandler(Globals& globals) : globals_(globals) {}

ErrorHandler* ErrorHandler::instance() {
    Globals* globals = Globals::instance();
    return globals ? &globals->errorHandler() : nullptr;
}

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
    zend_throw_exception_hook = state.previousHook;
    state.installed = false;
}

bool ErrorHandler::activate() {
    reset();
    return true;
}

void ErrorHandler::reset() {
    fatalErrorFrame_ = nullptr;
    errorCallbacks_.clear();
    exceptionCallbacks_.clear();
}

void ErrorHandler::onError(ErrorCallback callback) {
    if (!callback) throw std::bad_function_call();
    errorCallbacks_.push_back(std::move(callback));
}

void ErrorHandler::onException(ExceptionCallback callback) {
    if (!callback) throw std::bad_function_call();
    exceptionCallbacks_.push_back(std::move(callback));
}

void ErrorHandler::error_cb(int type, zend_string* file, uint32_t line, zend_string* message) {
    ErrorHandler* handler = instance();
    if (!handler) return;
    // E_DONT_BAIL only tells the engine how to go on; features see the error's own type.
    const bool bails = !(type & E_DONT_BAIL);
    type &= ~E_DONT_BAIL;
    if (bails &&
        (type & (E_ERROR | E_CORE_ERROR | E_COMPILE_ERROR | E_USER_ERROR | E_RECOVERABLE_ERROR | E_PARSE)))
        handler->fatalErrorFrame_ = EG(current_execute_data);
    engine_guard("error_cb", [&] {
        KLOG(4, "ERROR: {} at {}:{}", text_of(message), text_of(file), line);
        for (const auto& callback : handler->errorCallbacks_)
            callback(type, text_of(file), line, text_of(message));
    });
}

void ErrorHandler::throw_exception_hook(zend_object* object) {
    ErrorHandler* handler = instance();
    if (handler && object) {
        engine_guard("throw_exception_hook", [&] {
            const PhpException exception(*object);
            KLOG(4, "EXCEPTION: {}", exception.dump());
            for (const auto& callback : handler->exceptionCallbacks_)
                callback(exception);
        });
    }
    if (auto previous = process().previousHook) previous(object);
}

std::string ErrorHandler::php_error_type_str(int type) {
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
