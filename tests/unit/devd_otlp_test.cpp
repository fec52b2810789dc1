// OpenTelemetry export: requests as OTLP spans (attributes, events, traceparent) and the
// exporter's header option.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "devd/devd_otlp_exporter.h"
#include "devd/devd_otlp_spans.h"
#include "korvaphp.pb.h"
#include "monitor.pb.h"
#include "scry.pb.h"

namespace {

using nlohmann::json;
using Quorix::MessageType;

// Same wrapper as for metrics: type, request id and serialized payload. The last field, where code
// traces carry their decoded form, is an empty JSON object.
Devd::Received received(MessageType type, std::uint32_t id, const google::protobuf::Message& payload) {
    return {type, id, payload.SerializeAsString(), json::object()};
}

// The attributes of an OTLP object as key -> value object.
std::map<std::string, json> attributes(const json& holder) {
    std::map<std::string, json> found;
    // Turns OTLP's array of key and value pairs into a map. A holder without "attributes" gives an
    // empty map, and a repeated key keeps its last value.
    for (const auto& attribute : holder.value("attributes", json::array()))
        found[attribute["key"]] = attribute["value"];
    return found;
}

// Drives one request, id 9, through RequestSpans. start() sends RINIT_DATA, other messages for id
// 9 are observed in between, and end() sends RSHUTDOWN_DATA. Only that last call makes observe
// return the finished resourceSpans object.
class OtlpRequest : public testing::Test {
  protected:
    void start(const std::string& traceparent = "") {
        korva::protobuf::KorvaPHP::RInitData data;
        data.set_method("POST");
        // The URL carries a port, a numeric segment and a query string with "secret", all checked
        // below.
        data.set_url("https://shop.example:8443/order/1234/pay.php?card=secret");
        data.set_node_name("web1");
        data.set_pid(4321);
        data.set_sapi("fpm-fcgi");
        data.mutable_php_version()->set_major_version(8);
        data.mutable_php_version()->set_minor_version(2);
        data.mutable_php_version()->set_release_version(7);
        if (!traceparent.empty()) data.set_traceparent(traceparent);
        // Opening a request yields nothing; spans come out only when the request ends.
        EXPECT_FALSE(spans_.observe(received(MessageType::RINIT_DATA, 9, data)));
    }
    json end(int status) {
        korva::protobuf::KorvaPHP::RShutdownData data;
        data.set_http_response_code(status);
        // 250,000,000 ns is the 250 ms by which the span's start and end must differ.
        data.mutable_duration()->set_nanos(250'000'000);
        auto finished = spans_.observe(received(MessageType::RSHUTDOWN_DATA, 9, data));
        EXPECT_TRUE(finished);
        // If no result came, the expectation above has already failed. A null json is returned so
        // the test can go on reporting.
        return finished ? *finished : json();
    }
    // These are the spans of the first scope. Index 0 is the request's server span; later indices
    // are its child spans.
    static const json& spanOf(const json& resourceSpans, std::size_t index = 0) {
        return resourceSpans["scopeSpans"][0]["spans"][index];
    }

