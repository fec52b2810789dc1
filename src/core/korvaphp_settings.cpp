/*
 * Declares the extension's quorix.* ini settings as one table and ties each setting to a field of
 * the process-wide korvaphp_globals by its byte offset, so PHP's update handlers write parsed
 * values straight into that struct. init_settings_defaults fills a struct from the table's
 * defaults before anything is registered. register_settings hands the same table to the engine,
 * which then applies configured values through the same handlers. unregister_settings removes the
 * module's entries again. The superglobal-reporting setting has its own handler, which turns a
 * string of letters into a bit mask.
 */
#include "core/korvaphp_settings.h"

#include <cctype>
#include <cstddef>
#include <cstring>

// The one instance the registered handlers write to: every table entry carries its address as
// mh_arg2, and KORVAPHP_G reads it.
zend_korvaphp_globals korvaphp_globals;

namespace KorvaPHP {

namespace {

// System settings can only come from the startup configuration; kAll settings may also change per
// directory or through ini_set() at run time.
constexpr uint8_t kSystem = PHP_INI_SYSTEM;
constexpr uint8_t kAll = PHP_INI_ALL;

// PHP's OnUpdate handlers find their target at mh_arg2 plus mh_arg1 bytes, so the field offset
// travels as a pointer-sized integer that is cast back, never dereferenced.
zend_ini_entry_def setting(const char* name, const char* value, uint8_t scope, ZEND_INI_MH((*handler)),
                           size_t offset) {
    zend_ini_entry_def entry{};
    entry.name = name;
    entry.on_modify = handler;
    entry.mh_arg1 = reinterpret_cast<void*>(offset);
    entry.mh_arg2 = &korvaphp_globals;
    entry.value = value;
    // A null default (quorix.daemon_pub_uri) stays null with length 0 instead of reaching strlen.
    entry.value_length = value ? static_cast<uint32_t>(std::strlen(value)) : 0;
    entry.name_length = static_cast<uint16_t>(std::strlen(name));
    entry.modifiable = scope;
    return entry;
}

// Pairs a setting with its field through offsetof, so the struct's field order need not follow the
// table. Each field's type must match its handler: char* for the string handlers, zend_long for
// OnUpdateLong, bool for OnUpdateBool, and uint64_t for OnUpdateSuperglobalsString.
#define QUORIX_SETTING(key, value, scope, handler, field) \
    setting(key, value, scope, handler, offsetof(zend_korvaphp_globals, field))

// Registration order is also the order of the rows in phpinfo().
const zend_ini_entry_def kSettings[] = {
    QUORIX_SETTING("quorix.log_file", "", kSystem, OnUpdateString, log_file),
    QUORIX_SETTING("quorix.log_file_cli", "", kSystem, OnUpdateString, log_file_cli),
    QUORIX_SETTING("quorix.log_verbosity_level", "2", kSystem, OnUpdateLong, log_verbosity_level),
    QUORIX_SETTING("quorix.use_php_error_log", "0", kSystem, OnUpdateBool, use_php_error_log),
    QUORIX_SETTING("quorix.daemon_uri", "ipc:///run/quorix/daemon.sock", kSystem, OnUpdateStringUnempty,
                   daemon_uri),
    QUORIX_SETTING("quorix.daemon_pub_uri", nullptr, kSystem, OnUpdateStringUnempty, daemon_pub_uri),
    QUORIX_SETTING("quorix.tmp_dir", "", kSystem, OnUpdateString, tmp_dir),
    QUORIX_SETTING("quorix.node_name", "", kSystem, OnUpdateString, node_name),
    QUORIX_SETTING("quorix.cache_dir", "/opt/korva/korvaphp/var/cache", kSystem, OnUpdateString, cache_dir),
    QUORIX_SETTING("quorix.scry.enable", "1", kSystem, OnUpdateBool, scry_enable),
    QUORIX_SETTING("quorix.scry.cookie_max_age", "60", kSystem, OnUpdateLong, scry_cookie_max_age),
    QUORIX_SETTING("quorix.scry.first_configuration_wait", "100", kSystem, OnUpdateLong,
                   scry_first_configuration_wait),
    QUORIX_SETTING("quorix.scry.plugin_dir", "", kSystem, OnUpdateString, scry_plugin_dir),
    QUORIX_SETTING("quorix.scry.collect_locals", "1", kAll, OnUpdateBool, scry_collect_locals),
    QUORIX_SETTING("quorix.scry.collect_errors", "1", kAll, OnUpdateBool, scry_collect_errors),
    QUORIX_SETTING("quorix.scry.collect_exceptions", "1", kAll, OnUpdateBool, scry_collect_exceptions),
    QUORIX_SETTING("quorix.scry.collect_backtrace.errors_warnings", "1", kAll, OnUpdateBool,
                   scry_collect_backtrace_errors_warnings),
    QUORIX_SETTING("quorix.scry.collect_backtrace.exceptions", "1", kAll, OnUpdateBool,
                   scry_collect_backtrace_exceptions),
    QUORIX_SETTING("quorix.scry.max_backtrace_frames", "0", kAll, OnUpdateLong, scry_max_backtrace_frames),
    QUORIX_SETTING("quorix.scry.collect_raw_output", "1", kAll, OnUpdateBool, scry_collect_raw_output),
    QUORIX_SETTING("quorix.scry.collect_sql", "1", kAll, OnUpdateBool, scry_collect_sql),
    QUORIX_SETTING("quorix.scry.collect_backtrace.sql_queries", "1", kAll, OnUpdateBool,
                   scry_collect_backtrace_sql_queries),
    QUORIX_SETTING("quorix.scry.max_bound_value_size", "1", kAll, OnUpdateLong, scry_max_bound_value_size),
    QUORIX_SETTING("quorix.codetracing.enable", "1", kSystem, OnUpdateBool, codetracing_enable),
    QUORIX_SETTING("quorix.codetracing.enable_request", "0", kSystem, OnUpdateBool,
                   codetracing_enable_request),
    QUORIX_SETTING("quorix.codetracing.buffer_size", "10M", kSystem, OnUpdateLong, codetracing_buffer_size),
    QUORIX_SETTING("quorix.codetracing.max_string_length", "48", kAll, OnUpdateLong,
                   codetracing_max_string_length),
    QUORIX_SETTING("quorix.codetracing.max_array_depth", "2", kAll, OnUpdateLong,
                   codetracing_max_array_depth),
    QUORIX_SETTING("quorix.codetracing.max_array_elements", "10", kAll, OnUpdateLong,
                   codetracing_max_array_elements),
    QUORIX_SETTING("quorix.codetracing.max_freq", "1", kAll, OnUpdateLong, codetracing_max_freq),
    QUORIX_SETTING("quorix.codetracing.trace_time", "1", kAll, OnUpdateBool, codetracing_trace_time),
    QUORIX_SETTING("quorix.codetracing.trace_memory_usage", "1", kAll, OnUpdateBool,
                   codetracing_trace_memory_usage),
    QUORIX_SETTING("quorix.codetracing.trace_source_lines", "1", kAll, OnUpdateBool,
                   codetracing_trace_source_lines),
    QUORIX_SETTING("quorix.codetracing.trace_internal_functions", "1", kAll, OnUpdateBool,
                   codetracing_trace_internal_functions),
    QUORIX_SETTING("quorix.codetracing.trace_user_functions", "1", kAll, OnUpdateBool,
                   codetracing_trace_user_functions),
    QUORIX_SETTING("quorix.codetracing.trace_includes", "1", kAll, OnUpdateBool, codetracing_trace_includes),
    QUORIX_SETTING("quorix.codetracing.trace_arguments", "1", kAll, OnUpdateBool,
                   codetracing_trace_arguments),
    QUORIX_SETTING("quorix.codetracing.trace_return_values", "1", kAll, OnUpdateBool,
                   codetracing_trace_return_values),
    QUORIX_SETTING("quorix.codetracing.trace_exceptions", "1", kAll, OnUpdateBool,
                   codetracing_trace_exceptions),
    QUORIX_SETTING("quorix.codetracing.trace_arrays", "1", kAll, OnUpdateBool, codetracing_trace_arrays),
    QUORIX_SETTING("quorix.codetracing.trace_write", "1", kAll, OnUpdateBool, codetracing_trace_write),
    QUORIX_SETTING("quorix.codetracing.trace_headers", "1", kAll, OnUpdateBool, codetracing_trace_headers),
    QUORIX_SETTING("quorix.codetracing.trace_errors", "1", kAll, OnUpdateBool, codetracing_trace_errors),
    QUORIX_SETTING("quorix.codetracing.trace_events", "1", kAll, OnUpdateBool, codetracing_trace_events),
    QUORIX_SETTING("quorix.monitor.enable", "1", kSystem, OnUpdateBool, monitor_enable),
    QUORIX_SETTING("quorix.monitor.report_super_globals", "SRC", kAll, OnUpdateSuperglobalsString,
                   monitor_report_super_globals),
    QUORIX_SETTING("quorix.monitor.max_events_per_rule", "100", kAll, OnUpdateLong,
                   monitor_max_events_per_rule),
    QUORIX_SETTING("quorix.jobqueue.enable", "1", kSystem, OnUpdateBool, jobqueue_enable),
    QUORIX_SETTING("quorix.jobqueue.daemon_connection_timeout", "3", kSystem, OnUpdateLong,
                   jobqueue_daemon_connection_timeout),
    zend_ini_entry_def{},
};

#undef QUORIX_SETTING

// Adding or removing a setting means changing this count too. The zeroed last entry has a null
// name, which is where the engine and init_settings_defaults stop walking.
static_assert(std::size(kSettings) == 49 + 1, "one entry per quorix.* setting and the terminator");

// Maps one letter, in either case, to its superglobal bit; any other character gives 0 and so adds
// nothing to the mask.
uint64_t superglobal_bit(char letter) {
    // The cast to unsigned char keeps toupper defined for bytes above 127, which a plain char
    // could pass as negative.
    switch (std::toupper(static_cast<unsigned char>(letter))) {
        case 'S':
            return kSuperglobalServer;
        case 'G':
            return kSuperglobalGet;
        case 'P':
            return kSuperglobalPost;
        case 'R':
            return kSuperglobalRequest;
        case 'C':
            return kSuperglobalCookie;
        case 'E':
            return kSuperglobalEnv;
        case 'F':
            return kSuperglobalFiles;
        default:
            return 0;
    }
}

}  // namespace

// Rebuilds the mask from scratch on every change, so a new value replaces the old set rather than
// extending it. For "SRC" the mask is 0x01 | 0x08 | 0x10 = 0x19, and "src" gives the same. "SXC"
// gives 0x11 because X is ignored, and an empty or null value gives 0; no value is ever rejected.
ZEND_INI_MH(OnUpdateSuperglobalsString) {
    (void)entry;
    (void)mh_arg3;
    (void)stage;
    // Uses the same address rule as PHP's own handlers, so it reaches the right field both from a
    // registered entry and from init_settings_defaults, which passes its own struct as mh_arg2.
    auto* bits = reinterpret_cast<uint64_t*>(static_cast<char*>(mh_arg2) + reinterpret_cast<size_t>(mh_arg1));
    *bits = 0;
    if (new_value) {
        for (const char letter : std::string_view(ZSTR_VAL(new_value), ZSTR_LEN(new_value))) {
            *bits |= superglobal_bit(letter);
        }
    }
    return SUCCESS;
}

// Fills the struct it is given, not necessarily korvaphp_globals: that struct goes to each handler
// as mh_arg2 in place of the table's pointer.
void init_settings_defaults(zend_korvaphp_globals& globals) {
    // Value-initialization zeroes every field first, so anything without a parsed default starts
    // as null, false or 0.
    globals = zend_korvaphp_globals{};
    globals.enabled = true;
    // Parse the table's defaults of the value settings; string fields stay null until registration.
    for (const zend_ini_entry_def* entry = kSettings; entry->name; ++entry) {
        // String handlers would keep a pointer into the temporary value released below, so string
        // fields are left null. Null defaults have nothing to parse.
        if (!entry->value || entry->on_modify == OnUpdateString || entry->on_modify == OnUpdateStringUnempty)
            continue;
        zend_ini_entry parsing{};  // the handlers name the setting in their warnings
        // Both strings are allocated persistently because this runs outside any request; they are
        // released as soon as the handler returns.
        parsing.name = zend_string_init(entry->name, entry->name_length, true);
        zend_string* value = zend_string_init(entry->value, entry->value_length, true);
        // Example: "10M" through OnUpdateLong stores 10485760, "1" through OnUpdateBool stores
        // true, and "SRC" through OnUpdateSuperglobalsString stores 0x19.
        entry->on_modify(&parsing, value, entry->mh_arg1, &globals, entry->mh_arg3, ZEND_INI_STAGE_STARTUP);
        zend_string_release(value);
        zend_string_release(parsing.name);
    }
}

// While registering, the engine runs each entry's handler on the configured value or, when there
// is none, on the table's default, writing into korvaphp_globals through mh_arg2.
zend_result register_settings(int type, int module_number) {
    return zend_register_ini_entries_ex(kSettings, module_number, type);
}

// Removes every ini entry registered under module_number.
void unregister_settings(int type, int module_number) {
    zend_unregister_ini_entries_ex(module_number, type);
}

}  // namespace KorvaPHP
