/*
 * Turns monitoring rule matches into protobuf Event messages for the daemon. Every report passes
 * through report(), which guards the one reusable event message against reentry. It then calls
 * begin_event(), which first runs prepare(): the request is announced and the selected
 * superglobals are sent once per request. The message is then cleared and stamped with rule type,
 * name, time and code-trace flag. Each event method passes a fill lambda adding its own fields: a
 * duration, memory peak, PHP error details, custom data, or a function's name, location, redacted
 * arguments and stack trace. activate() resets the per-request flags.
 */
#include "monitor/monitor_reporter.h"

#include <array>
#include <cstring>
#include <utility>

#include "core/korvaphp_globals.h"
#include "core/korvaphp_settings.h"
#include "engine/korvaphp_error_handler.h"
#include "engine/korvaphp_exec_handler.h"
#include "engine/korvaphp_php_exception.h"
#include "engine/korvaphp_php_frame.h"
#include "engine/korvaphp_redaction.h"
#include "engine/korvaphp_request.h"
#include "engine/korvaphp_sensitive_data.h"
#include "engine/korvaphp_utils.h"
#include "monitor.pb.h"
#include "monitor/monitor_request.h"
#include "monitor/monitor_rules.h"
#include "monitor/monitor_settings.h"
#include "support/klogger.h"

