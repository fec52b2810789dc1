/*
 * Tracks one PHP request through its phases and reports it to the daemon. The constructor creates
 * the request's features. activate, rinit, rshutdown and deactivate pass each phase on to them,
 * with rshutdown going in reverse order. The host, URL, traceparent and script are read from the
 * server variables, taken from the SAPI environment while $_SERVER is not yet built. RINIT is sent
 * at the start and RSHUTDOWN at the end. Each of RINIT_DATA and RSHUTDOWN_DATA is sent at most
 * once, guarded by bits in `sent_`, and RSHUTDOWN_DATA only after RINIT_DATA.
 */
#include "engine/korvaphp_request.h"

#include <strings.h>

#include "core/korvaphp_features.h"
#include "core/korvaphp_globals.h"
#include "config/korvaphp_config.h"
#include "core/php_engine.h"
#include "engine/korvaphp_utils.h"
#include "korvaphp.pb.h"
#include "support/klogger.h"
#include "support/kutils.h"
#include "support/trace_context.h"
#include "transport/korvaphp_message_queue.h"

namespace KorvaPHP {

namespace {

// A null string gives an empty text.
std::string text_of(const zend_string* string) {
    return string ? std::string(ZSTR_VAL(string), ZSTR_LEN(string)) : std::string();
}

void set_duration(google::protobuf::Duration& out, const KTime& time) {
    out.set_seconds(time.sec);
    out.set_nanos(time.nsec);
}

}  // namespace

Request::Request(Globals& globals, uint16_t requestId)
    : globals_(globals), requestId_(requestId), created_(KTime::monotonicClock()) {
    // Features are created per request, with a reference back to this object.
    features_ = Features::create_requests(*this);
}

Request::~Request() = default;

// ---- phases ----------------------------------------------------------------------------

bool Request::activate() {
    if (SG(request_info).request_method) method_ = SG(request_info).request_method;
    KLOG(3, "Request method: {}", method_);
    // HEAD and OPTIONS requests are never traced.
    if (method_ == "HEAD" || method_ == "OPTIONS") {
        tracing_ = false;
        traced_ = false;
        KLOG(3, "Tracing disabled for request method {}", method_);
    }
    bool activated = true;
    // The call comes before the `&&`, so every feature is activated even after one has failed. The
    // result is true only if all of them succeed.
    for (const auto& feature : features_)
        activated = feature->activate() && activated;
    return activated;
}

bool Request::rinit() {
    // A script that never reads $_SERVER leaves it (and, under CGI, $_ENV) unbuilt.
    scriptPending_ = server_variables_pending() && sapi_module.getenv;
    set_hostname_and_url(server_variable);
    // Running from here whatever happens next: the features' own start (plugin files) is
    // part of it, and a feature that did not start stays quiet while the others go on.
    phase_ = RequestPhase::Running;
    // If the RINIT message fails, the features' rinit and the timer are skipped, although the
    // phase is already Running.
    if (!send_rinit()) return false;
    for (const auto& feature : features_) {
        // The first feature that fails stops the rest, and the timer is not started.
        if (!feature->rinit()) return false;
    }
    timer_.start();
    return true;
}

void Request::rshutdown() {
    // Features shut down in the reverse of their creation order.
    const KTime took = timer_.stop();
    KLOG(4, "Request {} took {:.3f} msec", requestId_, took.milliseconds());
    for (auto feature = features_.rbegin(); feature != features_.rend(); ++feature)
        (*feature)->rshutdown();
    send_rshutdown();
    phase_ = RequestPhase::Ended;
}

void Request::deactivate() {
    for (const auto& feature : features_)
        feature->deactivate();
}

// ---- identity ----------------------------------------------------------------------------

bool Request::server_variables_pending() {
    // An auto global registered just-in-time and still armed has not been built yet.
    const auto* global =
        static_cast<const zend_auto_global*>(zend_hash_str_find_ptr(CG(auto_globals), ZEND_STRL("_SERVER")));
    return global && global->jit && global->armed;
}

std::string Request::server_variable(const std::string& key) {
    // While $_SERVER is unbuilt, the value comes from the SAPI's environment. A missing variable
    // gives an empty string either way.
    if (server_variables_pending() && sapi_module.getenv) {
        const char* value = sapi_module.getenv(key.c_str(), key.size());
        return value ? std::string(value) : std::string();
    }
    return text_of(SuperGlobals::find_string("_SERVER", key));
}

template <typename Lookup>
void Request::set_hostname_and_url(const Lookup& lookup) {
    const std::string https = lookup("HTTPS");
    // An empty HTTPS is what servers such as nginx pass for plain requests.
    const bool secure = !https.empty() && strncasecmp(https.c_str(), "off", 3) != 0;
    host_ = lookup("HTTP_HOST");
    url_ = secure ? "https://" : "http://";
    url_ += host_;
    if (host_.find(':') == std::string::npos) {
        const std::string port = lookup("SERVER_PORT");
        url_ += port.empty() ? (secure ? ":443" : ":80") : ":" + port;
    }
    url_ += lookup("REQUEST_URI");
    traceParent_ = lookup("HTTP_TRACEPARENT");
    // The version 00 form is 55 characters; later versions may add fields, never this much.
    if (traceParent_.size() > kMaxTraceParent) traceParent_.clear();
    if (!scriptPending_) script_ = lookup("PHP_SELF");
}

const std::string& Request::script() const {
    // The SAPI composes PHP_SELF only into $_SERVER.
    if (scriptPending_) {
        // Read once on first demand. `script_` then holds the value.
        scriptPending_ = false;
        script_ = text_of(SuperGlobals::find_string("_SERVER", "PHP_SELF"));
    }
    return script_;
}

int64_t Request::memory_usage() {
    return static_cast<int64_t>(zend_memory_usage(false));
}

int64_t Request::memory_peak_usage() {
    const auto peak = static_cast<int64_t>(zend_memory_peak_usage(false));
    // A peak of zero falls back to the current usage.
    return peak != 0 ? peak : memory_usage();
}

std::optional<int64_t> Request::memory_limit() {
    const char* setting = zend_ini_string(const_cast<char*>("memory_limit"), sizeof("memory_limit") - 1, 0);
    if (!setting) return std::nullopt;
    zend_string* text = zend_string_init(setting, std::strlen(setting), false);
    zend_string* error = nullptr;
    // The setting is parsed as PHP parses it, e.g. "128M" gives 134217728 and "-1" gives -1. Text
    // that fails to parse gives no limit, and its error string is released.
    const zend_long limit = zend_ini_parse_quantity(text, &error);
    zend_string_release(text);
    if (error) {
        zend_string_release(error);
        return std::nullopt;
    }
    return limit;
}

// ---- messages ------------------------------------------------------------------------------

bool Request::send_rinit() {
    return send_to_daemon(Quorix::MessageType::RINIT, requestId_, nullptr);
}

bool Request::send_rinit_data() {
    if (sent_ & kRinitDataSent) return true;  // the daemon knows the request already
    if (!message_queue_ready()) return false;
    // One message object is shared and reused. Clear drops the previous request's fields.
    auto& data = globals_.messages().rinitData();
    data.Clear();
    auto* version = data.mutable_php_version();
    version->set_major_version(PHP_MAJOR_VERSION);
    version->set_minor_version(PHP_MINOR_VERSION);
    version->set_release_version(PHP_RELEASE_VERSION);
    // The start time is wall-clock time, while durations come from the monotonic timer.
    const KTime now = KTime::now();
    data.mutable_start_time()->set_seconds(now.sec);
    data.mutable_start_time()->set_nanos(now.nsec);
    if (!method_.empty()) data.set_method(method_);
    if (!url_.empty()) data.set_url(url_);
    data.set_node_name(Globals::node_name());
    data.set_pid(static_cast<uint32_t>(KUtils::get_pid()));
    if (!accessToken_.empty()) data.set_access_token(accessToken_);
    if (sapi_module.name) data.set_sapi(sapi_module.name);
    if (!traceParent_.empty()) data.set_traceparent(traceParent_);
    data.set_trace_id(trace_id());
    // The bit is set only after a successful send, so a failed send can be retried by a later
    // call.
    if (!send_to_daemon(Quorix::MessageType::RINIT_DATA, requestId_, &data)) return false;
    sent_ |= kRinitDataSent;
    return true;
}

bool Request::send_rshutdown_data() {
    if (sent_ & kRshutdownDataSent) return true;
    if (!message_queue_ready()) return false;
    auto& data = globals_.messages().rshutdownData();
    data.Clear();
    data.set_http_response_code(SG(sapi_headers).http_response_code);
    set_duration(*data.mutable_duration(), timer_.elapsed());
    data.set_memory_usage(static_cast<uint64_t>(memory_usage()));
    data.set_peak_memory_usage(static_cast<uint64_t>(memory_peak_usage()));
    if (const auto limit = memory_limit()) data.set_memory_limit(*limit);
    if (!accessToken_.empty()) data.set_access_token(accessToken_);
    data.set_events_capped(cappedEvents_);
    if (const auto* queue = MessageQueue::instance()) data.set_dropped_messages(queue->droppedMessages());
    if (!send_to_daemon(Quorix::MessageType::RSHUTDOWN_DATA, requestId_, &data)) return false;
    sent_ |= kRshutdownDataSent;
    return true;
}

bool Request::send_rshutdown() {
    if (!message_queue_ready()) return false;
    // A daemon that keeps request metrics asks for every request's data, not only for
    // the requests a feature reported on.
    if (!(sent_ & kRinitDataSent) && every_request_reported() && !send_rinit_data()) return false;
    // Shutdown data is sent only for a request whose start data reached the daemon.
    if ((sent_ & kRinitDataSent) && !(sent_ & kRshutdownDataSent) && !send_rshutdown_data()) return false;
    return send_to_daemon(Quorix::MessageType::RSHUTDOWN, requestId_, nullptr);
}

const std::string& Request::trace_id() {
    if (traceId_.empty()) {
        const auto parent = TraceContext::parseTraceParent(traceParent_);
        // The trace id of a valid incoming traceparent is reused, or else a new one is made.
        // Either way it is cached for the rest of the request.
        traceId_ = parent ? parent->traceId : TraceContext::newTraceId();
    }
    return traceId_;
}

bool Request::every_request_reported() {
    const auto config = Config::instance();
    const KVariant value = config ? config->get_value("metrics", "every_request") : KVariant();
    // Only a boolean true counts. A missing configuration or a value of any other kind gives
    // false.
    return value.kind() == KVariant::kBool && value.asBool();
}

}  // namespace KorvaPHP
