// quorix-devd's OTLP export: php-fpm requests arrive at a receiver as SERVER spans with
// their attributes, events and traceparent; the exporter's bounded queue against a
// receiver that is down, slow, then back.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <prometheus/registry.h>

#include "config_support.h"
#include "daemon_fixture.h"
#include "devd/devd_otlp_exporter.h"
#include "monitor_support.h"
#include "otlp_receiver.h"
#include "php_harness.h"

namespace {

using harness::CgiRequest;
using harness::DaemonFixture;
using harness::otlpAttributes;
using harness::OtlpReceiver;
using harness::PhpConfig;
using harness::TempDir;
using nlohmann::json;

// Sent as the failing request's traceparent; that span must carry the trace id and parent span id
// checked below.
constexpr const char* kTraceParent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// Reads the first metric of the named family, as a gauge for gauges and as a counter otherwise. It
// returns -1 when no such family exists yet, so a check like ">= 2" stays false until the metric
// appears. family.metric.at(0) throws if the family holds no metric.
double value(prometheus::Registry& registry, const std::string& name) {
    for (const auto& family : registry.Collect()) {
        if (family.name != name) continue;
        const auto& metric = family.metric.at(0);
        return family.type == prometheus::MetricType::Gauge ? metric.gauge.value : metric.counter.value;
    }
    return -1;
}

// Retry delays of 10 ms rising to at most 100 ms and a 10 ms linger keep the queue tests quick;
// maxQueued is the bound each test varies, and the header is checked at the receiver.
Devd::Otlp::Settings settings(const std::string& endpoint, std::size_t maxQueued) {
    Devd::Otlp::Settings s;
    s.endpoint = endpoint;
    s.headers = {{"X-Api-Key", "k1"}};
    s.maxQueued = maxQueued;
    s.batchSize = 10;
    s.linger = std::chrono::milliseconds(10);
    s.firstRetry = std::chrono::milliseconds(10);
    s.longestRetry = std::chrono::milliseconds(100);
    return s;
}

// The smallest export entry: an empty resource and one scope holding one empty span, so each push
// counts as one span.
json oneSpan() {
    return {{"resource", json::object()},
            {"scopeSpans", {{{"scope", json::object()}, {"spans", {json::object()}}}}}};
}

// Two php-fpm requests, a failing GET with a traceparent and a plain POST, must each reach the
// receiver as one SERVER span with its request attributes.
TEST(OtlpExport, PhpFpmRequestsArriveAsServerSpansWithTheirEventsAndParents) {
    if (!harness::FpmPool::available()) GTEST_SKIP() << "php-fpm is not installed";
    OtlpReceiver receiver;
    const json rules = json::array({harness::monitor::rule(
        "php-error", 3, "Warnings", json::array({harness::monitor::condition(1, "warning", 0, 2)}))});
    DaemonFixture daemon(harness::monitor::daemon_config(rules), true, {},
                         settings(receiver.endpoint(), 100));
    TempDir dir;
    PhpConfig config(dir);
    daemon.connect(config);
    // The configuration the daemon serves (id 1), there before the first request.
    json namespaces = harness::monitor::rules_namespace(rules);
    namespaces["metrics"] = {{"every_request", {{"bool", true}}}};
    harness::write_config_cache(config, 1, namespaces);
    harness::FpmPool pool(config, dir);

    // Each page prints its trace id first, as an application would log it.
    const std::string printTraceId =
        "echo quorixinfo(QUORIX_INFO_ARRAY | QUORIX_INFO_NO_PING)['trace_id'], \"\\n\"; ";
    CgiRequest failing(
        dir.write("fail.php", "<?php http_response_code(500); " + printTraceId + "echo $undefined;")
            .string());
    // The query string holds "secret" so the loop below can prove no span keeps it.
    failing.requestUri = "/shop/fail.php?card=secret";
    failing.env = {{"HTTP_HOST", "shop.test"}, {"HTTP_TRACEPARENT", kTraceParent}};
    const auto failingAnswer = pool.request(failing);
    ASSERT_EQ(failingAnswer.exitCode, 0) << config.log();
    CgiRequest fine(dir.write("item.php", "<?php " + printTraceId + "echo 'item';").string(), "POST");
    fine.requestUri = "/item.php/77";
    // A host with a port: server.address must still be "shop.test", with 8080 in server.port.
    fine.env = {{"HTTP_HOST", "shop.test:8080"}};
    const auto fineAnswer = pool.request(fine);
    ASSERT_EQ(fineAnswer.exitCode, 0) << config.log();
    // The first body line is what printTraceId echoed, compared below with each span's traceId.
    const auto printedTraceId = [](const harness::ProcessResult& answer) {
        const std::string body = harness::monitor::body_of(answer);
        return body.substr(0, body.find('\n'));
    };

    // Waits for both spans before checking, since the two requests are exported separately.
    ASSERT_TRUE(receiver.waitForSpans(2)) << config.log();
    const auto spans = receiver.spans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(receiver.header("X-Api-Key"), "k1");
    for (const auto& [resource, span] : spans) {
        const auto process = otlpAttributes(resource);
        EXPECT_EQ(process.at("service.name")["stringValue"], "php");
        EXPECT_NE(process.at("process.pid")["intValue"], "0");
        EXPECT_EQ(process.at("process.runtime.description")["stringValue"], "fpm-fcgi");
        // Kind 2 is the SERVER kind for every exported request span.
        EXPECT_EQ(span["kind"], 2);
        EXPECT_EQ(otlpAttributes(span).at("server.address")["stringValue"], "shop.test");
        // The whole span is searched, so the query string may appear in no attribute or name.
        EXPECT_EQ(span.dump().find("secret"), std::string::npos) << "no query string";
    }

    // Two workers deliver on their own: the spans arrive in either order.
    const auto spanOf = [&](const std::string& path) {
        for (const auto& [resource, span] : spans)
            if (otlpAttributes(span).at("url.path")["stringValue"] == path) return span;
        ADD_FAILURE() << "no span for " << path;
        return json::object();
    };
    const json failed = spanOf("/shop/fail.php");
    auto attributes = otlpAttributes(failed);
    EXPECT_EQ(attributes.at("http.request.method")["stringValue"], "GET");
    EXPECT_EQ(attributes.at("url.path")["stringValue"], "/shop/fail.php");
    EXPECT_EQ(attributes.at("http.response.status_code")["intValue"], "500");
    // Status 500 gives span status code 2; the undefined-variable warning, matched by the rule's
    // warning condition, becomes the single "exception" event.
    EXPECT_EQ(failed["status"]["code"], 2);
    EXPECT_EQ(failed["traceId"], "4bf92f3577b34da6a3ce929d0e0e4736") << "the traceparent's trace";
    EXPECT_EQ(failed["parentSpanId"], "00f067aa0ba902b7");
    EXPECT_EQ(printedTraceId(failingAnswer), failed["traceId"].get<std::string>())
        << "the application reads its trace id";
    ASSERT_EQ(failed["events"].size(), 1u) << failed.dump(1);
    EXPECT_EQ(failed["events"][0]["name"], "exception");
    EXPECT_EQ(otlpAttributes(failed["events"][0]).at("exception.message")["stringValue"],
              "Undefined variable $undefined");

    const json posted = spanOf("/item.php/77");
    attributes = otlpAttributes(posted);
    EXPECT_EQ(attributes.at("http.request.method")["stringValue"], "POST");
    EXPECT_EQ(attributes.at("url.path")["stringValue"], "/item.php/77");
    EXPECT_EQ(attributes.at("server.port")["intValue"], "8080");
    EXPECT_EQ(attributes.at("http.response.status_code")["intValue"], "200");
    // Without a traceparent the span has no parent and starts a trace of its own.
    EXPECT_FALSE(posted.contains("parentSpanId"));
    EXPECT_NE(posted["traceId"], failed["traceId"]);
    EXPECT_EQ(printedTraceId(fineAnswer), posted["traceId"].get<std::string>())
        << "a trace of its own, read the same";
    // The span name uses the method and a route in which the numeric segment 77 is replaced by
    // :id.
    EXPECT_EQ(posted["name"], "POST /item.php/:id");
}

// With request code tracing on, each user call of a traced request becomes its own span, nested
// under its caller and inside the request's span.
TEST(OtlpExport, TheCallsOfATracedRequestArriveAsSpansBelowTheirCallers) {
    if (!harness::FpmPool::available()) GTEST_SKIP() << "php-fpm is not installed";
    OtlpReceiver receiver;
    DaemonFixture daemon(harness::daemon_config_file(json::object()), true, {},
                         settings(receiver.endpoint(), 100));
    TempDir dir;
    PhpConfig config(dir);
    daemon.connect(config);
    // No rules are served; only every_request is cached, and code tracing is switched on by an ini
    // setting.
    harness::write_config_cache(config, 1, json{{"metrics", {{"every_request", {{"bool", true}}}}}});
    config.set("quorix.codetracing.enable_request", "1");
    harness::FpmPool pool(config, dir, 1);
    const std::string page = dir.write("page.php", R"(<?php
class Cart {
    function total(array $prices) { return array_sum(array_map('tax', $prices)); }
}
function tax($price) { return $price * 2; }
echo (new Cart)->total([1, 2]);
)")
                                 .string();
    const auto answer = pool.request(CgiRequest(page, "GET", "dump_data=1"));
    // tax doubles each price, so the total of [1, 2] is 2 + 4 = 6.
    ASSERT_EQ(harness::monitor::body_of(answer), "6") << config.log();

    // The request, its script, Cart::total and tax twice (array_map's calls, below total).
    ASSERT_TRUE(receiver.waitForSpans(5)) << config.log();
    const auto spans = receiver.spans();
    ASSERT_EQ(spans.size(), 5u);
    // spans[0] is taken as the request's span; the other four are grouped by name, where "tax"
    // holds two.
    const json& server = spans[0].span;
    EXPECT_EQ(server["kind"], 2);
    std::map<std::string, std::vector<json>> byName;
    for (std::size_t i = 1; i < spans.size(); ++i)
        byName[spans[i].span["name"]].push_back(spans[i].span);
    const auto startOf = [](const json& span) {
        return std::stoull(span["startTimeUnixNano"].get<std::string>());
    };
    const auto endOf = [](const json& span) {
        return std::stoull(span["endTimeUnixNano"].get<std::string>());
    };
    // An empty caller means the parent is the server span; otherwise the parent is the first span
    // of the caller's name.
    const struct {
        std::string name, caller;
        std::size_t count;
    } expected[] = {
        {"include " + page, "", 1}, {"Cart::total", "include " + page, 1}, {"tax", "Cart::total", 2}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        ASSERT_EQ(byName[e.name].size(), e.count) << json(byName).dump(1);
        for (const json& span : byName[e.name]) {
            EXPECT_EQ(span["traceId"], server["traceId"]);
            EXPECT_EQ(span["parentSpanId"],
                      e.caller.empty() ? server["spanId"] : byName[e.caller][0]["spanId"]);
            // Times arrive as decimal nanosecond strings, hence stoull; every span must lie within
            // the server span and end after it starts.
            EXPECT_LE(startOf(server), startOf(span));
            EXPECT_LE(startOf(span), endOf(span));
            EXPECT_LE(endOf(span), endOf(server));
        }
    }
    EXPECT_EQ(otlpAttributes(byName["tax"][0]).at("code.file.path")["stringValue"], page);
    // tax is declared on the fifth line of the page, counting "<?php" as the first.
    EXPECT_EQ(otlpAttributes(byName["tax"][0]).at("code.line.number")["intValue"], "5");
}

TEST(OtlpExport, KeepsWhatFitsWhileTheEndpointIsDownAndCountsTheRest) {
    // Thirty spans under a bound of 50 are all kept; eighty are cut to 50, with 30 counted as
    // dropped.
    const struct { std::size_t pushed, bound; } cases[] = {{30, 50}, {80, 50}};
    for (const auto& c : cases) {
        prometheus::Registry registry;
        // Nothing listens on this port until the receiver below opens it, so every delivery fails
        // until then.
        const int port = harness::free_port();
        Devd::Otlp::Exporter exporter(
            settings("http://127.0.0.1:" + std::to_string(port) + "/v1/traces", c.bound), registry);
        // Queued before the thread runs, so that the bound alone decides what stays.
        for (std::size_t i = 0; i < c.pushed; ++i)
            exporter.push(oneSpan());
        exporter.start();
        // Two failures show the exporter retries instead of giving up after one.
        ASSERT_TRUE(harness::eventually([&] { return value(registry, "quorix_export_failures_total") >= 2; }))
            << "the exporter retries while nothing listens";
        OtlpReceiver receiver(port);
        // kept is 30 for the first case and 50 for the second; the dropped total expected below is
        // then 0 and 30.
        const std::size_t kept = std::min(c.pushed, c.bound);
        ASSERT_TRUE(receiver.waitForSpans(kept)) << c.pushed;
        // The exporter counts a batch once its answer came, a moment after the receiver did.
        ASSERT_TRUE(
            harness::eventually([&] { return value(registry, "quorix_export_spans_total") == kept; }));
        exporter.stop();
        EXPECT_EQ(receiver.spans().size(), kept) << c.pushed;
        EXPECT_EQ(value(registry, "quorix_export_spans_total"), static_cast<double>(kept));
        EXPECT_EQ(value(registry, "quorix_export_dropped_spans_total"), static_cast<double>(c.pushed - kept));
    }
}

TEST(OtlpExport, ASlowEndpointNeverHoldsThePusher) {
    OtlpReceiver receiver;
    // While held, the receiver takes the first request but does not answer it yet.
    receiver.hold(true);
    prometheus::Registry registry;
    Devd::Otlp::Exporter exporter(settings(receiver.endpoint(), 20), registry);
    exporter.start();
    exporter.push(oneSpan());
    // The first span is now in flight, out of the queue, so 20 more fit.
    ASSERT_TRUE(receiver.waitForArrival());
    // The exporter waits on the endpoint; pushing goes on at once, the queue full at 20.
    for (int i = 0; i < 100; ++i)
        exporter.push(oneSpan());
    // Of the 100 further pushes, 20 fill the queue and 80 are dropped, all without waiting on the
    // held endpoint.
    EXPECT_EQ(value(registry, "quorix_export_queue_length"), 20);
    EXPECT_EQ(value(registry, "quorix_export_dropped_spans_total"), 80);
    receiver.hold(false);
    // Once released, the one span in flight and the 20 queued arrive: 21 in all.
    ASSERT_TRUE(receiver.waitForSpans(21));
    ASSERT_TRUE(harness::eventually([&] { return value(registry, "quorix_export_spans_total") == 21; }));
    exporter.stop();
    EXPECT_EQ(receiver.spans().size(), 21u);
    // Delivery leaves the dropped count unchanged, at 80.
    EXPECT_EQ(value(registry, "quorix_export_dropped_spans_total"), 80);
}

}  // namespace
