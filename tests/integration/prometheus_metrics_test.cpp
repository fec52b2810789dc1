// quorix-devd's /metrics, scraped by Debian's real Prometheus server: a known mix of
// php-fpm requests comes out through Prometheus' query API with its counts, labels and
// duration histogram.

#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "config_support.h"
#include "devd/devd_console_access.h"
#include "daemon_fixture.h"
#include "php_harness.h"
#include "test_paths.h"

namespace {

using harness::CgiRequest;
using harness::DaemonFixture;
using harness::PhpConfig;
using harness::TempDir;

// Starts a Prometheus server that scrapes the daemon's metrics endpoint every second, then checks
// what comes back through Prometheus' HTTP query API. The first test sends a fixed mix of php-fpm
// requests and polls for up to 60 s until the summed request counter equals the number sent. It
// then checks each series' labels, a median taken from the slow script's duration buckets, and the
// RSHUTDOWN message count. The second test points two jobs, one with the right password and one
// with the wrong one, at a password-protected endpoint and expects only the first to be up.
// PrometheusServer::query returns an empty array on any failure, so value() yields nullopt and the
// polling loop simply tries again.
constexpr const char* kPrometheus = "/usr/bin/prometheus";

// A Prometheus server scraping one target every second, its data in a private directory:
// as job "quorix", or as one job per name with that password for HTTP Basic auth.
class PrometheusServer : public harness::Server {
  public:
    PrometheusServer(const TempDir& dir, const std::string& target,
                     const std::map<std::string, std::string>& passwords = {})
        : port_(harness::free_port()) {
        std::string jobs;
        // Appends one YAML scrape_configs entry. `auth` is inserted between job_name and
        // static_configs, so it must carry its own indentation and trailing newline.
        const auto job = [&](const std::string& name, const std::string& auth) {
            jobs += "  - job_name: " + name + "\n" + auth + "    static_configs:\n      - targets: ['" +
                    target + "']\n";
        };
        // Without passwords there is one unauthenticated job, "quorix". With passwords there is
        // one job per map entry, named by its key and using the user name "prometheus", in the
        // map's sorted key order.
        if (passwords.empty()) job("quorix", "");
        for (const auto& [name, password] : passwords)
            job(name, "    basic_auth:\n      username: prometheus\n      password: '" + password + "'\n");
        const auto config =
            dir.write("prometheus.yml", "global:\n  scrape_interval: 1s\nscrape_configs:\n" + jobs);
        // Both the config file and the TSDB live under the test's TempDir, so each test starts
        // with empty storage.
        start({kPrometheus, "--config.file=" + config.string(),
               "--storage.tsdb.path=" + (dir.path() / "tsdb").string(),
               "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
              {}, dir.path() / "prometheus.log");
        wait_for_port(port_);
    }
    // Tests skip rather than fail when the binary is missing or not executable.
    static bool available() { return access(kPrometheus, X_OK) == 0; }

    // The instant vector of `query` as {"labels"..., value} results; empty on any failure.
    nlohmann::json query(const std::string& expression) const {
        // --get with --data-urlencode puts the expression into the URL's query string, with its
        // braces, quotes and spaces encoded.
        const auto result =
            harness::run({test_paths::kCurl, "-sS", "--get", "--data-urlencode", "query=" + expression,
                          "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/query"});
        // Parsing without exceptions turns curl errors or non-JSON output into a discarded value
        // instead of a throw.
        const auto answer = nlohmann::json::parse(result.out, nullptr, false);
        if (answer.is_discarded() || answer.value("status", "") != "success") return nlohmann::json::array();
        return answer["data"]["result"];
    }
    // The single value of `expression`; nullopt while it has none.
    std::optional<double> value(const std::string& expression) const {
        const auto results = query(expression);
        // Exactly one series is required. No data yet, or several series (for example "up" across
        // two jobs), gives nullopt.
        if (results.size() != 1) return std::nullopt;
        // Prometheus returns each sample as [timestamp, "value as string"], so element 1 is parsed
        // with stod.
        return std::stod(results[0]["value"][1].get<std::string>());
    }

  private:
    int port_;
};

// One script written into the test directory, requested `times` times with `requestUri` as its
// request URI.
struct Script {
    const char* file;
    const char* code;
    const char* requestUri;
    int times;
};

// 200s with ids and a query in the URL, 404s, and requests of 300 ms.
constexpr Script kMix[] = {
    {"item.php", "<?php echo 'item';", "/shop/item.php/1234?ref=mail", 5},
    {"missing.php", "<?php http_response_code(404); echo 'gone';", "/missing.php", 3},
    {"slow.php", "<?php usleep(300000); echo 'slow';", "/slow.php", 2},
};

TEST(PrometheusMetrics, ScrapedCountsAndDurationQuantileAreTheRequestsSent) {
    if (!harness::FpmPool::available() || !PrometheusServer::available())
        GTEST_SKIP() << "php-fpm or prometheus is not installed";
    // Port 0 lets the system choose the metrics port; metricsAddress() is read afterwards so
    // Prometheus gets the real target.
    DaemonFixture daemon("", true, Devd::MetricsSettings{"127.0.0.1:0", ""});
    TempDir dir;
    PhpConfig config(dir);
    daemon.connect(config);
    // The configuration the daemon serves (id 1), there before the first request.
    harness::write_config_cache(config, 1,
                                nlohmann::json{{"metrics", {{"every_request", {{"bool", true}}}}}});
    harness::FpmPool pool(config, dir);
    PrometheusServer prometheus(dir, daemon.daemon().metricsAddress());

    // Counts only requests that passed: ASSERT_EQ returns before ++sent runs, so a failure stops
    // the loop. For kMix it ends at 5 + 3 + 2 = 10.
    int sent = 0;
    for (const auto& script : kMix) {
        CgiRequest request(dir.write(script.file, script.code).string());
        request.requestUri = script.requestUri;
        for (int i = 0; i < script.times; ++i, ++sent)
            ASSERT_EQ(pool.request(request).exitCode, 0) << config.log();
    }

    // An optional holding nullopt compares unequal to `sent`, so the loop keeps polling until a
    // scrape holds all 10 requests.
    ASSERT_TRUE(harness::eventually([&] { return prometheus.value("sum(quorix_requests_total)") == sent; },
                                    std::chrono::seconds(60)))
        << "Prometheus never saw " << sent << " requests:\n"
        << prometheus.query("quorix_requests_total").dump(1);

    // The daemon's host label is expected to equal this machine's node name.
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    const std::string host = names.nodename;
    const auto byScript = prometheus.query("quorix_requests_total");
    std::map<std::string, double> counts;
    for (const auto& series : byScript) {
        const auto& labels = series["metric"];
        EXPECT_EQ(labels.value("sapi", ""), "fpm-fcgi");
        EXPECT_EQ(labels.value("host", ""), host);
        // Series are keyed by script and status class, and their values are summed, so series
        // differing only in other labels merge. For example, /shop/item.php/1234?ref=mail must
        // appear as "/shop/item.php/:id 2xx" with 5, and the 404 script as "/missing.php 4xx" with
        // 3.
        counts[labels.value("script", "") + " " + labels.value("status_class", "")] +=
            std::stod(series["value"][1].get<std::string>());
    }
    EXPECT_EQ(counts, (std::map<std::string, double>{
                          {"/shop/item.php/:id 2xx", 5}, {"/missing.php 4xx", 3}, {"/slow.php 2xx", 2}}));

    // Sums the slow script's buckets per `le` bound before taking the quantile. The bounds below
    // allow for interpolation inside the bucket that holds the two roughly 300 ms requests.
    const auto median = prometheus.value(
        "histogram_quantile(0.5, sum by (le) "
        "(quorix_request_duration_seconds_bucket{script=\"/slow.php\"}))");
    ASSERT_TRUE(median.has_value());
    EXPECT_GT(*median, 0.25) << "each slow request slept 300 ms";
    EXPECT_LE(*median, 1.0);
    // One RSHUTDOWN per request, so this also equals 10.
    EXPECT_EQ(prometheus.value("sum(quorix_messages_received_total{type=\"RSHUTDOWN\"})"), sent);
}

TEST(PrometheusMetrics, ScrapesBehindHttpBasicAuthOnlyWithTheRightPassword) {
    if (!PrometheusServer::available()) GTEST_SKIP() << "prometheus is not installed";
    TempDir dir;
    // The daemon gets the path of a file holding the hash of "scrape-me", not the plain password.
    const auto password =
        dir.write("metrics.password", Devd::Console::PasswordHash::make("scrape-me").text());
    DaemonFixture daemon("", true, Devd::MetricsSettings{"127.0.0.1:0", password.string()});
    PrometheusServer prometheus(dir, daemon.daemon().metricsAddress(),
                                {{"right", "scrape-me"}, {"wrong", "guess"}});
    ASSERT_TRUE(harness::eventually(
        [&] {
            // `up` is 1 for a successful scrape and 0 for a failed one, so the job with the wrong
            // password must stay at 0.
            return prometheus.value("up{job=\"right\"}") == 1 && prometheus.value("up{job=\"wrong\"}") == 0;
        },
        std::chrono::seconds(60)))
        << prometheus.query("up").dump(1);
    EXPECT_EQ(prometheus.value("quorix_open_requests{job=\"right\"}"), 0);
    // The refused job stores no sample of the daemon's own metrics, so its query has no series at
    // all rather than a 0.
    EXPECT_FALSE(prometheus.value("quorix_open_requests{job=\"wrong\"}").has_value());
}

}  // namespace