    Devd::Otlp::RequestSpans spans_;
};

TEST_F(OtlpRequest, IsAServerSpanWithTheHttpConventionsAndTheProcessAsResource) {
    start();
    const json finished = end(503);
    const auto resource = attributes(finished["resource"]);
    EXPECT_EQ(resource.at("service.name")["stringValue"], "php");
    EXPECT_EQ(resource.at("host.name")["stringValue"], "web1");
    // OTLP JSON writes integer values as decimal strings, so the pid is compared as "4321".
    EXPECT_EQ(resource.at("process.pid")["intValue"], "4321");
    EXPECT_EQ(resource.at("process.runtime.version")["stringValue"], "8.2.7");

    const json span = spanOf(finished);
    // SpanKind 2 is SERVER.
    EXPECT_EQ(span["kind"], 2);
    // The name uses the script label with ":id", while url.path below keeps the raw 1234.
    EXPECT_EQ(span["name"], "POST /order/:id/pay.php");
    // Without a traceparent, a new trace id of 32 hex digits and span id of 16 hex digits are
    // made, and no parent is set.
    EXPECT_EQ(span["traceId"].get<std::string>().size(), 32u);
    EXPECT_EQ(span["spanId"].get<std::string>().size(), 16u);
    EXPECT_FALSE(span.contains("parentSpanId"));
    const auto attribute = attributes(span);
    EXPECT_EQ(attribute.at("http.request.method")["stringValue"], "POST");
    EXPECT_EQ(attribute.at("url.path")["stringValue"], "/order/1234/pay.php");
    EXPECT_EQ(attribute.at("url.scheme")["stringValue"], "https");
    EXPECT_EQ(attribute.at("server.address")["stringValue"], "shop.example");
    EXPECT_EQ(attribute.at("server.port")["intValue"], "8443");
    EXPECT_EQ(attribute.at("http.response.status_code")["intValue"], "503");
    // Status code 2 is ERROR in OTLP.
    EXPECT_EQ(span["status"]["code"], 2) << "a 5xx answer is an error of the server";
    const auto took = std::stoull(span["endTimeUnixNano"].get<std::string>()) -
                      std::stoull(span["startTimeUnixNano"].get<std::string>());
    EXPECT_EQ(took, 250'000'000u);
    EXPECT_EQ(finished.dump().find("secret"), std::string::npos) << "no query string";
}

TEST_F(OtlpRequest, JoinsTheTraceOfItsTraceparent) {
    // A W3C traceparent is version, trace id, parent span id and flags, joined by dashes. The span
    // takes its trace id and parent from it.
    start("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    const json span = spanOf(end(200));
    EXPECT_EQ(span["traceId"], "4bf92f3577b34da6a3ce929d0e0e4736");
    EXPECT_EQ(span["parentSpanId"], "00f067aa0ba902b7");
    EXPECT_FALSE(span.contains("status")) << "a 2xx answer leaves the status unset";
}

TEST_F(OtlpRequest, CarriesMonitoringEventsAndPhpErrorsAsExceptionEvents) {
    start();
    korva::protobuf::Monitor::Event error;
    error.set_event_type(korva::protobuf::Monitor::Event::EVENT_PHP_ERROR);
    error.set_rule_name("Warnings");
    error.mutable_time()->set_seconds(1700000000);
    error.mutable_php_error()->set_type_name("WARNING");
    error.mutable_php_error()->set_message("Undefined variable $x");
    error.mutable_php_error()->set_file("/srv/index.php");
    error.mutable_php_error()->set_line(7);
    korva::protobuf::Monitor::Event slow;
    slow.set_event_type(korva::protobuf::Monitor::Event::EVENT_REQUEST_SLOW_EXEC);
    slow.set_rule_name("Slow");
    // Events for request 9 attach to its span in arrival order. The event for request 10, which
    // was never opened, appears nowhere.
    spans_.observe(received(MessageType::MON_PHP_ERROR, 9, error));
    spans_.observe(received(MessageType::MON_SLOW_REQUEST, 9, slow));
    spans_.observe(received(MessageType::MON_SLOW_REQUEST, 10, slow));  // another request's

    const json events = spanOf(end(200))["events"];
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["name"], "exception");
    // 1,700,000,000 s times 10^9 gives 1,700,000,000,000,000,000 ns, written as a string.
    EXPECT_EQ(events[0]["timeUnixNano"], "1700000000000000000");
    const auto exception = attributes(events[0]);
    // The PHP error's type name gets a "PHP " prefix.
    EXPECT_EQ(exception.at("exception.type")["stringValue"], "PHP WARNING");
    EXPECT_EQ(exception.at("exception.message")["stringValue"], "Undefined variable $x");
    EXPECT_EQ(exception.at("code.file.path")["stringValue"], "/srv/index.php");
    EXPECT_EQ(exception.at("code.line.number")["intValue"], "7");
    // Other events are named from their event type, so EVENT_REQUEST_SLOW_EXEC becomes
    // "request-slow-exec". They carry their rule as quorix.rule.
    EXPECT_EQ(events[1]["name"], "request-slow-exec");
    EXPECT_EQ(attributes(events[1]).at("quorix.rule")["stringValue"], "Slow");
}

TEST_F(OtlpRequest, StatementsOfACollectedRequestAreClientSpansBelowIt) {
    using korva::protobuf::Scry::SqlConnection;
    using korva::protobuf::Scry::SqlQuery;
    start();
    korva::protobuf::Scry::SqlConnections connections;
    const struct {
        SqlConnection::DriverType driver;
        const char* dsn;
    } opened[] = {{SqlConnection::DRIVER_PDO, "pgsql:host=db;dbname=shop"},
                  {SqlConnection::DRIVER_MYSQLI, nullptr},
                  {SqlConnection::DRIVER_PDO, "odbc:DSN=legacy"}};
    for (const auto& [driver, dsn] : opened) {
        auto& connection = *connections.add_connections();
        // Setting each id to the size after the add numbers the connections 1, 2 and 3, which are
        // the numbers the queries below refer to.
        connection.set_id(static_cast<std::uint32_t>(connections.connections_size()));
        connection.set_driver(driver);
        if (dsn) connection.set_dsn(dsn);
    }
    korva::protobuf::Scry::SqlQueries queries;
    const auto add = [&](std::uint32_t connection, SqlQuery::StatementType type, const char* sql,
                         std::int64_t startMs) {
        auto& query = *queries.add_queries();
        query.set_connection(connection);
        query.set_type(type);
        query.set_sql(sql);
        query.mutable_duration()->set_nanos(2'000'000);
        // A negative startMs leaves started unset, which makes the statement untimed. 10 ms is
        // 10,000,000 ns.
        if (startMs >= 0) query.mutable_started()->set_nanos(static_cast<std::int32_t>(startMs * 1'000'000));
        return &query;
    };
    add(1, SqlQuery::STATEMENT_SELECT, "SELECT * FROM orders WHERE id = 1234", 10);
    add(2, SqlQuery::STATEMENT_UPDATE, "UPDATE stock SET n = n - 1", 20)->set_status(SqlQuery::STATUS_FAILED);
    // queries(1) is the UPDATE just added.
    queries.mutable_queries(1)->mutable_error()->set_message("Deadlock found");
    add(3, SqlQuery::STATEMENT_OTHER, "PRAGMA x", 30);
    // This untimed statement gets no span; it is counted in quorix.db.statements_left_out instead.
    add(1, SqlQuery::STATEMENT_SELECT, "SELECT 1", -1);  // not timed
    spans_.observe(received(MessageType::SCRY_SQL_CONNECTIONS, 9, connections));
    spans_.observe(received(MessageType::SCRY_SQL_QUERIES, 9, queries));
    // The same queries sent for request 10 must not show up under request 9.
    spans_.observe(received(MessageType::SCRY_SQL_QUERIES, 10, queries));  // another request's

    const json finished = end(200);
    // The server span plus the three timed statements; the untimed SELECT 1 is left out.
    ASSERT_EQ(finished["scopeSpans"][0]["spans"].size(), 4u);
    const json& server = spanOf(finished);
    EXPECT_EQ(attributes(server).at("quorix.db.statements_left_out")["intValue"], "1");
    const auto startOf = [](const json& span) {
        return std::stoull(span["startTimeUnixNano"].get<std::string>());
    };
    // A pgsql DSN gives postgresql, mysqli gives mysql, and an odbc DSN gives other_sql. The
    // STATEMENT_OTHER span is named other_sql and has no operation name.
    const struct {
        const char* name;
        const char* system;
        const char* text;
        std::uint64_t offsetMs;
    } expected[] = {{"SELECT", "postgresql", "SELECT * FROM orders WHERE id = 1234", 10},
                    {"UPDATE", "mysql", "UPDATE stock SET n = n - 1", 20},
                    {"other_sql", "other_sql", "PRAGMA x", 30}};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const json& span = spanOf(finished, i + 1);
        SCOPED_TRACE(span.dump());
        EXPECT_EQ(span["name"], expected[i].name);
        // SpanKind 3 is CLIENT.
        EXPECT_EQ(span["kind"], 3);
        EXPECT_EQ(span["traceId"], server["traceId"]);
        EXPECT_EQ(span["parentSpanId"], server["spanId"]);
        EXPECT_NE(span["spanId"], server["spanId"]);
        // Started offsets count from the request's start: 10, 20 and 30 ms after the server span
        // begins.
        EXPECT_EQ(startOf(span) - startOf(server), expected[i].offsetMs * 1'000'000);
        // Each statement lasted the 2,000,000 ns set in add.
        EXPECT_EQ(std::stoull(span["endTimeUnixNano"].get<std::string>()) - startOf(span), 2'000'000u);
        const auto found = attributes(span);
        EXPECT_EQ(found.at("db.system")["stringValue"], expected[i].system);
        EXPECT_EQ(found.at("db.query.text")["stringValue"], expected[i].text);
        EXPECT_EQ(found.count("db.operation.name"), i < 2 ? 1u : 0u);
    }
    EXPECT_FALSE(spanOf(finished, 1).contains("status"));
    // The failed UPDATE is an error, with its driver's message as the status text.
    EXPECT_EQ(spanOf(finished, 2)["status"]["code"], 2);
    EXPECT_EQ(spanOf(finished, 2)["status"]["message"], "Deadlock found");
}

