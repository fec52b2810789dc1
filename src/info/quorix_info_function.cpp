// quorixinfo(): versions, endpoints and a test of the daemon link, printed as a
// phpinfo()-style page, returned as an array, or both.

#include <google/protobuf/stubs/common.h>

#include <fmt/format.h>

#include "config/korvaphp_config.h"
#include "core/engine_guard.h"
#include "core/korvaphp_globals.h"
#include "core/korvaphp_settings.h"
#include "core/php_engine.h"
#include "core/quorix_version.h"
#include "engine/korvaphp_request.h"
#include "info/quorix_info.h"
#include "transport/korvaphp_message_queue.h"

namespace {

// Bits of quorixinfo()'s optional argument, which combine: 3 prints and returns the array, 5
// prints without the daemon test, and 0 runs only the test and returns a bool.
constexpr zend_long kPrint = 1;
constexpr zend_long kArray = 2;
constexpr zend_long kNoPing = 4;

// Where the facts go: a printed table, an array, or both.
class InfoOutput {
  public:
    // Each fact is written by one table call and one array call, so the printed labels and the
    // array keys are chosen independently. A null array or a false print flag turns the matching
    // calls into no-ops.
    InfoOutput(bool print, zval* array) : print_(print), array_(array) {}

    void header(const char* label, const std::string& value) const {
        if (print_) php_info_print_table_header(2, label, value.c_str());
    }
    void row(const char* label, const std::string& value) const {
        if (print_) php_info_print_table_row(2, label, value.c_str());
    }
    void text(const char* key, const std::string& value) const {
        if (array_) add_assoc_stringl(array_, key, value.data(), value.size());
    }
    void number(const char* key, zend_long value) const {
        if (array_) add_assoc_long(array_, key, value);
    }
    void real(const char* key, double value) const {
        if (array_) add_assoc_double(array_, key, value);
    }
    void flag(const char* key, bool value) const {
        if (array_) add_assoc_bool(array_, key, value);
    }

