// korva_codetracing_event(): records a named user event in the request's trace.

#include "codetrace/code_trace_request.h"
#include "core/korvaphp_globals.h"
#include "core/engine_guard.h"
#include "core/php_engine.h"
#include "engine/korvaphp_request.h"
#include "support/klogger.h"

ZEND_FUNCTION(korva_codetracing_event) {
    zend_string* eventName = nullptr;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_STR(eventName)
    ZEND_PARSE_PARAMETERS_END();

    KorvaPHP::Globals* globals = KorvaPHP::Globals::instance();
    if (!globals) {
        KLOG(1, "No KorvaPHP globals instance");
        RETURN_NULL();
    }
    if (!globals->request()) {
        KLOG(1, "No KorvaPHP request instance");
        RETURN_NULL();
    }
    // The lookup is null when code tracing is off for the module. In that case the script gets 0,
    // not null.
    auto* trace = globals->request()->feature<CT::Request>();
    if (!trace) {
        KLOG(3, "Code Tracing disabled; ignoring User Code Tracing event");
        RETURN_LONG(0);
    }
    int sequence = 0;
    // user_event returns 0 when nothing was recorded: not recording, events off, buffer full, or a
    // failed write.
    KorvaPHP::engine_guard("korva_codetracing_event", [&] {
        sequence = trace->user_event({ZSTR_VAL(eventName), ZSTR_LEN(eventName)});
    });
    // A recorded event's sequence starts at 1, so 0 can only mean "not recorded", which maps to
    // null.
    if (sequence == 0) RETURN_NULL();
    RETURN_LONG(sequence);
}