TEST_F(OtlpRequest, AVeryLongStatementTextIsCutBetweenCharacters) {
    start();
    korva::protobuf::Scry::SqlQueries queries;
    auto& query = *queries.add_queries();
    // "é" is two bytes: the limit falls inside one of them.
    const std::string text = "SELECT '" + std::string("x") + [] {
        std::string accents;
        for (std::size_t i = 0; i < Devd::Otlp::kMaxQueryText; ++i)
            accents += "\u00e9";
        return accents;
    }() + "'";
    query.set_sql(text);
    // Any started time, even 1 ns, makes the statement timed and so gives it a span; it names no
    // connection.
    query.mutable_started()->set_nanos(1);
    spans_.observe(received(MessageType::SCRY_SQL_QUERIES, 9, queries));
    const json finished = end(200);
    const std::string reported = attributes(spanOf(finished, 1)).at("db.query.text")["stringValue"];
    // The cut steps back from inside an é to the byte before it, keeping kMaxQueryText - 1 bytes,
    // and then adds "…". No partial UTF-8 sequence is reported.
    EXPECT_EQ(reported, text.substr(0, Devd::Otlp::kMaxQueryText - 1) + "\u2026");
}

// A decoded code trace, as the intake hands it on with the trace's last part.
json tracePart(json checkpoints, bool truncated = false) {
    // The truncated flag is passed on to the server span as quorix.code.trace_truncated.
    return {{"trace", {{"truncated", truncated}, {"checkpoints", std::move(checkpoints)}}}};
}

