// korva_codetracing_event(): records a named user event in the request's trace.

#include "core/korvaphp_globals.h"
#include "core/php_engine.h"
#include "support/klogger.h"

ZEND_FUNCTION(korva_codetracing_event) {
    zend_string* eventName = nullptr;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_STR(eventName)
    ZEND_PARSE_PARAMETERS_END();
    (void)eventName;

    KorvaPHP::Globals* globals = KorvaPHP::Globals::instance();
    if (!globals) {
        KLOG(1, "No KorvaPHP globals instance");
        RETURN_NULL();
    }
    if (!globals->request()) {
        KLOG(1, "No KorvaPHP request instance");
        RETURN_NULL();
    }
    KLOG(3, "Code Tracing disabled; ignoring User Code Tracing event");
    RETURN_LONG(0);
}
