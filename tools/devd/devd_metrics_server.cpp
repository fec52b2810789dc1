/*
 * Serves the Prometheus text of a Metrics object over HTTP on one worker thread. start parses
 * HOST:PORT, loads the guard's password, installs a check that answers 403 or 401 before any route
 * runs, binds, and only then starts the listening thread. stop ends the server, joins the thread
 * and releases the server, in that order.
 */
#include "devd/devd_metrics_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include "devd/devd_console_server.h"
#include "devd/devd_metrics.h"

namespace Devd {

MetricsServer::MetricsServer(const Metrics& metrics) : metrics_(metrics) {}

MetricsServer::~MetricsServer() {
    stop();
}

bool MetricsServer::start(const MetricsSettings& settings, std::string& error) {
    const auto address = Console::splitAddress(settings.address);
    if (!address) {
        error = "--metrics " + settings.address + ": expected HOST:PORT";
        return false;
    }
    const auto& [host, wantedPort] = *address;
    // A failure here sets error and returns before any server is created.
    if (!guard_.load("/metrics", host, "--metrics-password-file", settings.passwordFile, error)) return false;
    server_ = std::make_unique<httplib::Server>();
    // Scrapers come one at a time: one worker thread, not the library's default pool.
    server_->new_task_queue = [] { return new httplib::ThreadPool(1); };
    // Runs before routing for every path. Only Allowed falls through to the /metrics route, and
    // any other verdict is answered here.
    server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        switch (guard_.check(request.get_header_value("Host"), request.get_header_value("Authorization"))) {
            case HttpGuard::Verdict::Allowed:
                return httplib::Server::HandlerResponse::Unhandled;
            case HttpGuard::Verdict::UnknownHost:
                response.status = 403;
                response.set_content("unknown host\n", "text/plain");
                break;
            case HttpGuard::Verdict::WrongPassword:
                response.status = 401;
                response.set_header("WWW-Authenticate", "Basic realm=\"quorix metrics\", charset=\"UTF-8\"");
                response.set_content("wrong or missing password\n", "text/plain");
                break;
        }
        return httplib::Server::HandlerResponse::Handled;
    });
    server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(metrics_.render(), "text/plain; version=0.0.4; charset=utf-8");
    });
    // With port 0, bind_to_any_port picks a free port and returns it. Otherwise the requested port
    // is used, or -1 when it cannot be bound.
    const int port = wantedPort == 0 ? server_->bind_to_any_port(host)
                                     : (server_->bind_to_port(host, wantedPort) ? wantedPort : -1);
    if (port <= 0) {
        error = "cannot serve metrics on " + settings.address;
        server_.reset();
        return false;
    }
    // A host with a colon is IPv6 and is bracketed: "::1" on port 9000 becomes "[::1]:9000".
    const bool v6 = host.find(':') != std::string::npos;
    address_ = fmt::format("{}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", port);
    // listen_after_bind is used because the socket was bound above.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only ends a server that is listening already.
    while (!server_->is_running())
        std::this_thread::yield();
    return true;
}

void MetricsServer::stop() {
    // Without a started thread there is nothing to stop, so the destructor does nothing after a
    // failed start.
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
    server_.reset();
}

}  // namespace Devd