json call(double ms, double endMs, json function, json children = json::array()) {
    // The node is a METHOD_CALL when the function has a class, otherwise a FUNCTION_CALL. Start
    // and end are in trace milliseconds, with nested calls as children.
    return {{"type", function.contains("class") ? "METHOD_CALL" : "FUNCTION_CALL"},
            {"ms", ms},
            {"end_ms", endMs},
            {"function", std::move(function)},
            {"children", std::move(children)}};
}

TEST_F(OtlpRequest, CallsOfACodeTraceAreSpansBelowTheirCallers) {
    start();
    json render = call(4, 6, {{"kind", "user"}, {"name", "render"}, {"class", "Report"}},
                       json::array({call(5, 5.5, {{"kind", "internal"}, {"name", "strlen"}})}));
    // Ending by exception gives the span an error status naming the thrown class.
    render["end"] = "FUNCTION_EXCEPTION";
    render["exception"] = {{"type", "object"}, {"class", "RuntimeException"}};
    const json script = {
        {"type", "INCLUDE_CALL"},
        {"ms", 1},
        {"end_ms", 9},
        {"included", "/app/index.php"},
        {"children",
         json::array(
             {call(2, 3, {{"kind", "user"}, {"name", "add"}, {"file", "/app/index.php"}, {"line", 3}}),
              render})}};
    // The trace arrives as CT_ADD_DATA for request 9 with no payload bytes and its checkpoints
    // already decoded. STARTUP and SHUTDOWN set the trace's clock but make no spans.
    Devd::Received last{MessageType::CT_ADD_DATA, 9, "",
                        tracePart(json::array(
                            {{{"type", "STARTUP"}, {"ms", 0}}, script, {{"type", "SHUTDOWN"}, {"ms", 10}}}))};
    spans_.observe(last);

    const json finished = end(200);
    const json& spans = finished["scopeSpans"][0]["spans"];
    // The server span plus include, add, render and strlen.
    ASSERT_EQ(spans.size(), 5u) << spans.dump(1);
    const json& server = spans[0];
    // Nothing was dropped, so the left-out counter is absent rather than 0.
    EXPECT_FALSE(attributes(server).count("quorix.code.calls_left_out"));
    std::map<std::string, json> byName;
    for (std::size_t i = 1; i < spans.size(); ++i)
        byName[spans[i]["name"]] = spans[i];
    const auto startOf = [](const json& span) {
        return std::stoull(span["startTimeUnixNano"].get<std::string>());
    };
    const auto endOf = [](const json& span) {
        return std::stoull(span["endTimeUnixNano"].get<std::string>());
    };
    // The request took 250 ms and the trace ended at its end, at 10 ms of the trace's clock.
    const struct {
        const char* name;
        const char* caller;  // "" for the request
        std::uint64_t startMs, endMs;
    } expected[] = {{"include /app/index.php", "", 241, 249},
                    {"add", "include /app/index.php", 242, 243},
                    {"Report::render", "include /app/index.php", 244, 246},
                    {"strlen", "Report::render", 245, 245}};
    // Trace time t maps to 250 - 10 + t ms after the request starts. The include's 1 to 9 ms
    // becomes 241 to 249, add's 2 to 3 becomes 242 to 243, and strlen's 5 to 5.5 becomes 245 to
    // 245.5.
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        ASSERT_TRUE(byName.count(e.name));
        const json& span = byName[e.name];
        // SpanKind 1 is INTERNAL.
        EXPECT_EQ(span["kind"], 1);
        EXPECT_EQ(span["traceId"], server["traceId"]);
        // A call hangs below its enclosing call; the outermost include hangs below the request's
        // span.
        EXPECT_EQ(span["parentSpanId"], *e.caller ? byName[e.caller]["spanId"] : server["spanId"]);
        EXPECT_EQ((startOf(span) - startOf(server)) / 1'000'000, e.startMs);
        // Integer division to whole milliseconds makes strlen's end at 245.5 ms read 245.
        EXPECT_EQ((endOf(span) - startOf(server)) / 1'000'000, e.endMs);
    }
    EXPECT_EQ(attributes(byName["add"]).at("code.file.path")["stringValue"], "/app/index.php");
    EXPECT_EQ(attributes(byName["add"]).at("code.line.number")["intValue"], "3");
    // A method is named Class::name, both in this attribute and in the span name.
    EXPECT_EQ(attributes(byName["Report::render"]).at("code.function.name")["stringValue"], "Report::render");
    EXPECT_EQ(byName["Report::render"]["status"]["message"], "threw RuntimeException");
    EXPECT_FALSE(byName["add"].contains("status"));
}

