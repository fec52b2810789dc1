// monitor_custom_event() and monitor_custom_event_ex() (with their korva_ aliases):
// a script raises a named custom monitoring event.

#include "core/engine_guard.h"
#include "core/korvaphp_globals.h"
#include "core/php_engine.h"
#include "engine/korvaphp_request.h"
#include "monitor/monitor_request.h"
#include "support/klogger.h"

namespace {

// The monitor request of the current request, or null after logging why there is none.
Monitor::Request* current_monitor_request() {
    // Any missing link (the globals, the current request, or its Monitor feature) gives null and a
    // log line. The script functions then return false.
    KorvaPHP::Globals* globals = KorvaPHP::Globals::instance();
    if (!globals) {
        KLOG(1, "No KorvaPHP globals instance");
        return nullptr;
    }
    KorvaPHP::Request* request = globals->request();
    Monitor::Request* monitor = request ? request->feature<Monitor::Request>() : nullptr;
    // One message covers both a missing request and a request without a Monitor feature.
    if (!monitor) KLOG(1, "No KorvaPHP request instance");
    return monitor;
}

std::string_view view_of(const zend_string* text) {
    return {ZSTR_VAL(text), ZSTR_LEN(text)};
}

bool raise_custom_event(std::string_view name, const Monitor::CustomEvent& event) {
    Monitor::Request* monitor = current_monitor_request();
    if (!monitor) return false;
    bool matched = false;
    // The rule book is consulted inside engine_guard under the label "custom event". `matched`
    // stays false unless the guarded call sets it.
    KorvaPHP::engine_guard("custom event",
                           [&] { matched = monitor->custom_event(std::string(name), event); });
    return matched;
}

}  // namespace

ZEND_FUNCTION(monitor_custom_event) {
    zend_string* type = nullptr;
    zend_string* text = nullptr;
    zval* userData = nullptr;
    // -2 is the severity when the script passes none, the same default as CustomEvent::severity.
    zend_long severity = -2;
    ZEND_PARSE_PARAMETERS_START(2, 4)
    Z_PARAM_STR(type)
    Z_PARAM_STR(text)
    Z_PARAM_OPTIONAL
    Z_PARAM_ZVAL(userData)
    Z_PARAM_LONG(severity)
    ZEND_PARSE_PARAMETERS_END();
    // The views point into the argument strings, which live for the whole call. Only the rule name
    // is copied, by raise_custom_event.
    const Monitor::CustomEvent event{view_of(type), view_of(text), severity, userData};
    // This function always looks up the rule named "Custom Event".
    RETURN_BOOL(raise_custom_event("Custom Event", event));
}

ZEND_FUNCTION(monitor_custom_event_ex) {
    zend_string* type = nullptr;
    zend_string* text = nullptr;
    zend_string* ruleName = nullptr;
    zval* userData = nullptr;
    ZEND_PARSE_PARAMETERS_START(3, 4)
    Z_PARAM_STR(type)
    Z_PARAM_STR(text)
    Z_PARAM_STR(ruleName)
    Z_PARAM_OPTIONAL
    Z_PARAM_ZVAL(userData)
    ZEND_PARSE_PARAMETERS_END();
    // The _ex variant lets the script name the rule and fixes severity at -2.
    const Monitor::CustomEvent event{view_of(type), view_of(text), -2, userData};
    RETURN_BOOL(raise_custom_event(view_of(ruleName), event));
}
