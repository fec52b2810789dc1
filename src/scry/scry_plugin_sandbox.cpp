#include "scry/scry_plugin_sandbox.h"

#include <zend_closures.h>

#include "engine/korvaphp_error_handler.h"
#include "engine/korvaphp_exec_handler.h"
#include "engine/korvaphp_request.h"
#include "support/klogger.h"

namespace Scry {

namespace {

std::string_view text_of(const zend_string* text) {
    return text ? std::string_view(ZSTR_VAL(text), ZSTR_LEN(text)) : std::string_view();
}

std::string_view string_property(zend_object* object, zend_string* name) {
    zval scratch;
    const zval* value = zend_read_property_ex(zend_get_exception_base(object), object, name, true, &scratch);
    return value && Z_TYPE_P(value) == IS_STRING ? text_of(Z_STR_P(value)) : std::string_view();
}

zend_long long_property(zend_object* object, zend_string* name) {
    zval scratch;
    const zval* value = zend_read_property_ex(zend_get_exception_base(object), object, name, true, &scratch);
    return value && Z_TYPE_P(value) == IS_LONG ? Z_LVAL_P(value) : 0;
}

void log_exception(zend_object* exception, std::string_view kind, std::string_view name) {
    KLOG(1, "Scry {} {} threw {}: {} ({}:{})", kind, name, text_of(exception->ce->name),
         string_property(exception, ZSTR_KNOWN(ZEND_STR_MESSAGE)),
         string_property(exception, ZSTR_KNOWN(ZEND_STR_FILE)),
         long_property(exception, ZSTR_KNOWN(ZEND_STR_LINE)));
}

bool starts_with(const zend_string* text, std::string_view prefix) {
    return text_of(text).starts_with(prefix);
}

// PHP ends the request for memory or time exhausted, and bails out without an error for what
// ends a request otherwise (a client that went away).
bool error_ends_request() {
    const zend_string* message = PG(last_error_message);
    if (!message) return true;
    return starts_with(message, "Allowed memory size of") ||
           starts_with(message, "Maximum execution time of") || starts_with(message, "Out of memory");
}

// Frees what a frame the bailout jumped over still holds, as the engine does when a call
// returns: otherwise the call context a callable got stays shared for the rest of the
// request, and the page's objects it holds outlive the page's last reference to them.
// Frames that share or own their variables elsewhere (included or eval'd code, generators)
// keep them until the request ends.
void release_frame_values(zend_execute_data* frame) {
    const uint32_t info = ZEND_CALL_INFO(frame);
    if (info & (ZEND_CALL_CODE | ZEND_CALL_ALLOCATED)) return;
    if (ZEND_USER_CODE(frame->func->type)) {
        zend_free_compiled_variables(frame);
        // Built by eval() or compact(): its entries point at the variables just freed.
        if (info & ZEND_CALL_HAS_SYMBOL_TABLE) zend_clean_and_cache_symbol_table(frame->symbol_table);
        zend_vm_stack_free_extra_args(frame);
    } else {
        zend_vm_stack_free_args(frame);
    }
    if (info & ZEND_CALL_HAS_EXTRA_NAMED_PARAMS) zend_free_extra_named_params(frame->extra_named_params);
    if (info & ZEND_CALL_RELEASE_THIS) {
        OBJ_RELEASE(Z_OBJ(frame->This));
    } else if (info & ZEND_CALL_CLOSURE) {
        OBJ_RELEASE(ZEND_CLOSURE_OBJECT(frame->func));
    }
}

// Ends, for the engine's observers, the frames a bailout jumped over, innermost first, up to
// `outer`, and frees their values: the engine would otherwise take the innermost for the
// running observed call. No destructor runs while the engine still has every object marked
// destructed.
void end_abandoned_frames(zend_execute_data* outer) {
    KorvaPHP::ErrorHandler* errors = KorvaPHP::ErrorHandler::instance();
    zend_execute_data* frame = errors ? errors->fatal_error_frame() : nullptr;
    for (; frame && frame != outer; frame = frame->prev_execute_data) {
        if (!frame->func) continue;
        zend_observer_fcall_end(frame, nullptr);
        release_frame_values(frame);
    }
}

// Frees the VM stack pages the plugin code pushed and left behind when it bailed out.
void restore_vm_stack(zend_vm_stack stack, zval* top, zval* end) {
    while (EG(vm_stack) && EG(vm_stack) != stack) {
        zend_vm_stack page = EG(vm_stack);
        EG(vm_stack) = page->prev;
        efree(page);
    }
    EG(vm_stack) = stack;
    EG(vm_stack_top) = top;
    EG(vm_stack_end) = end;
}

}  // namespace

void PluginSandbox::enter(State& state) {
    state.tracing = request_.tracing();
    request_.set_tracing(false);
    if (auto* errors = KorvaPHP::ErrorHandler::instance()) errors->forget_fatal_error_frame();
    state.executeData = EG(current_execute_data);
    state.opline = state.executeData ? state.executeData->opline : nullptr;
    state.vmStack = EG(vm_stack);
    state.vmStackTop = EG(vm_stack_top);
    state.vmStackEnd = EG(vm_stack_end);
    // The script's own exception stays pending behind the plugin code, untouched by it.
    state.exception = EG(exception);
    state.oplineBeforeException = EG(opline_before_exception);
    EG(exception) = nullptr;
    state.fakeScope = EG(fake_scope);
    state.errorReporting = EG(error_reporting);
    state.displayErrors = PG(display_errors);
    PG(display_errors) = 0;
    state.lastErrorType = PG(last_error_type);
    state.lastErrorMessage = PG(last_error_message);
    state.lastErrorFile = PG(last_error_file);
    state.lastErrorLine = PG(last_error_lineno);
    PG(last_error_type) = 0;
    PG(last_error_message) = nullptr;
    PG(last_error_file) = nullptr;
    PG(last_error_lineno) = 0;
#if PHP_VERSION_ID >= 80500
    ZVAL_COPY_VALUE(&state.lastFatalErrorBacktrace, &EG(last_fatal_error_backtrace));
    ZVAL_UNDEF(&EG(last_fatal_error_backtrace));
#endif
    state.exitStatus = EG(exit_status);
    state.responseCode = SG(sapi_headers).http_response_code;
    state.statusLine = SG(sapi_headers).http_status_line;
    state.uncleanShutdown = CG(unclean_shutdown);
    state.gcProtected = gc_protected();
    state.outputLevel = php_output_get_level();
    state.outputRunning = OG(running);
    state.outerDestructors = PageDestructors::watch(&destructors_);
    // Not inside an output handler: starting a buffer there is a fatal error.
    if (!OG(running) && (OG(flags) & PHP_OUTPUT_ACTIVATED)) php_output_start_default();
}

PluginOutcome PluginSandbox::leave(State& state, bool completed, std::string_view kind,
                                   std::string_view name) {
    zend_object* exception = EG(exception);
    const bool exited = exception && (zend_is_unwind_exit(exception) || zend_is_graceful_exit(exception));
    // PHP ends a fatal error by a bailout or, in user code, by unwinding as exit() does.
    const bool fatal = !completed || (exited && (PG(last_error_type) & E_FATAL_ERRORS));
    PluginOutcome outcome = PluginOutcome::Completed;
    if (fatal) {
        outcome = error_ends_request() ? PluginOutcome::EndsRequest : PluginOutcome::Failed;
        KLOG(1, "Scry {} {} failed: {} ({}:{})", kind, name, text_of(PG(last_error_message)),
             text_of(PG(last_error_file)), PG(last_error_lineno));
    } else if (exited) {
        outcome = PluginOutcome::Exited;
        KLOG(1, "Scry {} {} called exit", kind, name);
    } else if (exception) {
        outcome = PluginOutcome::Threw;
        log_exception(exception, kind, name);
    }

    if (outcome == PluginOutcome::Failed && !completed) {
        // The frames the bailout jumped over go, and the engine runs on from where the plugin
        // code started. A request PHP ends keeps them, for PHP's own shutdown.
        end_abandoned_frames(state.executeData);
        EG(current_execute_data) = state.executeData;
        restore_vm_stack(state.vmStack, state.vmStackTop, state.vmStackEnd);
        OG(running) = state.outputRunning;
        CG(unclean_shutdown) = state.uncleanShutdown;
        gc_protect(state.gcProtected);
    }
    PageDestructors::watch(state.outerDestructors);
    if (outcome == PluginOutcome::Failed) destructors_.restore();
    if (outcome == PluginOutcome::Failed || outcome == PluginOutcome::Exited) {
        EG(exit_status) = state.exitStatus;
        restore_response_code(state);
    }

    const bool unwinding = outcome == PluginOutcome::EndsRequest && exited && state.executeData;
    if (unwinding) {
        // PHP unwinds the script as for exit(): the calling frame goes on unwinding.
        if (state.exception) OBJ_RELEASE(state.exception);
        if (state.executeData->func && ZEND_USER_CODE(state.executeData->func->type))
            zend_rethrow_exception(state.executeData);
    } else {
        if (exception) {
            EG(exception) = nullptr;
            OBJ_RELEASE(exception);
        }
        // Throwing marked the calling frame as handling an exception; it is not.
        if (state.executeData && EG(current_execute_data) == state.executeData)
            state.executeData->opline = state.opline;
        EG(exception) = state.exception;
        EG(opline_before_exception) = state.oplineBeforeException;
    }
    EG(fake_scope) = state.fakeScope;

    discard_output(state, kind, name);
    EG(error_reporting) = state.errorReporting;
    PG(display_errors) = state.displayErrors;
    if (PG(last_error_message)) zend_string_release(PG(last_error_message));
    if (PG(last_error_file)) zend_string_release(PG(last_error_file));
    PG(last_error_type) = state.lastErrorType;
    PG(last_error_message) = state.lastErrorMessage;
    PG(last_error_file) = state.lastErrorFile;
    PG(last_error_lineno) = state.lastErrorLine;
#if PHP_VERSION_ID >= 80500
    // The backtrace of a fatal error of plugin code holds the callable's arguments.
    zval_ptr_dtor(&EG(last_fatal_error_backtrace));
    ZVAL_COPY_VALUE(&EG(last_fatal_error_backtrace), &state.lastFatalErrorBacktrace);
#endif
    request_.set_tracing(state.tracing);
    if (outcome == PluginOutcome::EndsRequest && !unwinding) {
        if (auto* exec = KorvaPHP::ExecHandler::instance()) exec->defer_bailout();
    }
    return outcome;
}

void PluginSandbox::restore_response_code(const State& state) {
    if (SG(sapi_headers).http_response_code == state.responseCode) return;
    SG(sapi_headers).http_response_code = state.responseCode;
    // The fatal error's status line replaced (and freed) the one there was.
    if (SG(sapi_headers).http_status_line != state.statusLine) {
        if (SG(sapi_headers).http_status_line) efree(SG(sapi_headers).http_status_line);
        SG(sapi_headers).http_status_line = nullptr;
    }
}

void PluginSandbox::discard_output(const State& state, std::string_view kind, std::string_view name) {
    // Inside an output handler, buffers cannot be touched.
    if (OG(running)) return;
    zend_long written = 0;
    while (php_output_get_level() > state.outputLevel) {
        zval length;
        if (php_output_get_length(&length) == SUCCESS) written += Z_LVAL(length);
        if (php_output_discard() != SUCCESS) break;
    }
    if (written > 0) KLOG(3, "Scry {} {} wrote {} bytes of output, not shown", kind, name, written);
}

PluginOutcome PluginSandbox::call(zval* callable, uint32_t count, zval* arguments, std::string_view name) {
    auto body = [&] {
        zval result;
        ZVAL_UNDEF(&result);
        call_user_function(nullptr, nullptr, callable, &result, count, arguments);
        zval_ptr_dtor(&result);
    };
    return run("callable for", name, body);
}

}  // namespace Scry