namespace Monitor {

namespace {

using korva::protobuf::Monitor::Event;

// The superglobals an event may carry, in the order they are reported.
constexpr std::array<std::pair<std::string_view, uint64_t>, 7> kSuperglobals{{
    {"_SERVER", KorvaPHP::kSuperglobalServer},
    {"_REQUEST", KorvaPHP::kSuperglobalRequest},
    {"_GET", KorvaPHP::kSuperglobalGet},
    {"_POST", KorvaPHP::kSuperglobalPost},
    {"_ENV", KorvaPHP::kSuperglobalEnv},
    {"_FILES", KorvaPHP::kSuperglobalFiles},
    {"_COOKIE", KorvaPHP::kSuperglobalCookie},
}};

void set_time(google::protobuf::Timestamp& out, const KTime& time) {
    out.set_seconds(time.sec);
    out.set_nanos(time.nsec);
}

void set_duration(google::protobuf::Duration& out, const KTime& time) {
    out.set_seconds(time.sec);
    out.set_nanos(time.nsec);
}

void add_stack_trace(Event& event, const KorvaPHP::StackTrace& trace) {
    // Frames are numbered from 0 in the order StackTrace::frames() yields them.
    uint32_t index = 0;
    for (const auto& frame : trace.frames()) {
        KorvaPHP::StackTrace::to_protobuf(frame, index++, *event.add_stack_trace());
    }
}

void fill_function(Event& event, const KorvaPHP::PhpFrame& frame) {
    auto& data = *event.mutable_function();
    const auto name = frame.function->full_name().view();
    data.set_name(name.data(), name.size());
    // File and line come from the nearest frame running user code, walking out through callers. An
    // internal function is therefore located where the script called it. If no frame is user code,
    // both stay unset.
    for (const KorvaPHP::PhpFrame* caller = &frame; caller; caller = caller->previous) {
        if (!caller->user_code()) continue;
        data.set_file(caller->function->file_name.c_str(), caller->function->file_name.length());
        data.set_line(caller->line);
        break;
    }
    // Read in place rather than copied into an array: dropping the copies could start the
    // engine's cycle collector, and with it the script's destructors.
    const KorvaPHP::SensitiveDataHandler* sensitive = KorvaPHP::SensitiveDataHandler::instance();
    auto& arguments = *data.mutable_arguments();
    for (uint32_t i = 0, count = frame.argument_count(); i < count; ++i) {
        auto& value = *arguments.add_elements()->mutable_value();
        // Arguments the handler flags as sensitive for this frame get the sensitive-value marker
        // instead of their value. With no handler instance, every argument goes through redaction.
        if (sensitive && sensitive->is_sensitive_param(frame.execute_data, i)) {
            KorvaPHP::sensitive_value_to_protobuf(value);
        } else {
            KorvaPHP::Redaction::value_to_protobuf(value, frame.argument(i));
        }
    }
}

void fill_function_event(Event& event, const KorvaPHP::PhpFrame& frame) {
    fill_function(event, frame);
    add_stack_trace(event, KorvaPHP::StackTrace(frame, false));
}

}  // namespace

bool Reporter::activate(Request&) {
    // Resetting the flags makes each request announce itself and send superglobals anew. It also
    // clears a building_ flag left set when a previous report was cut short.
    building_ = false;
    requestAnnounced_ = false;
    superglobalsSent_ = false;
    return true;
}

bool Reporter::prepare(Request& request) {
    // Each step is marked done only once it succeeds, so a failure is retried at the next event. A
    // failed announcement also holds back the superglobals.
    if (!requestAnnounced_) {
        if (!request.request().send_rinit_data()) return false;
        requestAnnounced_ = true;
    }
    if (!superglobalsSent_) {
        if (!send_server_vars(request)) return false;
        superglobalsSent_ = true;
    }
    return true;
}

bool Reporter::send_server_vars(Request& request) {
    // Without a message queue nothing is sent. superglobalsSent_ stays false, so the next event
    // tries again.
    if (!KorvaPHP::message_queue_ready()) return false;
    const uint64_t selected = Settings::report_super_globals();
    // An empty selection has nothing to send and counts as success.
    if (selected == 0) return true;
    auto& message = request.request().globals().messages().monitorSuperglobals();
    message.Clear();
    const KorvaPHP::Redaction redaction;
    // Each selected, non-empty superglobal becomes one variable, in kSuperglobals order. With the
    // _GET and _COOKIE bits set, _GET is sent before _COOKIE.
    for (const auto& [name, bit] : kSuperglobals) {
        if (!(selected & bit)) continue;
        const ZendArray array = KorvaPHP::SuperGlobals::find(name);
        if (array.empty()) continue;
        auto& variable = *message.add_variables();
        variable.set_name(name.data(), name.size());
        zend_string* key;
        zval* value;
        ZEND_HASH_FOREACH_STR_KEY_VAL(array.get(), key, value) {
            // Integer keys (null key) and undefined slots are skipped. An array with only integer
            // keys still adds its name, with no values.
            if (!key || Z_TYPE_P(value) == IS_UNDEF) continue;
            auto& entry = *variable.add_values();
            entry.set_key(ZSTR_VAL(key), ZSTR_LEN(key));
            // Redaction is given the superglobal's name and the key, so it can decide entry by
            // entry.
            redaction.element_to_protobuf(*entry.mutable_value(), name, {ZSTR_VAL(key), ZSTR_LEN(key)},
                                          value);
        }
        ZEND_HASH_FOREACH_END();
    }
    return KorvaPHP::send_to_daemon(Quorix::MessageType::MON_SERVER_VARS, request.request().id(), &message);
}

Event* Reporter::begin_event(const Rule& rule, Request& request) {
    // prepare() runs before the shared event is cleared and fills a different message, so it
    // cannot disturb the event.
    if (!KorvaPHP::message_queue_ready() || !prepare(request)) return nullptr;
    Event& event = request.request().globals().messages().monitorEvent();
    event.Clear();
    // The rule's type is cast straight to the protobuf enum, so the two numberings must agree.
    event.set_event_type(static_cast<Event::EventType>(rule.type()));
    event.set_rule_name(rule.name());
    set_time(*event.mutable_time(), KTime::now());
    // Carries the flag set by Request::request_trace(); it is false when Code Trace is off.
    event.set_code_trace(request.trace_requested());
    return &event;
}

template <typename Fill>
void Reporter::report(const Rule& rule, Request& request, Quorix::MessageType type, Fill&& fill) {
    // The event message is shared: an event raised while another is being built (from an
    // engine call made for the first) must not clear it half-way. Set and cleared here
    // rather than by a guard object, which a bailout would skip; activate() clears it too.
    if (building_) {
        KLOG(1, "Monitoring event of rule \"{}\" dropped: another event is being built", rule.name());
        return;
    }
    // If `fill` does not return, building_ stays true and later events are dropped until
    // activate() clears it.
    building_ = true;
    if (Event* event = begin_event(rule, request)) {
        fill(*event);
        // The result of sending is not checked, and the event is not retried.
        KorvaPHP::send_to_daemon(type, request.request().id(), event);
    }
    building_ = false;
}

void Reporter::slow_function_exec_event(const Rule& rule, Request& request, const KorvaPHP::PhpFrame& frame) {
    report(rule, request, Quorix::MessageType::MON_SLOW_FUNCTION_EXEC, [&](Event& event) {
        // The function's inclusive duration from its stats. These are timed only for functions
        // watched for slow execution, as set in Request::enterPhpFunction.
        set_duration(*event.mutable_duration(), frame.function->stats.duration_inclusive());
        fill_function_event(event, frame);
    });
}

void Reporter::function_error_event(const Rule& rule, Request& request, const KorvaPHP::PhpFrame& frame) {
    report(rule, request, Quorix::MessageType::MON_FUNCTION_ERROR,
           [&](Event& event) { fill_function_event(event, frame); });
}

void Reporter::slow_request_event(const Rule& rule, Request& request) {
    report(rule, request, Quorix::MessageType::MON_SLOW_REQUEST,
           [&](Event& event) { set_duration(*event.mutable_duration(), request.request().elapsed()); });
}

void Reporter::high_memory_usage_event(const Rule& rule, Request& request) {
    report(rule, request, Quorix::MessageType::MON_HIGH_MEMORY_USAGE, [&](Event& event) {
        // The process's peak memory usage, cast to the message's unsigned field.
        event.set_memory_usage(static_cast<uint64_t>(KorvaPHP::Request::memory_peak_usage()));
    });
}

void Reporter::php_error_event(const Rule& rule, Request& request, int type, const char* file,
                               unsigned int line, const char* message) {
    report(rule, request, Quorix::MessageType::MON_PHP_ERROR, [&](Event& event) {
        auto& error = *event.mutable_php_error();
        error.set_type(type);
        error.set_type_name(KorvaPHP::ErrorHandler::php_error_type_str(type));
        // A null or empty file leaves file and line unset, since the line is sent only with a
        // file. A null or empty message is left unset likewise.
        if (file && *file) {
            error.set_file(file);
            error.set_line(line);
        }
        if (message && *message) error.set_message(message);
        if (const auto* exec = KorvaPHP::ExecHandler::instance()) {
            // A stack trace is added only when an exec handler exists and returns one.
            if (const auto trace = exec->stack_trace(false)) add_stack_trace(event, *trace);
        }
    });
}

void Reporter::custom_event(const Rule& rule, Request& request, const CustomEvent& custom) {
    report(rule, request, Quorix::MessageType::MON_CUSTOM_EVENT, [&](Event& event) {
        auto& data = *event.mutable_custom_event();
        data.set_type(custom.type.data(), custom.type.size());
        data.set_text(custom.text.data(), custom.text.size());
        // The 64-bit severity is narrowed to the message's 32-bit field.
        data.set_severity(static_cast<int32_t>(custom.severity));
        if (custom.userData)
            KorvaPHP::Redaction::value_to_protobuf(*data.mutable_user_data(), custom.userData);
    });
}

}  // namespace Monitor