TEST_F(OtlpRequest, AHugeTraceKeepsItsOutermostCallsAndCountsTheRest) {
    start();
    // Calls each making one more call: the first level alone is over the bound.
    json calls = json::array();
    // kMaxCallSpans + 2 outer calls, each with one inner call, so the outer level alone exceeds
    // the bound.
    for (std::size_t i = 0; i < Devd::Otlp::kMaxCallSpans + 2; ++i)
        calls.push_back(call(1, 2, {{"name", "outer"}}, json::array({call(1, 2, {{"name", "inner"}})})));
    json untimed = call(1, 2, {{"name", "untimed"}});
    // Without "ms" the call has no start, so it cannot become a span.
    untimed.erase("ms");
    calls.push_back(untimed);
    spans_.observe(Devd::Received{MessageType::CT_ADD_DATA, 9, "", tracePart(calls, true)});
    const json finished = end(200);
    const json& spans = finished["scopeSpans"][0]["spans"];
    // Every kept span is an outer call; no inner call gets in while outer calls are still left
    // over.
    ASSERT_EQ(spans.size(), 1 + Devd::Otlp::kMaxCallSpans);
    for (std::size_t i = 1; i < spans.size(); ++i)
        ASSERT_EQ(spans[i]["name"], "outer") << i;
    const auto server = attributes(spans[0]);
    EXPECT_EQ(server.at("quorix.code.calls_left_out")["intValue"],
              std::to_string(2 + (Devd::Otlp::kMaxCallSpans + 2) + 1));
    EXPECT_EQ(server.at("quorix.code.trace_truncated")["boolValue"], true);
}

TEST_F(OtlpRequest, ATraceThatDidNotDecodeGivesNoCallSpans) {
    start();
    // A trace holding "error" instead of checkpoints adds nothing, so the server span stays alone.
    spans_.observe(Devd::Received{MessageType::CT_ADD_DATA, 9, "", {{"trace", {{"error", "bad"}}}}});
    const json finished = end(200);
    EXPECT_EQ(finished["scopeSpans"][0]["spans"].size(), 1u);
}

