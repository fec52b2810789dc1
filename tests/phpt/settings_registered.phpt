--TEST--
Every quorix.* setting is registered in its order with its default and scope
--INI--
quorix.cache_dir=/opt/korva/korvaphp/var/cache
quorix.daemon_uri=ipc:///run/quorix/daemon.sock
quorix.log_file=
--FILE--
<?php
// getINIEntries() keeps the registration order until ini_get_all() sorts the settings;
// ini_get_all() knows the scopes.
$entries = (new ReflectionExtension('Quorix'))->getINIEntries();
$scopes = [INI_SYSTEM => 'system', INI_ALL => 'all'];
$all = ini_get_all('quorix');
foreach ($entries as $key => $value) {
    echo $key, ' = ', var_export($value, true), ' (', $scopes[$all[$key]['access']] ?? $all[$key]['access'], ")\n";
}
echo count($all), " settings\n";
?>
--EXPECT--
quorix.log_file = '' (system)
quorix.log_file_cli = '' (system)
quorix.log_verbosity_level = '2' (system)
quorix.use_php_error_log = '0' (system)
quorix.daemon_uri = 'ipc:///run/quorix/daemon.sock' (system)
quorix.daemon_pub_uri = NULL (system)
quorix.tmp_dir = '' (system)
quorix.node_name = '' (system)
quorix.cache_dir = '/opt/korva/korvaphp/var/cache' (system)
quorix.scry.enable = '1' (system)
quorix.scry.cookie_max_age = '60' (system)
quorix.scry.first_configuration_wait = '100' (system)
quorix.scry.plugin_dir = '' (system)
quorix.scry.collect_locals = '1' (all)
quorix.scry.collect_errors = '1' (all)
quorix.scry.collect_exceptions = '1' (all)
quorix.scry.collect_backtrace.errors_warnings = '1' (all)
quorix.scry.collect_backtrace.exceptions = '1' (all)
quorix.scry.max_backtrace_frames = '0' (all)
quorix.scry.collect_raw_output = '1' (all)
quorix.scry.collect_sql = '1' (all)
quorix.scry.collect_backtrace.sql_queries = '1' (all)
quorix.scry.max_bound_value_size = '1' (all)
quorix.codetracing.enable = '1' (system)
quorix.codetracing.enable_request = '0' (system)
quorix.codetracing.buffer_size = '10M' (system)
quorix.codetracing.max_string_length = '48' (all)
quorix.codetracing.max_array_depth = '2' (all)
quorix.codetracing.max_array_elements = '10' (all)
quorix.codetracing.max_freq = '1' (all)
quorix.codetracing.trace_time = '1' (all)
quorix.codetracing.trace_memory_usage = '1' (all)
quorix.codetracing.trace_source_lines = '1' (all)
quorix.codetracing.trace_internal_functions = '1' (all)
quorix.codetracing.trace_user_functions = '1' (all)
quorix.codetracing.trace_includes = '1' (all)
quorix.codetracing.trace_arguments = '1' (all)
quorix.codetracing.trace_return_values = '1' (all)
quorix.codetracing.trace_exceptions = '1' (all)
quorix.codetracing.trace_arrays = '1' (all)
quorix.codetracing.trace_write = '1' (all)
quorix.codetracing.trace_headers = '1' (all)
quorix.codetracing.trace_errors = '1' (all)
quorix.codetracing.trace_events = '1' (all)
quorix.monitor.enable = '1' (system)
quorix.monitor.report_super_globals = 'SRC' (all)
quorix.monitor.max_events_per_rule = '100' (all)
quorix.jobqueue.enable = '1' (system)
quorix.jobqueue.daemon_connection_timeout = '3' (system)
49 settings
