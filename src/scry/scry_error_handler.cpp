/*
 * Sends each PHP error and exception of a collecting request to the daemon as a SCRY_ERROR
 * message, at the moment it happens. rinit hooks the module's error handler, but only when the
 * request collects, and only for the kinds the settings enable. Each report refills the one Error
 * message kept in the request's globals, through start_report, and sends it at once. Errors carry
 * the current stack cut to the configured frame limit, while exceptions carry the whole trace
 * recorded where they were made.
 */
#include "scry/scry_error_handler.h"

#include "core/korvaphp_globals.h"
#include "core/php_engine.h"
#include "engine/korvaphp_error_handler.h"
#include "engine/korvaphp_exec_handler.h"
#include "engine/korvaphp_php_exception.h"
#include "engine/korvaphp_request.h"
#include "engine/korvaphp_utils.h"
#include "scry/scry_request.h"
#include "scry/scry_settings.h"
#include "scry.pb.h"

namespace Scry {

namespace {

// Clearing first is what lets one message be reused: without it, fields such as class_name or
// backtrace from the previous report would leak into this one.
korva::protobuf::Scry::Error& start_report(ScryRequest& request) {
    auto& message = request.request().globals().messages().scryError();
    message.Clear();
    message.set_access_token(request.token_text());
    const KTime now = KTime::now();
    message.mutable_time()->set_seconds(now.sec);
    message.mutable_time()->set_nanos(now.nsec);
    return message;
}

// Frames are numbered from 0 in trace order, and a limit of 0 means no limit. For example, limit 3
// on a 5-frame trace keeps frames 0, 1 and 2.
void append_frames(const KorvaPHP::StackTrace& trace, size_t limit, korva::protobuf::Scry::Error& message) {
    uint32_t index = 0;
    for (const auto& frame : trace.frames()) {
        if (limit > 0 && index >= limit) break;
        KorvaPHP::StackTrace::to_protobuf(frame, index, *message.mutable_backtrace()->add_frames());
        ++index;
    }
}

}  // namespace

// Anything not listed, E_ERROR and E_PARSE among them, falls to 3.
unsigned ErrorHandler::severity(int type) {
    switch (type) {
        case E_NOTICE:
        case E_USER_NOTICE:
        case 2048:  // E_STRICT, no longer defined by every engine
            return 1;
        case E_WARNING:
        case E_CORE_WARNING:
        case E_COMPILE_WARNING:
        case E_USER_WARNING:
        case E_DEPRECATED:
        case E_USER_DEPRECATED:
            return 2;
        default:
            return 3;
    }
}

// Returns false only when the module globals are missing. A request that does not collect succeeds
// without hooking anything, so its errors never reach this class.
bool ErrorHandler::rinit() {
    KorvaPHP::Globals* globals = KorvaPHP::Globals::instance();
    if (!globals) return false;
    if (!request_.collecting()) return true;
    if (Settings::collect_errors()) {
        globals->errorHandler().onError(
            [this](int type, const char* file, unsigned int line, const char* message) {
                reportPhpError(type, file, line, message);
            });
    }
    if (Settings::collect_exceptions()) {
        globals->errorHandler().onException(
            [this](const KorvaPHP::PhpException& exception) { reportPhpException(exception); });
    }
    return true;
}

void ErrorHandler::reportPhpError(int type, const char* file, unsigned int line, const char* message) {
    // Checked again at report time because collection can stop mid-request, and a message queue
    // that is not ready has nowhere to send to.
    if (!request_.collecting() || !KorvaPHP::message_queue_ready()) return;
    auto& report = start_report(request_);
    report.set_severity(severity(type));
    report.set_error_type(type);
    report.set_type_name(KorvaPHP::ErrorHandler::php_error_type_str(type));
    if (file) {
        report.set_file(file);
        report.set_line(line);
    }
    if (message) report.set_message(message);
    KorvaPHP::Globals* globals = KorvaPHP::Globals::instance();
    // A backtrace is taken only while PHP code is executing; an error raised with no current
    // execute data gets none.
    if (EG(current_execute_data) && Settings::collect_backtrace_errors() && globals) {
        if (const auto trace = globals->execHandler().stack_trace(false)) {
            // A non-positive setting means no limit and is passed on as 0.
            const zend_long limit = Settings::max_backtrace_frames();
            append_frames(*trace, limit > 0 ? static_cast<size_t>(limit) : 0, report);
        }
    }
    KorvaPHP::send_to_daemon(Quorix::MessageType::SCRY_ERROR, request_.id(), &report);
}

void ErrorHandler::reportPhpException(const KorvaPHP::PhpException& exception) {
    if (!request_.collecting() || !KorvaPHP::message_queue_ready()) return;
    auto& report = start_report(request_);
    // Severity 0 and type 0 set exceptions apart from errors, whose severity is always 1 to 3.
    report.set_severity(0);
    report.set_error_type(0);
    report.set_type_name("EXCEPTION");
    if (!exception.class_name().empty())
        report.set_class_name(exception.class_name().c_str(), exception.class_name().length());
    if (!exception.file().empty()) {
        report.set_file(exception.file().c_str(), exception.file().length());
        report.set_line(exception.line());
    }
    // Code and message are tested by get(), so they can be absent and not merely empty.
    if (exception.code().get()) report.set_code(exception.code().c_str(), exception.code().length());
    if (exception.message().get())
        report.set_message(exception.message().c_str(), exception.message().length());
    // The trace the exception took where it was made, whole.
    if (const KorvaPHP::StackTrace* trace = exception.stack_trace()) append_frames(*trace, 0, report);
    KorvaPHP::send_to_daemon(Quorix::MessageType::SCRY_ERROR, request_.id(), &report);
}

}  // namespace Scry
