/*
 * Declares the module-globals struct the quorix.* settings are parsed into, the bits of the
 * superglobal mask, and the functions that fill defaults and register or remove the settings; code
 * reads values through KORVAPHP_G.
 */
#pragma once

#include <cstdint>
#include <string_view>

#include "core/php_engine.h"

namespace KorvaPHP {
class Globals;
}

// Module globals. Field order: `enabled`, one field per `quorix.*` setting in
// registration order (the plugin directory before the cookie lifetime), then
// the process root.
struct zend_korvaphp_globals {
    // Set to true by init_settings_defaults; no setting writes it.
    bool enabled;
    char* log_file;
    char* log_file_cli;
    zend_long log_verbosity_level;
    bool use_php_error_log;
    char* daemon_uri;
    // The table gives it no default, so it can be null; read it through setting_text.
    char* daemon_pub_uri;
    char* tmp_dir;
    char* node_name;
    char* cache_dir;
    bool scry_enable;
    char* scry_plugin_dir;
    zend_long scry_cookie_max_age;
    zend_long scry_first_configuration_wait;
    bool scry_collect_locals;
    bool scry_collect_errors;
    bool scry_collect_exceptions;
    bool scry_collect_backtrace_errors_warnings;
    bool scry_collect_backtrace_exceptions;
    zend_long scry_max_backtrace_frames;
    bool scry_collect_raw_output;
    bool scry_collect_sql;
    bool scry_collect_backtrace_sql_queries;
    zend_long scry_max_bound_value_size;
    bool codetracing_enable;
    bool codetracing_enable_request;
    zend_long codetracing_buffer_size;
    zend_long codetracing_max_string_length;
    zend_long codetracing_max_array_depth;
    zend_long codetracing_max_array_elements;
    zend_long codetracing_max_freq;
    bool codetracing_trace_time;
    bool codetracing_trace_memory_usage;
    bool codetracing_trace_source_lines;
    bool codetracing_trace_internal_functions;
    bool codetracing_trace_user_functions;
    bool codetracing_trace_includes;
    bool codetracing_trace_arguments;
    bool codetracing_trace_return_values;
    bool codetracing_trace_exceptions;
    bool codetracing_trace_arrays;
    bool codetracing_trace_write;
    bool codetracing_trace_headers;
    bool codetracing_trace_errors;
    bool codetracing_trace_events;
    bool monitor_enable;
    // Holds a mask of SuperglobalBits built by OnUpdateSuperglobalsString, not the setting's text;
    // the default "SRC" becomes 0x19.
    uint64_t monitor_report_super_globals;
    zend_long monitor_max_events_per_rule;
    bool jobqueue_enable;
    zend_long jobqueue_daemon_connection_timeout;
    KorvaPHP::Globals* globals;
};

extern zend_korvaphp_globals korvaphp_globals;
// A plain member access on the single global object, with no per-thread lookup.
#define KORVAPHP_G(field) (korvaphp_globals.field)

namespace KorvaPHP {

// Bits of "quorix.monitor.report_super_globals".
enum SuperglobalBits : uint64_t {
    // One bit per superglobal, so a set of them is their OR. The letters S, G, P, R, C, E and F
    // select them in the setting.
    kSuperglobalServer = 0x01,
    kSuperglobalGet = 0x02,
    kSuperglobalPost = 0x04,
    kSuperglobalRequest = 0x08,
    kSuperglobalCookie = 0x10,
    kSuperglobalEnv = 0x20,
    kSuperglobalFiles = 0x40,
};

ZEND_INI_MH(OnUpdateSuperglobalsString);

// GINIT: every field to its default before the settings are registered.
void init_settings_defaults(zend_korvaphp_globals& globals);
zend_result register_settings(int type, int module_number);
void unregister_settings(int type, int module_number);

// A string setting as text; empty when unset.
inline std::string_view setting_text(const char* value) {
    // Null and an empty string both give an empty view, so callers see an unset setting and one
    // set to nothing alike.
    return value ? std::string_view(value) : std::string_view();
}

}  // namespace KorvaPHP