TEST_F(OtlpRequest, KeepsAtMostSoManyEventsAndCountsTheRest) {
    start();
    korva::protobuf::Monitor::Event custom;
    custom.set_event_type(korva::protobuf::Monitor::Event::EVENT_CUSTOM);
    for (std::size_t i = 0; i < Devd::Otlp::kMaxEventsPerSpan + 5; ++i)
        spans_.observe(received(MessageType::MON_CUSTOM_EVENT, 9, custom));
    const json span = spanOf(end(200));
    // kMaxEventsPerSpan events are kept, and the 5 over the bound are counted in
    // droppedEventsCount.
    EXPECT_EQ(span["events"].size(), Devd::Otlp::kMaxEventsPerSpan);
    EXPECT_EQ(span["droppedEventsCount"], 5);
}

TEST(OtlpJobs, EachRunIsASpanOfItsOwnAndAnErrorUnlessItCompleted) {
    Devd::Otlp::JobSpans jobs;
    // JOB_QUEUED and JOB_STARTED return nothing. JOB_FINISHED returns a resourceSpans object with
    // one span for that run, under the service name quorix-jobs.
    EXPECT_FALSE(jobs.observe({{"event", "JOB_QUEUED"}, {"job_id", 7}, {"queue", "mail"}}));
    // The attempt is given only at start and still appears on the finished span.
    EXPECT_FALSE(jobs.observe({{"event", "JOB_STARTED"}, {"job_id", 7}, {"queue", "mail"}, {"attempt", 2}}));
    const auto completed = jobs.observe({{"event", "JOB_FINISHED"},
                                         {"job_id", 7},
                                         {"queue", "mail"},
                                         {"status", "STATUS_COMPLETED"},
                                         {"result", "HTTP 200"}});
    // A job that could not start at all still ends as a run, of no length.
    const auto failed = jobs.observe(
        {{"event", "JOB_FINISHED"}, {"job_id", 8}, {"queue", "mail"}, {"status", "STATUS_FAILED_NO_WORKER"}});
    ASSERT_TRUE(completed && failed);

    const json& run = (*completed)["scopeSpans"][0]["spans"][0];
    EXPECT_EQ(run["name"], "job mail");
    // SpanKind 5 is CONSUMER.
    EXPECT_EQ(run["kind"], 5);
    EXPECT_EQ(run["traceId"].get<std::string>().size(), 32u);
    EXPECT_LE(std::stoull(run["startTimeUnixNano"].get<std::string>()),
              std::stoull(run["endTimeUnixNano"].get<std::string>()));
    const auto facts = attributes(run);
    EXPECT_EQ(facts.at("quorix.job.id")["intValue"], "7");
    EXPECT_EQ(facts.at("quorix.job.attempt")["intValue"], "2");
    EXPECT_EQ(facts.at("quorix.job.status")["stringValue"], "STATUS_COMPLETED");
    EXPECT_EQ(facts.at("quorix.job.result")["stringValue"], "HTTP 200");
    // STATUS_COMPLETED leaves the span status unset, while STATUS_FAILED_NO_WORKER below gets
    // error code 2.
    EXPECT_FALSE(run.contains("status"));
    EXPECT_EQ(attributes((*completed)["resource"]).at("service.name")["stringValue"], "quorix-jobs");

    const json& lost = (*failed)["scopeSpans"][0]["spans"][0];
    EXPECT_EQ(lost["status"]["code"], 2);
    // Job 8 never started, so its span starts and ends at the same instant.
    EXPECT_EQ(lost["startTimeUnixNano"], lost["endTimeUnixNano"]);
}

TEST(OtlpHeaders, NameAndValue) {
    std::pair<std::string, std::string> header;
    std::string error;
    // parseHeader splits at the first colon and drops the spaces after it, so later colons stay in
    // the value.
    ASSERT_TRUE(Devd::Otlp::parseHeader("X-Api-Key:  abc: def", header, error));
    EXPECT_EQ(header, (std::pair<std::string, std::string>{"X-Api-Key", "abc: def"}));
    // Refused: a line with no colon, an empty name, a name containing a space, and a value whose
    // CR LF would start a second header.
    for (const char* bad : {"no colon", ": value", "Bad Name: v", "X-A: v\r\nX-B: w"})
        EXPECT_FALSE(Devd::Otlp::parseHeader(bad, header, error)) << bad;
}

}  // namespace
