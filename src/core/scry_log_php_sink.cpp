/*
 * Copies level-0 log lines as errors and level-1 lines as warnings into PHP's error log, only on
 * the main thread.
 */
#include "core/scry_log_php_sink.h"

#include <syslog.h>

#include <string>

#include "core/php_engine.h"
#include "support/kutils.h"

ScryLogPhpSink::ScryLogPhpSink() : Sink("phplog") {
    s_open = true;
}

void ScryLogPhpSink::print(int level, const char*, int, std::string_view, std::string_view message) {
    if (!s_open || busy_ || KUtils::get_tid() != KUtils::get_pid()) return;
    if (level == -1 || level > kLevel) return;
    // Stops a log line raised while PHP writes this one from re-entering the sink.
    busy_ = true;
    std::string line = level == 0 ? "Quorix error: " : "Quorix warning: ";
    line.append(message);
    php_log_err_with_severity(line.data(), level == 0 ? LOG_ERR : LOG_WARNING);
    busy_ = false;
}