  private:
    bool print_;
    zval* array_;
};

std::string version_text(int major, int minor, int patch) {
    return fmt::format("{}.{}.{}", major, minor, patch);
}

void static_facts(const InfoOutput& out) {
    out.header("Quorix version", QUORIX_VERSION);
    out.text("version", QUORIX_VERSION);
    out.row("Build hash", QUORIX_BUILD_HASH);
    out.text("build_hash", QUORIX_BUILD_HASH);
    out.row("ZeroMQ API", std::to_string(Quorix::kProtocolApi));
    out.number("zeromq_api", Quorix::kProtocolApi);
    // An unset setting falls back to a placeholder text, so the array always has daemon_uri and
    // daemon_pub_uri keys.
    const std::string daemonUri = KORVAPHP_G(daemon_uri) ? KORVAPHP_G(daemon_uri) : "<none>";
    out.row("Daemon REQ/REP endpoint", daemonUri);
    out.text("daemon_uri", daemonUri);
    const std::string pubUri = KORVAPHP_G(daemon_pub_uri) ? KORVAPHP_G(daemon_pub_uri) : "<auto>";
    out.row("Daemon PUB/SUB endpoint", pubUri);
    out.text("daemon_pub_uri", pubUri);
    // The compiled and runtime versions are both shown because the loaded library can differ from
    // the headers used at build time.
    const std::string zmqCompiled = version_text(ZMQ_VERSION_MAJOR, ZMQ_VERSION_MINOR, ZMQ_VERSION_PATCH);
    out.row("ZeroMQ (compiled)", zmqCompiled);
    out.text("zeromq_compiled", zmqCompiled);
    int major = 0, minor = 0, patch = 0;
    zmq_version(&major, &minor, &patch);
    out.row("ZeroMQ (runtime)", version_text(major, minor, patch));
    out.text("zeromq_runtime", version_text(major, minor, patch));
    // The macro packs major, minor and patch in decimal: 3021012 gives 3, 21 and 12, i.e.
    // "3.21.12".
    const std::string protobuf =
        version_text(GOOGLE_PROTOBUF_VERSION / 1000000, GOOGLE_PROTOBUF_VERSION / 1000 % 1000,
                     GOOGLE_PROTOBUF_VERSION % 1000);
    out.row("Protocol Buffers (compiled)", protobuf);
    out.text("protobuf_compiled", protobuf);
    const auto config = KorvaPHP::Config::instance();
    // The id needs both the enabled setting and a Config instance. Otherwise the table says it is
    // unavailable and the array has no config_id key.
    if (KORVAPHP_G(enabled) && config) {
        const uint32_t id = config->id();
        out.row("Config ID", std::to_string(id));
        out.number("config_id", id);
    } else {
        out.row("Config ID", "not available for this SAPI");
    }
    // Both counters, and their array keys, appear only when a queue instance exists in this
    // process.
    if (const auto* queue = KorvaPHP::MessageQueue::instance()) {
        out.row("Dropped messages", fmt::format("{} in this process, {} in this request",
                                                queue->droppedMessages(), queue->droppedInRequest()));
        out.number("dropped_messages", static_cast<zend_long>(queue->droppedMessages()));
        out.number("dropped_messages_request", static_cast<zend_long>(queue->droppedInRequest()));
    }
    // For the application's logs: the id its request's span has in an OpenTelemetry trace.
    auto* globals = KorvaPHP::Globals::instance();
    // Only a running request has a trace id to report; outside one, both the row and the trace_id
    // key are left out.
    if (auto* request = globals ? globals->request() : nullptr; request && request->running()) {
        out.row("Trace ID", request->trace_id());
        out.text("trace_id", request->trace_id());
    }
}

// Returns the test outcome, which becomes quorixinfo()'s result when no array is asked for. On
// failure only daemon_connection and daemon_error reach the array. On success the round trip is
// added in milliseconds, and the auto endpoint is added only when LOGIN_ACK announced a non-empty
// one.
bool daemon_facts(const InfoOutput& out) {
    const auto test = Quorix::Info::test_daemon(KorvaPHP::Globals::zeromq_ctx(),
                                                std::string(KorvaPHP::setting_text(KORVAPHP_G(daemon_uri))),
                                                KorvaPHP::Globals::host_name());
    out.flag("daemon_connection", test.ok);
    if (!test.ok) {
        out.header("Daemon connection", "FAIL");
        out.row("Daemon error", test.error);
        out.text("daemon_error", test.error);
        return false;
    }
    out.header("Daemon connection", "OK");
    out.row("Round-trip time", Quorix::Info::round_trip_text(test.roundTrip));
    out.real("daemon_rtt_ms", test.roundTrip.milliseconds());
    if (!test.announcedEndpoint.empty()) {
        out.row("PUB/SUB endpoint auto-configuration", test.announcedEndpoint);
        out.text("daemon_pub_uri_auto", test.announcedEndpoint);
    }
    out.row("Daemon config ID", std::to_string(test.configId));
    out.number("daemon_config_id", test.configId);
    return true;
}

}  // namespace

ZEND_FUNCTION(quorixinfo) {
    // The default prints the page, runs the daemon test and returns a bool.
    zend_long flags = kPrint;
    ZEND_PARSE_PARAMETERS_START(0, 1)
    Z_PARAM_OPTIONAL
    Z_PARAM_LONG(flags)
    ZEND_PARSE_PARAMETERS_END();

    const bool print = flags & kPrint;
    const bool asArray = flags & kArray;
    // The array is created before any fact is written, because InfoOutput adds to return_value
    // directly.
    if (asArray) array_init(return_value);
    const InfoOutput out(print, asArray ? return_value : nullptr);
    // The SAPI decides whether the page is HTML or plain text.
    const bool html = !sapi_module.phpinfo_as_text;

    if (print) {
        // The page goes into its own output buffer, which php_output_end closes once the table and
        // trailer are written.
        php_output_start_default();
        if (html) {
            php_print_info_htmlhead();
        } else {
            PHPWRITE("quorixinfo()\n", sizeof("quorixinfo()\n") - 1);
        }
        php_info_print_table_start();
    }
    // With neither print nor array set, the static facts would go nowhere, so they are skipped.
    if (print || asArray) static_facts(out);
    // Starts true so that skipping the test with kNoPing returns true.
    bool daemonOk = true;
    if (!(flags & kNoPing)) {
        KorvaPHP::engine_guard("quorixinfo", [&] { daemonOk = daemon_facts(out); });
    }
    if (print) {
        php_info_print_table_end();
        // Closes the document that php_print_info_htmlhead opened; text mode needs no trailer.
        if (html) PHPWRITE("</div></body></html>", sizeof("</div></body></html>") - 1);
        php_output_end();
    }
    // With kArray, the array is the result and the daemon outcome is only its daemon_connection
    // entry.
    if (!asArray) RETURN_BOOL(daemonOk);
}
