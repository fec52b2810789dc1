/*
 * Turns the messages of PHP processes and the job service into OTLP ResourceSpans. `RequestSpans`
 * keeps one `Open` entry per request id in `open_` from RINIT_DATA to RSHUTDOWN_DATA. Monitoring
 * events, SQL connections and statements, and a code trace attach to that entry, and messages for
 * unknown ids are ignored. `ended` removes the entry and builds the server span, then the
 * statement spans and call spans below it. `JobSpans` pairs JOB_STARTED and JOB_FINISHED by job id
 * under a mutex. Both maps are bounded by `kMaxOpenRequests`: the entry with the lowest id is
 * evicted first.
 */
#include "devd/devd_otlp_spans.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "devd/devd_metrics.h"
#include "devd/devd_otlp_json.h"
#include "korvaphp.pb.h"
#include "monitor.pb.h"
#include "scry.pb.h"
#include "support/trace_context.h"
#include "support/utf8_prefix.h"

namespace Devd::Otlp {

using Quorix::MessageType;

// Two hex digits per byte, so 8 bytes give 16 characters and 16 bytes give 32. It throws for more
// than 16 bytes or when `RAND_bytes` fails.
std::string randomHex(std::size_t bytes) {
    unsigned char raw[16] = {};
    if (bytes > sizeof raw || RAND_bytes(raw, static_cast<int>(bytes)) != 1)
        throw std::runtime_error("no random bytes");
    std::string hex;
    for (std::size_t i = 0; i < bytes; ++i)
        hex += fmt::format("{:02x}", raw[i]);
    return hex;
}

namespace {

// Seconds times 1e9 plus the nanoseconds: {3 s, 500 ns} gives 3000000500.
std::uint64_t nanos(const google::protobuf::Timestamp& time) {
    return static_cast<std::uint64_t>(time.seconds()) * 1'000'000'000u +
           static_cast<std::uint64_t>(time.nanos());
}

std::uint64_t nanos(const google::protobuf::Duration& duration) {
    return static_cast<std::uint64_t>(duration.seconds()) * 1'000'000'000u +
           static_cast<std::uint64_t>(duration.nanos());
}

struct UrlParts {
    std::string scheme, host, path;
    std::int64_t port = 0;
};

// The parts of the extension's reconstructed URL ("http://host:port/path?query").
UrlParts splitUrl(std::string_view url) {
    UrlParts parts;
    // Without "://", every part stays empty and the port stays 0.
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return parts;
    parts.scheme = url.substr(0, scheme);
    url.remove_prefix(scheme + 3);
    const auto slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    // No slash gives "/". The path stops before "?" or "#"; when neither is present, `npos` minus
    // `slash` makes `substr` run to the end.
    parts.path = slash == std::string_view::npos
                     ? "/"
                     : std::string(url.substr(slash, url.find_first_of("?#", slash) - slash));
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        parts.port = std::atoll(std::string(authority.substr(colon + 1)).c_str());
        authority = authority.substr(0, colon);
    }
    parts.host = authority;
    return parts;
}

std::uint64_t nowNanos() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

bool isMonitoringEvent(MessageType type) {
    // Relies on the monitoring message types being the contiguous range from MON_FUNCTION_ERROR to
    // MON_CUSTOM_EVENT.
    return type >= MessageType::MON_FUNCTION_ERROR && type <= MessageType::MON_CUSTOM_EVENT;
}

std::string eventName(korva::protobuf::Monitor::Event::EventType type) {
    static constexpr const char* kNames[] = {"function-slow-exec",     "function-error", "request-slow-exec",
                                             "request-high-mem-usage", "php-error",      "custom",
                                             "jq-exec-delay",          "jq-exec-failure"};
    // Indexed by the enum's value; a value past the table gives "unknown".
    const auto index = static_cast<std::size_t>(type);
    return index < std::size(kNames) ? kNames[index] : "unknown";
}

using korva::protobuf::Scry::SqlConnection;
using korva::protobuf::Scry::SqlQuery;

// The OpenTelemetry db.system of a connection: by its extension, and for PDO by its DSN.
std::string databaseSystem(const SqlConnection& connection) {
    switch (connection.driver()) {
        case SqlConnection::DRIVER_MYSQLI:
            return "mysql";
        case SqlConnection::DRIVER_PGSQL:
            return "postgresql";
        case SqlConnection::DRIVER_SQLITE3:
            return "sqlite";
        case SqlConnection::DRIVER_SQLSRV:
            return "mssql";
        case SqlConnection::DRIVER_OCI8:
            return "oracle";
        default:
            break;
    }
    // `std::less<>` lets the `string_view` prefix be looked up without a copy. The PDO DSN driver
    // is the text before the first ':', so "pgsql:host=db" gives "postgresql". An unknown driver,
    // or a DSN with no colon, gives "other_sql".
    static const std::map<std::string, std::string, std::less<>> kPdoDrivers = {
        {"mysql", "mysql"},  {"pgsql", "postgresql"}, {"sqlite", "sqlite"}, {"sqlite2", "sqlite"},
        {"sqlsrv", "mssql"}, {"dblib", "mssql"},      {"oci", "oracle"},    {"firebird", "firebird"}};
    const std::string_view dsn = connection.dsn();
    const auto found = kPdoDrivers.find(dsn.substr(0, dsn.find(':')));
    return found != kPdoDrivers.end() ? found->second : "other_sql";
}

// "SELECT", "INSERT" ...; "" for statements of another kind.
std::string operationName(SqlQuery::StatementType type) {
    if (type == SqlQuery::STATEMENT_OTHER || !SqlQuery::StatementType_IsValid(type)) return {};
    std::string name = SqlQuery::StatementType_Name(type);
    // The enum name after its first underscore, so a value named STATEMENT_SELECT would give
    // "SELECT". A name without an underscore is kept whole, since `npos + 1` is 0.
    return name.substr(name.find('_') + 1);
}

}  // namespace

