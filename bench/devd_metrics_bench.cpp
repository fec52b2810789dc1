// What a Prometheus scrape of quorix-devd costs with the request series at their bound:
// the part that holds the series' locks (copying the values) against the whole page
// (copying and formatting), and what the daemon's thread pays per request.
#include <benchmark/benchmark.h>

#include <string>

#include "devd/devd_metrics.h"
#include "korvaphp.pb.h"

namespace {

using Quorix::MessageType;

Devd::Received received(MessageType type, std::uint32_t id, const google::protobuf::Message& payload) {
    return {type, id, payload.SerializeAsString(), nlohmann::json::object()};
}

// One request of `script` on `host` that answered `status`.
void request(Devd::Metrics& metrics, std::uint32_t id, const std::string& script, const std::string& host,
             int status) {
    korva::protobuf::KorvaPHP::RInitData start;
    start.set_sapi("fpm-fcgi");
    start.set_node_name(host);
    start.set_url("http://shop.example" + script);
    korva::protobuf::KorvaPHP::RShutdownData end;
    end.set_http_response_code(status);
    end.mutable_duration()->set_nanos(30'000'000);
    end.set_peak_memory_usage(3 << 20);
    metrics.observe(received(MessageType::RINIT_DATA, id, start));
    metrics.observe(received(MessageType::RSHUTDOWN_DATA, id, end));
}

// 200 scripts x 5 hosts x 2 status classes: the 2000 request series the bound allows.
void fill(Devd::Metrics& metrics) {
    std::uint32_t id = 0;
    for (int script = 0; script < 200; ++script)
        for (int host = 0; host < 5; ++host)
            for (const int status : {200, 404})
                request(metrics, ++id, "/page" + std::to_string(script) + ".php",
                        "web" + std::to_string(host), status);
}

void BM_ScrapeLockedCopy(benchmark::State& state) {
    Devd::Metrics metrics;
    fill(metrics);
    for (auto _ : state)
        benchmark::DoNotOptimize(metrics.registry().Collect());
}
BENCHMARK(BM_ScrapeLockedCopy)->Unit(benchmark::kMillisecond);

void BM_ScrapeWholePage(benchmark::State& state) {
    Devd::Metrics metrics;
    fill(metrics);
    for (auto _ : state)
        benchmark::DoNotOptimize(metrics.render());
}
BENCHMARK(BM_ScrapeWholePage)->Unit(benchmark::kMillisecond);

void BM_ObserveOneRequest(benchmark::State& state) {
    Devd::Metrics metrics;
    fill(metrics);
    std::uint32_t id = 1u << 20;
    for (auto _ : state)
        request(metrics, ++id, "/page7.php", "web3", 200);
}
BENCHMARK(BM_ObserveOneRequest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
