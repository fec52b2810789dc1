#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "core/php_engine.h"
#include "engine/korvaphp_exec_handler.h"
#include "scry/scry_page_destructors.h"

namespace KorvaPHP {
class Request;
}

namespace Scry {

// How a piece of plugin code ended.
enum class PluginOutcome : uint8_t {
    Completed,
    // An uncaught exception, logged and dropped.
    Threw,
    // exit(), which ends the plugin code only.
    Exited,
    // A fatal error, absorbed: the request goes on.
    Failed,
    // Memory or time exhausted, or PHP ended the request for a reason of its own: the
    // bailout is raised again once the engine hook has returned.
    EndsRequest,
};

// Runs PHP code of Scry plugins so that it cannot break the request: with the request's
// tracing flag cleared (the code is not traced, collected or monitored), errors not
// displayed and not left for error_get_last(), output discarded, exceptions and exit()
// caught, a pending exception of the script set aside, and a bailout caught with the
// engine's state put back as it was, the page's objects keeping their destructors.
class PluginSandbox {
  public:
    explicit PluginSandbox(KorvaPHP::Request& request) : request_(request) {}

    // Runs `body`, for which the log names the code as `kind` and `name`. Whatever `body`
    // holds must survive a longjmp out of it: no object with a destructor may be live
    // while it calls into the engine.
    template <typename Body>
    PluginOutcome run(std::string_view kind, std::string_view name, Body&& body) {
        // Once the engine ends the request, no plugin code runs any more.
        if (KorvaPHP::ExecHandler::request_bailing_out()) return PluginOutcome::EndsRequest;
        State state;
        enter(state);
        const bool completed = completes(body);
        return leave(state, completed, kind, name);
    }

    // Calls `callable` with `count` arguments; its return value is dropped.
    PluginOutcome call(zval* callable, uint32_t count, zval* arguments, std::string_view name);

  private:
    // What plugin code may change or leave behind. Plain data: the bailout jumps over nothing
    // that needs destroying.
    struct State {
        bool tracing;
        zend_execute_data* executeData;
        const zend_op* opline;
        zend_vm_stack vmStack;
        zval* vmStackTop;
        zval* vmStackEnd;
        zend_object* exception;
        const zend_op* oplineBeforeException;
        // const in PHP 8.5
        std::remove_reference_t<decltype(EG(fake_scope))> fakeScope;
        int errorReporting;
        uint8_t displayErrors;
        int lastErrorType;
        zend_string* lastErrorMessage;
        zend_string* lastErrorFile;
        int lastErrorLine;
#if PHP_VERSION_ID >= 80500
        zval lastFatalErrorBacktrace;
#endif
        int exitStatus;
        int responseCode;
        char* statusLine;
        bool uncleanShutdown;
        bool gcProtected;
        int outputLevel;
        php_output_handler* outputRunning;
        PageDestructors* outerDestructors;
    };

    // False when the engine bailed out of `body`.
    template <typename Body>
    static bool completes(Body& body) {
        volatile bool completed = false;
        zend_try {
            body();
            completed = true;
        }
        zend_end_try();
        return completed;
    }

    static void restore_response_code(const State& state);
    static void discard_output(const State& state, std::string_view kind, std::string_view name);
    void enter(State& state);
    PluginOutcome leave(State& state, bool completed, std::string_view kind, std::string_view name);

    KorvaPHP::Request& request_;
    PageDestructors destructors_;
};

}  // namespace Scry
