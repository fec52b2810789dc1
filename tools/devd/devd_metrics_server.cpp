#include "devd/devd_metrics_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <charconv>

#include "devd/devd_metrics.h"

namespace Devd {

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    ListenAddress address{std::string(host), 0};
    const auto [end, problem] = std::from_chars(port.data(), port.data() + port.size(), address.port);
    if (host.empty() || problem != std::errc() || end != port.data() + port.size() || address.port < 0 ||
        address.port > 65535)
        return std::nullopt;
    return address;
}

MetricsServer::MetricsServer(const Metrics& metrics) : metrics_(metrics) {}

MetricsServer::~MetricsServer() {
    stop();
}

bool MetricsServer::start(const ListenAddress& address, std::string& error) {
    server_ = std::make_unique<httplib::Server>();
    // Scrapers come one at a time: one worker thread, not the library's default pool.
    server_->new_task_queue = [] { return new httplib::ThreadPool(1); };
    server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(metrics_.render(), "text/plain; version=0.0.4; charset=utf-8");
    });
    const int port = address.port == 0 ? server_->bind_to_any_port(address.host)
                                       : (server_->bind_to_port(address.host, address.port) ? address.port : -1);
    if (port < 0) {
        error = fmt::format("cannot serve metrics on {}:{}", address.host, address.port);
        server_.reset();
        return false;
    }
    const bool v6 = address.host.find(':') != std::string::npos;
    address_ = fmt::format("{}{}{}:{}", v6 ? "[" : "", address.host, v6 ? "]" : "", port);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only ends a server that is listening already.
    while (!server_->is_running())
        std::this_thread::yield();
    return true;
}

void MetricsServer::stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
    server_.reset();
}

}  // namespace Devd