std::optional<nlohmann::json> RequestSpans::observe(const Received& received) {
    // Messages without a request id, and types not handled here, are ignored. Only RSHUTDOWN_DATA
    // yields a value.
    if (!received.requestId) return std::nullopt;
    const auto id = *received.requestId;
    if (received.type == MessageType::RINIT_DATA)
        started(id, received.payload);
    else if (received.type == MessageType::RSHUTDOWN_DATA)
        return ended(id, received.payload);
    else if (isMonitoringEvent(received.type))
        event(id, received.payload);
    else if (received.type == MessageType::SCRY_SQL_CONNECTIONS)
        connections(id, received.payload);
    else if (received.type == MessageType::SCRY_SQL_QUERIES)
        statements(id, received.payload);
    else if (received.type == MessageType::CT_ADD_DATA)
        trace(id, received.json);
    return std::nullopt;
}

void RequestSpans::started(std::uint32_t id, const std::string& payload) {
    korva::protobuf::KorvaPHP::RInitData data;
    if (!data.ParseFromString(payload)) return;
    if (open_.size() >= kMaxOpenRequests) open_.erase(open_.begin());
    const auto url = splitUrl(data.url());
    const auto& version = data.php_version();
    const std::string method = data.method().empty() ? "_OTHER" : data.method();

    Open request;
    request.resource = {{"attributes",
                         {attribute("service.name", "php"), attribute("host.name", data.node_name()),
                          attribute("process.pid", static_cast<std::int64_t>(data.pid())),
                          attribute("process.runtime.name", "php"),
                          attribute("process.runtime.version",
                                    fmt::format("{}.{}.{}", version.major_version(), version.minor_version(),
                                                version.release_version())),
                          attribute("process.runtime.description", data.sapi())}}};
    nlohmann::json attributes = {attribute("http.request.method", method), attribute("url.path", url.path),
                                 attribute("url.scheme", url.scheme), attribute("server.address", url.host)};
    if (url.port) attributes.push_back(attribute("server.port", url.port));
    // The extension's trace id, which the application can read and log; else the caller's.
    const auto parent = TraceContext::parseTraceParent(data.traceparent());
    std::string traceId = TraceContext::isTraceId(data.trace_id()) ? data.trace_id()
                          : parent                                 ? parent->traceId
                                                                   : randomHex(16);
    request.span = {{"traceId", std::move(traceId)},
                    {"spanId", randomHex(8)},
                    {"name", method + " " + scriptLabel(data.url())},
                    {"kind", kSpanKindServer},
                    {"attributes", std::move(attributes)},
                    {"events", nlohmann::json::array()}};
    // The parent span is linked only when the span joined the caller's trace; with the extension's
    // own different trace id the span is a root.
    if (parent && request.span["traceId"] == parent->traceId) request.span["parentSpanId"] = parent->spanId;
    open_[id] = std::move(request);
}

