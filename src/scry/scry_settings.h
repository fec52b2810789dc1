/*
 * Inline accessors for Scry's settings, each returning one field of the extension globals through
 * KORVAPHP_G with no caching, defaulting or conversion. Every call reads the global as it stands
 * at that moment, so a change to the global shows on the next call.
 */
#pragma once

#include "core/korvaphp_settings.h"

// The "quorix.scry.*" settings, as Scry reads them.
namespace Scry::Settings {

inline bool enabled() {
    return KORVAPHP_G(scry_enable);
}
inline bool collect_backtrace_exceptions() {
    return KORVAPHP_G(scry_collect_backtrace_exceptions);
}
inline zend_long cookie_max_age() {
    return KORVAPHP_G(scry_cookie_max_age);
}
// In milliseconds: how long a process's first request with a token waits for a configuration.
inline zend_long first_configuration_wait() {
    return KORVAPHP_G(scry_first_configuration_wait);
}
inline bool collect_errors() {
    return KORVAPHP_G(scry_collect_errors);
}
inline bool collect_exceptions() {
    return KORVAPHP_G(scry_collect_exceptions);
}
inline bool collect_backtrace_errors() {
    // The backing global also covers warnings, so the name is wider than this accessor's.
    return KORVAPHP_G(scry_collect_backtrace_errors_warnings);
}
inline zend_long max_backtrace_frames() {
    return KORVAPHP_G(scry_max_backtrace_frames);
}
inline bool collect_raw_output() {
    return KORVAPHP_G(scry_collect_raw_output);
}
inline bool collect_locals() {
    return KORVAPHP_G(scry_collect_locals);
}
inline const char* plugin_dir() {
    return KORVAPHP_G(scry_plugin_dir);
}
inline bool collect_sql() {
    return KORVAPHP_G(scry_collect_sql);
}
inline bool collect_backtrace_sql_queries() {
    return KORVAPHP_G(scry_collect_backtrace_sql_queries);
}
// In KiB.
inline zend_long max_bound_value_size() {
    return KORVAPHP_G(scry_max_bound_value_size);
}

}  // namespace Scry::Settings
