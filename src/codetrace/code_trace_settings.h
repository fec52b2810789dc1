/*
 * Reads code tracing's settings from the extension globals through small inline accessors, and
 * gathers the recording ones into one Options value. Each accessor reads the global again on every
 * call, so it always reflects the current value.
 */
#pragma once

#include <cstdint>

#include "codetrace/ct_format.h"
#include "core/korvaphp_settings.h"

// The "quorix.codetracing.*" settings, as code tracing reads them.
namespace CT::Settings {

inline bool enabled() {
    return KORVAPHP_G(codetracing_enable);
}
inline bool enable_request() {
    return KORVAPHP_G(codetracing_enable_request);
}
// The only accessor that returns a mutable reference, so a caller can write a changed buffer size
// back into the global.
inline zend_long& buffer_size() {
    return KORVAPHP_G(codetracing_buffer_size);
}
inline zend_long max_freq() {
    return KORVAPHP_G(codetracing_max_freq);
}
inline bool trace_internal_functions() {
    return KORVAPHP_G(codetracing_trace_internal_functions);
}
inline bool trace_user_functions() {
    return KORVAPHP_G(codetracing_trace_user_functions);
}
inline bool trace_includes() {
    return KORVAPHP_G(codetracing_trace_includes);
}
inline bool trace_arguments() {
    return KORVAPHP_G(codetracing_trace_arguments);
}
inline bool trace_return_values() {
    return KORVAPHP_G(codetracing_trace_return_values);
}
inline bool trace_exceptions() {
    return KORVAPHP_G(codetracing_trace_exceptions);
}
inline bool trace_write() {
    return KORVAPHP_G(codetracing_trace_write);
}
inline bool trace_headers() {
    return KORVAPHP_G(codetracing_trace_headers);
}
inline bool trace_errors() {
    return KORVAPHP_G(codetracing_trace_errors);
}
inline bool trace_events() {
    return KORVAPHP_G(codetracing_trace_events);
}
inline bool trace_source_lines() {
    return KORVAPHP_G(codetracing_trace_source_lines);
}

// The limits below 1 are put back to their defaults for the process (logged).
void check_limits();

// What the recording settings ask for now.
inline Options recording_options() {
    // Each call copies the current globals; whoever keeps the result does not see later changes to
    // the settings.
    Options options;
    options.time = KORVAPHP_G(codetracing_trace_time);
    options.memory = KORVAPHP_G(codetracing_trace_memory_usage);
    options.sourceLines = KORVAPHP_G(codetracing_trace_source_lines);
    options.arrays = KORVAPHP_G(codetracing_trace_arrays);
    // The three limits are zend_long in the globals and are narrowed to the int32_t that the
    // writer uses for lengths and counts.
    options.maxStringLength = static_cast<int32_t>(KORVAPHP_G(codetracing_max_string_length));
    options.maxArrayDepth = static_cast<int32_t>(KORVAPHP_G(codetracing_max_array_depth));
    options.maxArrayElements = static_cast<int32_t>(KORVAPHP_G(codetracing_max_array_elements));
    return options;
}

}  // namespace CT::Settings
