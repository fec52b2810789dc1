#include "daemon_fixture.h"

namespace harness {

DaemonFixture::DaemonFixture(const std::string& configJson, bool publish, Devd::MetricsSettings metrics,
                             Devd::Otlp::Settings otlp) {
    Devd::Options options;
    options.endpoint = "tcp://127.0.0.1:" + std::to_string(free_port());
    options.pubEndpoint = "tcp://127.0.0.1:" + std::to_string(free_port());
    options.publish = publish;
    options.metrics = std::move(metrics);
    options.otlp = std::move(otlp);
    options.verbose = getenv("QUORIX_DEVD_VERBOSE") != nullptr;
    // Jobs kept on disk survive restart(); a short tick keeps tests that wait for jobs quick.
    options.jobs.databasePath = (dir_.path() / "jobs.sqlite").string();
    options.jobs.tick = std::chrono::milliseconds(50);
    // The tests' jobs run whatever they name; the policy's refusals have tests of their own.
    options.jobs.policy.command = {.enabled = true, .allowed = {"*"}};
    if (!configJson.empty()) options.configPath = dir_.write("devd.json", configJson).string();
    daemon_ = std::make_unique<Devd::Daemon>(options);
    if (!daemon_->start()) throw std::runtime_error("development daemon: " + daemon_->error());
}

DaemonFixture::~DaemonFixture() {
    daemon_->stop();
}

void DaemonFixture::restart() {
    daemon_->stop();
    // ZeroMQ closes the old listening sockets in the background: the ports may be busy for a moment.
    if (!eventually([&] { return daemon_->start(); }, std::chrono::seconds(5)))
        throw std::runtime_error("development daemon restart: " + daemon_->error());
}

PhpConfig& DaemonFixture::connect(PhpConfig& config) const {
    return config.set("quorix.daemon_uri", endpoint());
}

std::vector<Devd::Received> DaemonFixture::of_type(Quorix::MessageType type) const {
    return daemon_->received([type](const Devd::Received& message) { return message.type == type; });
}

bool DaemonFixture::wait_for(Quorix::MessageType type, size_t count,
                             std::chrono::milliseconds timeout) const {
    // Looked at after every message recorded: only the new ones are counted, so that a flood
    // of them costs the recorder no quadratic time under its lock.
    size_t scanned = 0, found = 0;
    return daemon_->waitFor(
        [&](const std::vector<Devd::Received>& all) {
            if (all.size() < scanned) scanned = found = 0;  // cleared meanwhile
            for (; scanned < all.size(); ++scanned)
                found += all[scanned].type == type;
            return found >= count;
        },
        timeout);
}

std::vector<std::string> DaemonFixture::types_of_request(uint32_t requestId) const {
    std::vector<std::string> types;
    for (const auto& message : daemon_->received(
             [requestId](const Devd::Received& message) { return message.requestId == requestId; }))
        types.emplace_back(Quorix::messageTypeName(message.type));
    return types;
}

}  // namespace harness