void RequestSpans::event(std::uint32_t id, const std::string& payload) {
    const auto open = open_.find(id);
    korva::protobuf::Monitor::Event event;
    if (open == open_.end() || !event.ParseFromString(payload)) return;
    auto& events = open->second.span["events"];
    // Events past the limit are only counted in `droppedEventsCount`, which starts at 0 when
    // absent.
    if (events.size() >= kMaxEventsPerSpan) {
        open->second.span["droppedEventsCount"] = open->second.span.value("droppedEventsCount", 0) + 1;
        return;
    }
    // An array said so: a braced list of one object is that object to some compilers.
    auto attributes = nlohmann::json::array({attribute("quorix.rule", event.rule_name())});
    std::string name = eventName(event.event_type());
    if (event.has_php_error()) {
        const auto& error = event.php_error();
        // A PHP error replaces the type's name with "exception".
        name = "exception";
        attributes.push_back(attribute("exception.type", "PHP " + error.type_name()));
        attributes.push_back(attribute("exception.message", error.message()));
        if (!error.file().empty()) {
            attributes.push_back(attribute("code.file.path", error.file()));
            attributes.push_back(attribute("code.line.number", static_cast<std::int64_t>(error.line())));
        }
    } else if (event.has_custom_event()) {
        attributes.push_back(attribute("quorix.event.type", event.custom_event().type()));
        attributes.push_back(attribute("quorix.event.text", event.custom_event().text()));
    } else if (event.has_function()) {
        attributes.push_back(attribute("code.function.name", event.function().name()));
    }
    // An event without a time is placed at the moment it is received.
    const std::uint64_t time = event.has_time() ? nanos(event.time()) : nowNanos();
    events.push_back(
        {{"timeUnixNano", std::to_string(time)}, {"name", name}, {"attributes", std::move(attributes)}});
}

void RequestSpans::connections(std::uint32_t id, const std::string& payload) {
    const auto open = open_.find(id);
    korva::protobuf::Scry::SqlConnections message;
    if (open == open_.end() || !message.ParseFromString(payload)) return;
    // A later message for the same connection id overwrites its db.system.
    for (const auto& connection : message.connections())
        open->second.databases[connection.id()] = databaseSystem(connection);
}

void RequestSpans::statements(std::uint32_t id, const std::string& payload) {
    const auto open = open_.find(id);
    korva::protobuf::Scry::SqlQueries message;
    if (open == open_.end() || !message.ParseFromString(payload)) return;
    auto& request = open->second;
    for (const auto& query : message.queries()) {
        // Without its start a statement has no place in the request's time.
        if (!query.has_started() || request.statements.size() >= kMaxStatementSpans) {
            ++request.statementsLeftOut;
            continue;
        }
        Statement statement{nanos(query.started()),
                            nanos(query.duration()),
                            query.connection(),
                            operationName(query.type()),
                            query.sql(),
                            std::nullopt};
        // Only failed statements carry an error, which becomes the span's error status.
        if (query.status() == SqlQuery::STATUS_FAILED) statement.error = query.error().message();
        request.statements.push_back(std::move(statement));
    }
}

// The last part of a code trace carries the whole trace, decoded; one that did not decode
// gives no spans.
void RequestSpans::trace(std::uint32_t id, const nlohmann::json& record) {
    const auto open = open_.find(id);
    const auto trace = record.find("trace");
    if (open == open_.end() || trace == record.end() || trace->contains("error")) return;
    // `emplace` replaces any earlier trace of the request, and `TraceCalls` applies its own span
    // bound here.
    open->second.calls.emplace(*trace);
}

void RequestSpans::addStatementSpans(const Open& request, std::uint64_t start, nlohmann::json& spans) {
    const auto& parent = request.span;
    for (const auto& statement : request.statements) {
        const auto database = request.databases.find(statement.connection);
        // A statement on a connection never reported falls back to "other_sql".
        const std::string system = database != request.databases.end() ? database->second : "other_sql";
        const std::string_view text = utf8Prefix(statement.text, kMaxQueryText);
        // When `utf8Prefix` returns fewer bytes than the text, the prefix gets a trailing "…".
        auto attributes = nlohmann::json::array(
            {attribute("db.system", system),
             attribute("db.query.text",
                       text.size() < statement.text.size() ? std::string(text) + "\u2026" : statement.text)});
        if (!statement.operation.empty())
            attributes.push_back(attribute("db.operation.name", statement.operation));
        // Statement times are offsets from the request's start: start 1000 plus offset 200 with
        // duration 50 gives a span from 1200 to 1250.
        const std::uint64_t begin = start + statement.start;
        nlohmann::json span = {{"traceId", parent["traceId"]},
                               {"spanId", randomHex(8)},
                               {"parentSpanId", parent["spanId"]},
                               {"name", statement.operation.empty() ? system : statement.operation},
                               {"kind", kSpanKindClient},
                               {"startTimeUnixNano", std::to_string(begin)},
                               {"endTimeUnixNano", std::to_string(begin + statement.duration)},
                               {"attributes", std::move(attributes)}};
        if (statement.error) span["status"] = {{"code", kStatusError}, {"message", *statement.error}};
        spans.push_back(std::move(span));
    }
}

