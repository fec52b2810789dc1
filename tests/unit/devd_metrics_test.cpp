// The development daemon's Prometheus metrics: label normalisation and bounds, and the
// text exposition of what it received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "devd/devd_metrics.h"
#include "devd/devd_metrics_server.h"
#include "korvaphp.pb.h"
#include "monitor.pb.h"

namespace {

using Quorix::MessageType;
using testing::HasSubstr;
using testing::Not;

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
    for (const auto& c : cases)
        EXPECT_EQ(Devd::scriptLabel(c.url), c.label) << c.url;
    EXPECT_EQ(Devd::scriptLabel("/" + std::string(500, 'a')).size(), Devd::kMaxScriptLength);
}

TEST(DevdMetrics, StatusClasses) {
    const std::pair<int, const char*> cases[] = {{200, "2xx"}, {302, "3xx"}, {404, "4xx"}, {503, "5xx"},
                                                 {101, "1xx"}, {0, "none"},  {99, "none"}, {600, "none"}};
    for (const auto& [status, label] : cases)
        EXPECT_EQ(Devd::statusClass(status), label) << status;
}

TEST(DevdMetrics, ListenAddresses) {
    const struct {
        const char* text;
        bool valid;
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.1:9464", true, "127.0.0.1", 9464}, {"[::1]:0", true, "::1", 0},
        {"localhost:80", true, "localhost", 80},     {"127.0.0.1", false, "", 0},
        {":9464", false, "", 0},                     {"127.0.0.1:x", false, "", 0},
        {"127.0.0.1:70000", false, "", 0},           {"127.0.0.1:-1", false, "", 0},
    };
    for (const auto& c : cases) {
        const auto address = Devd::parseListenAddress(c.text);
        ASSERT_EQ(address.has_value(), c.valid) << c.text;
        if (!address) continue;
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->port, c.port);
    }
}

TEST(DevdMetrics, LabelValuesAreCapped) {
    Devd::LabelValues values;
    for (std::size_t i = 0; i < Devd::kMaxLabelValues; ++i)
        EXPECT_EQ(values.admit(std::to_string(i)), std::to_string(i));
    EXPECT_EQ(values.admit("one too many"), "other");
    EXPECT_EQ(values.admit("7"), "7") << "values seen before keep their label";
}

Devd::Received received(MessageType type, std::uint32_t id, const google::protobuf::Message& payload) {
    return {type, id, payload.SerializeAsString(), nlohmann::json::object()};
}

TEST(DevdMetrics, RequestsAreCountedWithTheirLabelsAndHistograms) {
    Devd::Metrics metrics;
    korva::protobuf::KorvaPHP::RInitData start;
    start.set_sapi("fpm-fcgi");
    start.set_node_name("web\"1");
    start.set_url("http://web1/item.php/77?session=secret");
    korva::protobuf::KorvaPHP::RShutdownData end;
    end.set_http_response_code(404);
    end.mutable_duration()->set_nanos(30'000'000);
    end.set_peak_memory_usage(3 << 20);
    metrics.observe(received(MessageType::RINIT_DATA, 5, start));
    metrics.observe(received(MessageType::RSHUTDOWN_DATA, 5, end));
    // Data of a request never announced counts as no request.
    metrics.observe(received(MessageType::RSHUTDOWN_DATA, 6, end));

    const std::string text = metrics.render();
    const std::string labels = R"(sapi="fpm-fcgi",host="web\"1",status_class="4xx",script="/item.php/:id")";
    EXPECT_THAT(text, HasSubstr("quorix_requests_total{" + labels + "} 1\n"));
    EXPECT_THAT(text, HasSubstr("quorix_request_duration_seconds_bucket{" + labels + ",le=\"0.025\"} 0\n"));
    EXPECT_THAT(text, HasSubstr("quorix_request_duration_seconds_bucket{" + labels + ",le=\"0.05\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("quorix_request_duration_seconds_count{" + labels + "} 1\n"));
    EXPECT_THAT(text, HasSubstr("quorix_request_peak_memory_bytes_bucket{" + labels + ",le=\"4194304\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("quorix_messages_received_total{type=\"RSHUTDOWN_DATA\"} 2\n"));
    EXPECT_THAT(text, HasSubstr("quorix_open_requests 0\n"));
    EXPECT_THAT(text, Not(HasSubstr("secret")));
}

TEST(DevdMetrics, EventsAndJobsAreCounted) {
    Devd::Metrics metrics;
    korva::protobuf::Monitor::Event event;
    event.set_event_type(korva::protobuf::Monitor::Event::EVENT_PHP_ERROR);
    event.set_rule_name("Warnings");
    metrics.observe(received(MessageType::MON_PHP_ERROR, 3, event));
    metrics.observe(received(MessageType::MON_PHP_ERROR, 4, event));
    metrics.observeJobEvent({{"event", "JOB_STARTED"}, {"job_id", 9}, {"queue", "mail"}});
    metrics.observeJobEvent({{"event", "JOB_FINISHED"}, {"job_id", 9}, {"queue", "mail"}, {"status", "Failed"}});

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
        start.set_url("/page-" + std::to_string(id) + "x.php");
        metrics.observe(received(MessageType::RINIT_DATA, id, start));
        metrics.observe(received(MessageType::RSHUTDOWN_DATA, id, end));
    }
    const std::string text = metrics.render();
    EXPECT_THAT(text, HasSubstr("script=\"other\"} " + std::to_string(2 * Devd::kMaxLabelValues) + "\n"));
}

}  // namespace
