// The development daemon's Prometheus metrics: label normalisation and bounds, the text
// exposition of what it received, and who may read /metrics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <fstream>
#include <string>

#include "cache_file_bytes.h"
#include "devd/devd_console_access.h"
#include "devd/devd_metrics.h"
#include "devd/devd_metrics_server.h"
#include "korvaphp.pb.h"
#include "monitor.pb.h"

namespace {

using Quorix::MessageType;
using testing::HasSubstr;
using testing::Not;

// scriptLabel drops scheme, host, port, query string and fragment, and gives "/" for an empty
// path. A segment that is a run of digits, a 16-digit hex string or a UUID becomes ":id". A
// segment that mixes hex letters with a word, as "deadbeef-archive", stays as written.
TEST(DevdMetrics, ScriptLabelsKeepThePathWithoutIdsOrQuery) {
    const struct {
        const char* url;
        const char* label;
    } cases[] = {
        {"http://shop.example:8080/cart.php?id=42&token=abc", "/cart.php"},
        {"https://shop.example", "/"},
        {"/item.php/1234/edit", "/item.php/:id/edit"},
        {"/order/9f86d081884c7d65/view#top", "/order/:id/view"},
        {"/u/123e4567-e89b-12d3-a456-426614174000", "/u/:id"},
        {"/blog/deadbeef-archive", "/blog/deadbeef-archive"},  // words of hex letters stay
        {"/index.php", "/index.php"},
        {"", "/"},
    };
    // Each case streams its URL after a failure, so the failing input is named in the output.
    for (const auto& c : cases)
        EXPECT_EQ(Devd::scriptLabel(c.url), c.label) << c.url;
    // A 501-character path is cut rather than refused: the label comes out exactly
    // kMaxScriptLength long.
    EXPECT_EQ(Devd::scriptLabel("/" + std::string(500, 'a')).size(), Devd::kMaxScriptLength);
}

// The class follows the hundreds digit from 100 to 599. The values 0, 99 and 600 fall outside that
// range and all map to "none".
TEST(DevdMetrics, StatusClasses) {
    const std::pair<int, const char*> cases[] = {{200, "2xx"}, {302, "3xx"}, {404, "4xx"}, {503, "5xx"},
                                                 {101, "1xx"}, {0, "none"},  {99, "none"}, {600, "none"}};
    for (const auto& [status, label] : cases)
        EXPECT_EQ(Devd::statusClass(status), label) << status;
}

// LabelValues admits the first kMaxLabelValues distinct strings as their own label. Every later
// new string is mapped to "other".
TEST(DevdMetrics, LabelValuesAreCapped) {
    Devd::LabelValues values;
    for (std::size_t i = 0; i < Devd::kMaxLabelValues; ++i)
        EXPECT_EQ(values.admit(std::to_string(i)), std::to_string(i));
    EXPECT_EQ(values.admit("one too many"), "other");
    // "7" was admitted in the loop above, so reaching the cap does not turn it into "other".
    EXPECT_EQ(values.admit("7"), "7") << "values seen before keep their label";
}

// Wraps a protobuf message the way the daemon receives it: message type, request id and serialized
// bytes, with an empty JSON object in the last field.
Devd::Received received(MessageType type, std::uint32_t id, const google::protobuf::Message& payload) {
    return {type, id, payload.SerializeAsString(), nlohmann::json::object()};
}

// Request 5 opens with RINIT_DATA and closes with RSHUTDOWN_DATA. Its labels come from the opening
// message; status, duration and memory come from the closing one.
TEST(DevdMetrics, RequestsAreCountedWithTheirLabelsAndHistograms) {
    Devd::Metrics metrics;
    korva::protobuf::KorvaPHP::RInitData start;
    start.set_sapi("fpm-fcgi");
    // The quote in the host name must come out escaped as \" in the exposition text.
    start.set_node_name("web\"1");
    // The query string carries "secret", which must reach no label. The numeric segment 77 becomes
    // ":id".
    start.set_url("http://web1/item.php/77?session=secret");
    korva::protobuf::KorvaPHP::RShutdownData end;
    end.set_http_response_code(404);
    // 30,000,000 ns is 0.03 s: above the 0.025 bucket bound and within 0.05.
    end.mutable_duration()->set_nanos(30'000'000);
    // 3 << 20 is 3,145,728 bytes, which falls within the 4,194,304-byte (4 MiB) bucket.
    end.set_peak_memory_usage(3 << 20);
    metrics.observe(received(MessageType::RINIT_DATA, 5, start));
    metrics.observe(received(MessageType::RSHUTDOWN_DATA, 5, end));
    // Data of a request never announced counts as no request.
    metrics.observe(received(MessageType::RSHUTDOWN_DATA, 6, end));

    const std::string text = metrics.render();
    // Labels appear sorted by name. The raw string keeps the backslash of the escaped quote
    // literal.
    const std::string labels = R"(host="web\"1",sapi="fpm-fcgi",script="/item.php/:id",status_class="4xx")";
    EXPECT_THAT(text, HasSubstr("quorix_requests_total{" + labels + "} 1\n"));
    // Buckets are cumulative: 0.03 s counts in le="0.05" and every bucket above it, but not in
    // le="0.025".
    EXPECT_THAT(text, HasSubstr("quorix_request_duration_seconds_bucket{" + labels + ",le=\"0.025\"} 0\n"));
    EXPECT_THAT(text, HasSubstr("quorix_request_duration_seconds_bucket{" + labels + ",le=\"0.05\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("quorix_request_duration_seconds_count{" + labels + "} 1\n"));
    EXPECT_THAT(text,
                HasSubstr("quorix_request_peak_memory_bytes_bucket{" + labels + ",le=\"4194304\"} 1\n"));
    // Messages are counted by type before any request matching. The unannounced request 6's
    // RSHUTDOWN_DATA therefore makes this 2, while requests_total stays 1.
    EXPECT_THAT(text, HasSubstr("quorix_messages_received_total{type=\"RSHUTDOWN_DATA\"} 2\n"));
    // Request 5 closed and request 6 never opened, so no request is left open.
    EXPECT_THAT(text, HasSubstr("quorix_open_requests 0\n"));
    EXPECT_THAT(text, Not(HasSubstr("secret")));
}

TEST(DevdMetrics, MessagesDroppedByProcessesAreCountedFromTheirRunningTotalsAndCappedEventsPerRequest) {
    Devd::Metrics metrics;
    // pid, running total reported; a smaller total is a new process with the same pid
    const std::pair<std::uint32_t, std::uint64_t> reports[] = {{7, 3}, {7, 5}, {8, 2}, {7, 1}};
    // Each report gets its own request id, shared by its RINIT_DATA and RSHUTDOWN_DATA. This pairs
    // the pid known at start with the totals at end.
    std::uint32_t id = 0;
    for (const auto& [pid, total] : reports) {
        korva::protobuf::KorvaPHP::RInitData start;
        start.set_node_name("web1");
        start.set_pid(pid);
        korva::protobuf::KorvaPHP::RShutdownData end;
        end.set_dropped_messages(total);
        end.set_events_capped(pid);  // a count of the request alone
        metrics.observe(received(MessageType::RINIT_DATA, ++id, start));
        metrics.observe(received(MessageType::RSHUTDOWN_DATA, id, end));
    }
    const std::string text = metrics.render();
    // Pid 7 gives 3, then 5 - 3 = 2, and pid 8 gives 2. Pid 7 then reports 1, below its last 5, so
    // it counts whole as a new process: 3 + 2 + 2 + 1 = 8.
    EXPECT_THAT(text, HasSubstr("quorix_messages_dropped_total{host=\"web1\"} 8\n"));
    // Capped counts belong to one request each and add directly: 7 + 7 + 8 + 7 = 29.
    EXPECT_THAT(text, HasSubstr("quorix_events_capped_total{host=\"web1\"} 29\n"));
}

TEST(DevdMetrics, WhatTheDaemonTookInAndWhatWaitsForTheRecorderAreShown) {
    Devd::Metrics metrics;
    std::size_t waiting = 4096;
    // The callback is stored and called at each render, so the gauge shows the backlog of that
    // moment, not the value when it was set.
    metrics.setIntakeBacklog([&] { return waiting; });
    for (const bool kept : {true, true, false})
        metrics.accepted(kept);
    std::string text = metrics.render();
    EXPECT_THAT(text, HasSubstr("quorix_messages_accepted_total 3\n"));
    EXPECT_THAT(text, HasSubstr("quorix_intake_dropped_total 1\n"));
    EXPECT_THAT(text, HasSubstr("quorix_intake_queued_bytes 4096\n"));
    waiting = 0;
    EXPECT_THAT(metrics.render(), HasSubstr("quorix_intake_queued_bytes 0\n")) << "read at each scrape";
}

// Monitoring events are counted by rule and event type. Job events arrive as JSON rather than
// protobuf, through observeJobEvent.
TEST(DevdMetrics, EventsAndJobsAreCounted) {
    Devd::Metrics metrics;
    korva::protobuf::Monitor::Event event;
    event.set_event_type(korva::protobuf::Monitor::Event::EVENT_PHP_ERROR);
    event.set_rule_name("Warnings");
    metrics.observe(received(MessageType::MON_PHP_ERROR, 3, event));
    metrics.observe(received(MessageType::MON_PHP_ERROR, 4, event));
    // A start and then a finish for job 9 in queue "mail". The finish supplies the status label
    // and one duration observation.
    metrics.observeJobEvent({{"event", "JOB_STARTED"}, {"job_id", 9}, {"queue", "mail"}});
    metrics.observeJobEvent(
        {{"event", "JOB_FINISHED"}, {"job_id", 9}, {"queue", "mail"}, {"status", "Failed"}});

    const std::string text = metrics.render();
    EXPECT_THAT(text, HasSubstr("quorix_events_total{rule=\"Warnings\",type=\"EVENT_PHP_ERROR\"} 2\n"));
    EXPECT_THAT(text, HasSubstr("quorix_jobs_total{queue=\"mail\",status=\"Failed\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("quorix_job_duration_seconds_count{queue=\"mail\"} 1\n"));
}

TEST(DevdMetrics, RequestSeriesStayBoundedWhateverTheUrls) {
    Devd::Metrics metrics;
    korva::protobuf::KorvaPHP::RShutdownData end;
    end.set_http_response_code(200);
    for (std::uint32_t id = 1; id <= 3 * Devd::kMaxLabelValues; ++id) {
        korva::protobuf::KorvaPHP::RInitData start;
        // Each URL yields its own script label. The first kMaxLabelValues are admitted and the 2 ×
        // kMaxLabelValues after them share "other".
        start.set_url("/page-" + std::to_string(id) + "x.php");
        metrics.observe(received(MessageType::RINIT_DATA, id, start));
        metrics.observe(received(MessageType::RSHUTDOWN_DATA, id, end));
    }
    const std::string text = metrics.render();
    // All those later requests share host, sapi and status class, so they sum into one "other"
    // series instead of a series each.
    EXPECT_THAT(text, HasSubstr("script=\"other\",status_class=\"2xx\"} " +
                                std::to_string(2 * Devd::kMaxLabelValues) + "\n"));
}

// Binding beyond loopback with an empty password-file path is refused before listening. The error
// names the flag that supplies a password.
TEST(MetricsServer, RefusesAnotherAddressThanLoopbackWithoutAPassword) {
    Devd::Metrics metrics;
    Devd::MetricsServer server(metrics);
    std::string error;
    // Port 0 lets the system pick a free port; the second field is the password file path.
    EXPECT_FALSE(server.start({"0.0.0.0:0", ""}, error));
    EXPECT_EQ(error,
              "/metrics listens on 0.0.0.0, which is not a loopback address: give it a password with "
              "--metrics-password-file");
}

TEST(MetricsServer, AsksForThePasswordWhenItHasOne) {
    CacheFileBytes::TempDirectory directory;
    const std::string path = directory.file("password");
    // The file holds the text of a PasswordHash made from the password, not the plain password,
    // followed by a newline.
    std::ofstream(path) << Devd::Console::PasswordHash::make("s3cret").text() << "\n";
    Devd::Metrics metrics;
    Devd::MetricsServer server(metrics);
    std::string error;
    ASSERT_TRUE(server.start({"0.0.0.0:0", path}, error)) << error;
    // address() reports the port actually bound, which is the text after the last colon.
    const int port = std::stoi(server.address().substr(server.address().rfind(':') + 1));
    httplib::Client client("127.0.0.1", port);

    const struct {
        const char* password;  // nullptr: none given
        int status;
    } cases[] = {{nullptr, 401}, {"wrong", 401}, {"s3cret", 200}};
    for (const auto& c : cases) {
        httplib::Headers headers;
        // Basic authentication as user "prometheus"; the first case sends no header at all.
        if (c.password) headers.insert(httplib::make_basic_authentication_header("prometheus", c.password));
        const auto response = client.Get("/metrics", headers);
        ASSERT_TRUE(response) << (c.password ? c.password : "none");
        EXPECT_EQ(response->status, c.status) << (c.password ? c.password : "none");
        // A refusal asks for Basic credentials and returns no metric text.
        if (c.status == 401) {
            EXPECT_THAT(response->get_header_value("WWW-Authenticate"), HasSubstr("Basic"));
            EXPECT_THAT(response->body, Not(HasSubstr("quorix_")));
        } else {
            // A fresh Metrics has no open requests, so the gauge reads 0.
            EXPECT_THAT(response->body, HasSubstr("quorix_open_requests 0"));
        }
    }
}

TEST(MetricsServer, OnLoopbackAnswersOnlyToLoopbackHostNames) {
    Devd::Metrics metrics;
    Devd::MetricsServer server(metrics);
    std::string error;
    ASSERT_TRUE(server.start({"127.0.0.1:0", ""}, error)) << error;
    httplib::Client client("127.0.0.1", std::stoi(server.address().substr(server.address().rfind(':') + 1)));
    const auto rebound = client.Get("/metrics", httplib::Headers{{"Host", "attacker.example:9464"}});
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);
    const auto local = client.Get("/metrics");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->status, 200);
}

}  // namespace