std::optional<nlohmann::json> RequestSpans::ended(std::uint32_t id, const std::string& payload) {
    const auto open = open_.find(id);
    korva::protobuf::KorvaPHP::RShutdownData data;
    // The entry is removed before the spans are built, so a second RSHUTDOWN_DATA for the same id
    // yields nothing.
    if (open == open_.end() || !data.ParseFromString(payload)) return std::nullopt;
    Open request = std::move(open->second);
    open_.erase(open);
    auto& span = request.span;
    // RINIT_DATA may be sent as late as the request's end: the request ended about now.
    const std::uint64_t end = nowNanos();
    // Clamped to `end` so `end - took` cannot wrap. With end 10000 and duration 2500, the span
    // runs from 7500 to 10000.
    const std::uint64_t took = std::min(nanos(data.duration()), end);
    span["startTimeUnixNano"] = std::to_string(end - took);
    span["endTimeUnixNano"] = std::to_string(end);
    if (data.http_response_code() > 0)
        span["attributes"].push_back(
            attribute("http.response.status_code", static_cast<std::int64_t>(data.http_response_code())));
    // A server span is an error for 5xx answers only: 4xx are the client's.
    if (data.http_response_code() >= 500) span["status"] = {{"code", kStatusError}};
    if (request.statementsLeftOut > 0)
        span["attributes"].push_back(attribute("quorix.db.statements_left_out", request.statementsLeftOut));
    if (request.calls && request.calls->leftOut() > 0)
        span["attributes"].push_back(attribute("quorix.code.calls_left_out", request.calls->leftOut()));
    if (request.calls && request.calls->truncated())
        span["attributes"].push_back(attribute("quorix.code.trace_truncated", true));
    // The server span is copied in first; the statement and call spans take its trace and span ids
    // from the local `span`.
    auto spans = nlohmann::json::array({span});
    addStatementSpans(request, end - took, spans);
    if (request.calls) request.calls->addSpans(span, end - took, end, spans);
    return nlohmann::json{
        {"resource", std::move(request.resource)},
        {"scopeSpans", {{{"scope", {{"name", "quorix-devd"}}}, {"spans", std::move(spans)}}}}};
}

std::optional<nlohmann::json> JobSpans::observe(const nlohmann::json& event) {
    const std::string name = event.value("event", std::string());
    // Other job service lines yield nothing; a line without `job_id` uses 0.
    if (name != "JOB_STARTED" && name != "JOB_FINISHED") return std::nullopt;
    const auto id = event.value("job_id", std::int64_t{0});
    std::lock_guard<std::mutex> guard(mutex_);
    if (name == "JOB_STARTED") {
        // When full, the run with the lowest job id is evicted.
        if (running_.size() >= kMaxOpenRequests) running_.erase(running_.begin());
        running_[id] = {nowNanos(), event.value("attempt", std::int64_t{1})};
        return std::nullopt;
    }
    // A job that failed before it could start (no runner) has no start: it took no time.
    const auto running = running_.find(id);
    const std::uint64_t end = nowNanos();
    const Running run = running == running_.end() ? Running{end, 1} : running->second;
    if (running != running_.end()) running_.erase(running);

    const std::string queue = event.value("queue", std::string());
    const std::string status = event.value("status", std::string());
    // Each run gets a new random trace id, so job spans are never linked to a request's trace.
    nlohmann::json span = {
        {"traceId", randomHex(16)},
        {"spanId", randomHex(8)},
        {"name", "job " + queue},
        {"kind", kSpanKindConsumer},
        {"startTimeUnixNano", std::to_string(run.start)},
        {"endTimeUnixNano", std::to_string(end)},
        {"attributes",
         {attribute("quorix.job.id", id), attribute("quorix.job.queue", queue),
          attribute("quorix.job.attempt", run.attempt), attribute("quorix.job.status", status),
          attribute("quorix.job.result", event.value("result", std::string()))}}};
    // Any status but STATUS_COMPLETED, an empty one included, marks the span as an error, with the
    // status as its message.
    if (status != "STATUS_COMPLETED") span["status"] = {{"code", kStatusError}, {"message", status}};
    return nlohmann::json{
        {"resource", {{"attributes", nlohmann::json::array({attribute("service.name", "quorix-jobs")})}}},
        {"scopeSpans",
         {{{"scope", {{"name", "quorix-devd"}}}, {"spans", nlohmann::json::array({std::move(span)})}}}}};
}

}  // namespace Devd::Otlp
