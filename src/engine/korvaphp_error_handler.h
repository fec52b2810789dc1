#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/php_engine.h"

namespace KorvaPHP {

class Globals;
class PhpException;

// Receives every PHP error (error observer) and every thrown exception
// (exception hook) and passes them to the callbacks of the current request.
// Errors PHP raises while it reads the request (post_max_size, max_input_vars, a
// garbled upload) come before the request runs: they are kept and passed on once it
// does, after the features know the request. Errors after the request ended are dropped.
class ErrorHandler {
  public:
    using ErrorCallback =
        std::function<void(int type, const char* file, unsigned int line, const char* message)>;
    using ExceptionCallback = std::function<void(const PhpException&)>;

    explicit ErrorHandler(Globals& globals);
    static ErrorHandler* instance();

    bool minit();
    void mshutdown();
    bool activate();
    bool rinit() { return true; }
    // The request runs: the errors raised while it started reach the callbacks now.
    void pass_on_startup_errors();
    void rshutdown() {}
    void deactivate();

    void onError(ErrorCallback callback);
    void onException(ExceptionCallback callback);
    // Exceptions carry the stack trace of their throw point (for the process).
    void set_exception_backtraces(bool wanted) { exceptionBacktraces_ = wanted; }
    bool exception_backtraces() const { return exceptionBacktraces_; }
    // The frame the last fatal error was raised in: the engine forgets it when it bails out,
    // and whoever absorbs that bailout must end the frames it jumped over.
    zend_execute_data* fatal_error_frame() const { return fatalErrorFrame_; }
    void forget_fatal_error_frame() { fatalErrorFrame_ = nullptr; }

    static std::string php_error_type_str(int type);

    static void error_cb(int type, zend_string* file, uint32_t line, zend_string* message);
    static void throw_exception_hook(zend_object* object);

  private:
    struct StartupError {
        int type;
        std::string file;
        uint32_t line;
        std::string message;
    };
    // Enough for every warning PHP's request start-up can raise; more are counted.
    static constexpr size_t kMaxStartupErrors = 32;
    static constexpr size_t kMaxStartupMessage = 8192;

    void reset();
    void keep_startup_error(int type, const zend_string* file, uint32_t line, const zend_string* message);
    void dispatch_error(int type, const char* file, uint32_t line, const char* message);

    Globals& globals_;
    std::vector<StartupError> startupErrors_;
    size_t startupErrorsDropped_ = 0;
    std::vector<ErrorCallback> errorCallbacks_;
    std::vector<ExceptionCallback> exceptionCallbacks_;
    bool exceptionBacktraces_ = false;
    zend_execute_data* fatalErrorFrame_ = nullptr;
};

}  // namespace KorvaPHP
