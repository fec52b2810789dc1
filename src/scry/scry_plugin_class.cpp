// The PHP class ScryPlugin. Plugin objects bind to the Scry request of the current
// request when it is collected; otherwise they stay unbound and every method answers as
// for an unbound object. An object whose plugin was dropped (request end) is unbound too.

#include "scry/scry_plugin_class.h"

#include "core/engine_guard.h"
#include "core/korvaphp_globals.h"
#include "core/php_engine.h"
#include "engine/korvaphp_request.h"
#include "scry/scry_plugin.h"
#include "scry/scry_plugin_manager.h"
#include "scry/scry_request.h"
#include "support/klogger.h"

#include "scry/scry_plugin_arginfo.h"

namespace {

std::string_view text_of(const zend_string* text) {
    return {ZSTR_VAL(text), ZSTR_LEN(text)};
}

// The collected Scry request of the current request, or null.
ScryRequest* collected_request() {
    // Each step may come up empty: no globals, no current request, no ScryRequest feature or a
    // request not collected all give null.
    KorvaPHP::Globals* globals = KorvaPHP::Globals::instance();
    KorvaPHP::Request* request = globals ? globals->request() : nullptr;
    ScryRequest* scry = request ? request->feature<ScryRequest>() : nullptr;
    return scry && scry->collected() ? scry : nullptr;
}

ScryPlugin* bound_plugin(zend_execute_data* execute_data) {
    // Reads the binding from the object behind $this. An object constructed without a collected
    // request, or whose plugin was dropped at request end, gives null.
    return ScryPluginManager::getPluginInstance(Z_OBJ_P(ZEND_THIS));
}

}  // namespace

void register_scry_plugin_class() {
    register_class_ScryPlugin();
}

// A constructor that finds no collected request only logs and leaves the object unbound. It does
// not throw, and the object's methods then answer false or do nothing.
ZEND_METHOD(ScryPlugin, __construct) {
    zend_string* pluginNamespace = nullptr;
    bool enabled = false;
    ZEND_PARSE_PARAMETERS_START(1, 2)
    Z_PARAM_STR(pluginNamespace)
    Z_PARAM_OPTIONAL
    Z_PARAM_BOOL(enabled)
    ZEND_PARSE_PARAMETERS_END();
    KorvaPHP::engine_guard("ScryPlugin::__construct", [&] {
        KLOG(4, "ScryPlugin::__construct({})", text_of(pluginNamespace));
        ScryRequest* scry = collected_request();
        if (!scry) {
            KLOG(0, "Constructing ScryPlugin without Scry request");
            return;
        }
        ScryPlugin* plugin =
            scry->plugins().createPluginInstance(Z_OBJ_P(ZEND_THIS), text_of(pluginNamespace));
        // A plugin starts disabled. This flag, setEnabled() or the trigger that setEnabledAfter()
        // registers are what enable it.
        if (enabled) plugin->enable();
    });
}

ZEND_METHOD(ScryPlugin, traceFunction) {
    zend_string* name = nullptr;
    zval* enter = nullptr;
    zval* leave = nullptr;
    // Left as empty_fcall_info when PHP null is passed, so ZEND_FCI_INITIALIZED below tells a
    // given callable from null.
    zend_fcall_info enterInfo = empty_fcall_info, leaveInfo = empty_fcall_info;
    zend_fcall_info_cache enterCache = empty_fcall_info_cache, leaveCache = empty_fcall_info_cache;
    ZEND_PARSE_PARAMETERS_START(3, 3)
    Z_PARAM_STR(name)
    Z_PARAM_FUNC_OR_NULL(enterInfo, enterCache)
    Z_PARAM_FUNC_OR_NULL(leaveInfo, leaveCache)
    ZEND_PARSE_PARAMETERS_END();
    // An unbound object answers false before anything is traced.
    ScryPlugin* plugin = bound_plugin(execute_data);
    if (!plugin) RETURN_FALSE;
    // Enter and leave stay null for a PHP null argument; the plugin refuses, and logs, when both
    // are null.
    if (ZEND_FCI_INITIALIZED(enterInfo)) enter = &enterInfo.function_name;
    if (ZEND_FCI_INITIALIZED(leaveInfo)) leave = &leaveInfo.function_name;
    // A refusal is only logged: the method answers true for a bound plugin.
    KorvaPHP::engine_guard("ScryPlugin::traceFunction",
                           [&] { plugin->traceFunction(text_of(name), enter, leave); });
    RETURN_TRUE;
}

ZEND_METHOD(ScryPlugin, untraceFunction) {
    zend_string* name = nullptr;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_STR(name)
    ZEND_PARSE_PARAMETERS_END();
    ScryPlugin* plugin = bound_plugin(execute_data);
    // Stays false for an unbound object, for a name that is not traced, and when the guarded call
    // does not run to its assignment.
    bool untraced = false;
    if (plugin) {
        KorvaPHP::engine_guard("ScryPlugin::untraceFunction",
                               [&] { untraced = plugin->untraceFunction(text_of(name)); });
    }
    RETURN_BOOL(untraced);
}

ZEND_METHOD(ScryPlugin, hasTraceFunction) {
    zend_string* name = nullptr;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_STR(name)
    ZEND_PARSE_PARAMETERS_END();
    const ScryPlugin* plugin = bound_plugin(execute_data);
    RETURN_BOOL(plugin && plugin->hasTraceFunction(text_of(name)));
}

ZEND_METHOD(ScryPlugin, setEnabledAfter) {
    zend_string* name = nullptr;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_STR(name)
    ZEND_PARSE_PARAMETERS_END();
    (void)return_value;
    // Nothing happens on an unbound object; the method returns void either way.
    if (ScryPlugin* plugin = bound_plugin(execute_data)) {
        KorvaPHP::engine_guard("ScryPlugin::setEnabledAfter",
                               [&] { plugin->setEnabledAfter(text_of(name)); });
    }
}

// With no argument it enables; false disables. It only sets the plugin's flag and runs no plugin
// code.
ZEND_METHOD(ScryPlugin, setEnabled) {
    bool enable = true;
    ZEND_PARSE_PARAMETERS_START(0, 1)
    Z_PARAM_OPTIONAL
    Z_PARAM_BOOL(enable)
    ZEND_PARSE_PARAMETERS_END();
    (void)return_value;
    if (ScryPlugin* plugin = bound_plugin(execute_data)) {
        if (enable) {
            plugin->enable();
        } else {
            plugin->disable();
        }
    }
}

// False for an unbound object as well as for a disabled one.
ZEND_METHOD(ScryPlugin, isEnabled) {
    ZEND_PARSE_PARAMETERS_NONE();
    const ScryPlugin* plugin = bound_plugin(execute_data);
    RETURN_BOOL(plugin && plugin->enabled());
}
