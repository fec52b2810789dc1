// The PHP class ScryPlugin. Plugin objects bind to the Scry request of the
// current request; without one they stay unbound and every method answers
// as for an unbound object.

#include "scry/scry_plugin_class.h"

#include "core/php_engine.h"
#include "support/klogger.h"

#include "scry/scry_plugin_arginfo.h"

void register_scry_plugin_class() {
    register_class_ScryPlugin();
}

ZEND_METHOD(ScryPlugin, __construct) {
    zend_string* pluginNamespace = nullptr;
    bool enabled = false;
    ZEND_PARSE_PARAMETERS_START(1, 2)
    Z_PARAM_STR(pluginNamespace)
    Z_PARAM_OPTIONAL
    Z_PARAM_BOOL(enabled)
    ZEND_PARSE_PARAMETERS_END();
    (void)enabled;
    KLOG(4, "ScryPlugin::__construct({})",
         std::string_view(ZSTR_VAL(pluginNamespace), ZSTR_LEN(pluginNamespace)));
    KLOG(0, "Constructing ScryPlugin without Scry request");
}

ZEND_METHOD(ScryPlugin, traceFunction) {
    zend_string* name = nullptr;
    zend_fcall_info enterInfo = empty_fcall_info, leaveInfo = empty_fcall_info;
    zend_fcall_info_cache enterCache = empty_fcall_info_cache, leaveCache = empty_fcall_info_cache;
    ZEND_PARSE_PARAMETERS_START(3, 3)
    Z_PARAM_STR(name)
    Z_PARAM_FUNC_OR_NULL(enterInfo, enterCache)
    Z_PARAM_FUNC_OR_NULL(leaveInfo, leaveCache)
    ZEND_PARSE_PARAMETERS_END();
    RETURN_FALSE;
}

ZEND_METHOD(ScryPlugin, untraceFunction) {
    zend_string* name = nullptr;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_STR(name)
    ZEND_PARSE_PARAMETERS_END();
    RETURN_FALSE;
}

ZEND_METHOD(ScryPlugin, hasTraceFunction) {
    zend_string* name = nullptr;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_STR(name)
    ZEND_PARSE_PARAMETERS_END();
    RETURN_FALSE;
}

ZEND_METHOD(ScryPlugin, setEnabledAfter) {
    zend_string* name = nullptr;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_STR(name)
    ZEND_PARSE_PARAMETERS_END();
}

ZEND_METHOD(ScryPlugin, setEnabled) {
    bool enable = true;
    ZEND_PARSE_PARAMETERS_START(0, 1)
    Z_PARAM_OPTIONAL
    Z_PARAM_BOOL(enable)
    ZEND_PARSE_PARAMETERS_END();
    (void)enable;
}

ZEND_METHOD(ScryPlugin, isEnabled) {
    ZEND_PARSE_PARAMETERS_NONE();
    RETURN_FALSE;
}
