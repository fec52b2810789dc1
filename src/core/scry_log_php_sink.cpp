#include "core/scry_log_php_sink.h"

#include "core/php_engine.h"
#include <cstring>

#include "support/kutils.h"

ScryLogPhpSink::ScryLogPhpSink() : Sink("phplog"), ownerThread_(KUtils::get_tid()) {}

void ScryLogPhpSink::print(int level, const char* file, int line, std::string_view,
                           std::string_view message) {
    if (busy_ || KUtils::get_tid() != ownerThread_) return;
    if (level == -1 || level > kLevel) return;
    busy_ = true;
    // The engine must not unwind through the logger: errors are reported as fatal without
    // bailing out, and the script's own error handler (which could bail out or throw) is
    // kept aside while the message goes to PHP's log.
    const int type = level == 0 ? (E_ERROR | E_DONT_BAIL) : level == 1 ? E_WARNING : E_NOTICE;
    zval userHandler;
    ZVAL_COPY_VALUE(&userHandler, &EG(user_error_handler));
    ZVAL_UNDEF(&EG(user_error_handler));
    zend_string* fileName = zend_string_init(file, std::strlen(file), true);
    zend_error_at(type, fileName, static_cast<uint32_t>(line), "%s: %.*s", "Quorix",
                  static_cast<int>(message.size()), message.data());
    zend_string_release(fileName);
    ZVAL_COPY_VALUE(&EG(user_error_handler), &userHandler);
    busy_ = false;
}
