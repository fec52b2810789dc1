/*
 * Serves the web console over cpp-httplib. start parses HOST:PORT, loads the password guard, makes
 * a CSRF token, registers the routes, binds, and runs the listen loop on its own thread; stop and
 * the destructor flag shutdown, stop the server and join that thread. Every request first passes a
 * pre-routing handler: the guard judges the Host and Authorization headers, and any method other
 * than GET or HEAD must also carry the token that /api/session hands out. Request data is read
 * from the Store; configuration, tokens and jobs go through the Hooks, and job-store failures
 * answer 500.
 */
#include "devd/devd_console_server.h"

#include <httplib.h>

#include <charconv>

#include "devd/devd_console_assets.h"
#include "devd/devd_console_query.h"
#include "devd/devd_log.h"
#include "devd/devd_scry_view.h"

namespace Devd::Console {

namespace {

// Limits pages to scripts, styles, images and connections from the console itself, and forbids
// framing, which the built-in assets satisfy.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
constexpr const char* kJson = "application/json";
// Each stream step waits at most this long for a store change, so an idle stream still writes and
// checks stopping_ about once a second.
constexpr auto kStreamWait = std::chrono::milliseconds(1000);
// The limit on body characters handed to renderScryRequest.
constexpr std::size_t kScryBodyChars = 20000;

void sendJson(httplib::Response& response, const nlohmann::json& body, int status = 200) {
    response.status = status;
    // The replace handler puts a replacement character in place of invalid UTF-8 from stored data
    // instead of letting dump throw.
    response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), kJson);
}

void refuse(httplib::Response& response, int status, const std::string& why) {
    sendJson(response, {{"error", why}}, status);
}

// The JSON object of a POST body; nullopt (and the answer given) when it is not one.
std::optional<nlohmann::json> jsonBody(const httplib::Request& request, httplib::Response& response) {
    // With exceptions off, bad JSON yields a discarded value; valid arrays or scalars are refused
    // too.
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        refuse(response, 400, "the body must be a JSON object");
        return std::nullopt;
    }
    return body;
}

// matches[1] is the route's first capture; the routes admit 1 to 18 digits, which always fit in
// int64, and a failed parse still gives nullopt.
std::optional<std::int64_t> pathId(const httplib::Request& request) {
    std::int64_t id = 0;
    const std::string text = request.matches[1];
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

nlohmann::json detailJson(const RequestDetail& detail) {
    nlohmann::json records = nlohmann::json::array();
    for (const auto& record : detail.records)
        records.push_back(record);
    nlohmann::json body = {{"summary", summaryJson(detail.summary)}, {"records", std::move(records)}};
    if (detail.summary.collected) {
        // scry_text is added only for collected requests. A JSON exception while rendering leaves
        // it null, so the detail is still served.
        const auto id = static_cast<std::uint32_t>(detail.summary.requestRef);
        try {
            body["scry_text"] = renderScryRequest(detail.records, id, kScryBodyChars);
        } catch (const nlohmann::json::exception&) {
            body["scry_text"] = nullptr;
        }
    }
    return body;
}

// Runs `answer`; a failure of the job store answers 500 with its text.
template <typename Answer>
void withJobStore(httplib::Response& response, const Answer& answer) {
    try {
        answer();
    } catch (const StoreError& failure) {
        // Only StoreError is caught here; other exceptions leave the handler as they are.
        refuse(response, 500, std::string("job store: ") + failure.what());
    }
}

}  // namespace

std::optional<std::pair<std::string, int>> splitAddress(const std::string& address) {
    // The last colon splits, so "[::1]:8080" gives host "::1" and port 8080. ":80", a missing
    // port, "[]" and ports above 65535 are refused; port 0 passes and means any free port.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string host = address.substr(0, colon);
    if (host.starts_with('[')) {
        if (!host.ends_with(']') || host.size() < 3) return std::nullopt;
        host = host.substr(1, host.size() - 2);
    }
    int port = -1;
    const char* first = address.data() + colon + 1;
    const char* last = address.data() + address.size();
    const auto [end, error] = std::from_chars(first, last, port);
    if (error != std::errc() || end != last || first == last || port < 0 || port > 65535) return std::nullopt;
    return std::pair{host, port};
}

Server::Server(const Store& store, Hooks hooks)
    : store_(store), hooks_(std::move(hooks)), http_(std::make_unique<httplib::Server>()) {}

Server::~Server() {
    // Stopping here keeps the listening thread, which uses this object, from outliving it.
    stop();
}

bool Server::start(const Settings& settings, std::string& error) {
    // The order matters: the routes and the CSRF token must exist before the thread begins
    // answering requests. A new token is made on each start.
    const auto address = splitAddress(settings.address);
    if (!address) {
        error = "--console " + settings.address + ": expected HOST:PORT";
        return false;
    }
    if (!guard_.load("the console", address->first, "--console-password-file", settings.passwordFile, error))
        return false;
    csrf_ = randomToken();
    stopping_ = false;
    route();
    // For port 0, bind_to_any_port returns the chosen port; otherwise the bool of bind_to_port
    // becomes the port or -1, so port_ <= 0 means binding failed.
    port_ = address->second == 0
                ? http_->bind_to_any_port(address->first)
                : (http_->bind_to_port(address->first, address->second) ? address->second : -1);
    if (port_ <= 0) {
        error = "the console cannot listen on " + settings.address;
        return false;
    }
    thread_ = std::thread([this] { http_->listen_after_bind(); });
    return true;
}

void Server::stop() {
    // Does nothing unless start launched the thread. stopping_ is set before http_->stop so open
    // event streams end their loop.
    if (!thread_.joinable()) return;
    stopping_ = true;
    http_->stop();
    thread_.join();
}

void Server::route() {
    http_->set_default_headers({{"Content-Security-Policy", kPolicy},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"X-Frame-Options", "DENY"},
                                {"Cache-Control", "no-store"}});
    // The path only: query strings and bodies never reach the log.
    http_->set_logger([](const httplib::Request& request, const httplib::Response& response) {
        say("console: {} {} {}", request.method, request.path, response.status);
    });
    // Handled answers at once and skips routing; Unhandled passes the request on to its route. A
    // missing token header reads as empty, which never equals the 32-digit token.
    http_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        switch (guard_.check(request.get_header_value("Host"), request.get_header_value("Authorization"))) {
            case HttpGuard::Verdict::Allowed:
                break;
            case HttpGuard::Verdict::UnknownHost:
                refuse(response, 403, "unknown host");
                return httplib::Server::HandlerResponse::Handled;
            case HttpGuard::Verdict::WrongPassword:
                response.set_header("WWW-Authenticate", "Basic realm=\"quorix console\", charset=\"UTF-8\"");
                refuse(response, 401, "wrong or missing password");
                return httplib::Server::HandlerResponse::Handled;
        }
        if (request.method != "GET" && request.method != "HEAD" &&
            !sameSecret(request.get_header_value("X-CSRF-Token"), csrf_)) {
            refuse(response, 403, "missing or wrong CSRF token");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    for (const auto& asset : consoleAssets()) {
        const std::string path(asset.path);
        // The lambda keeps its own copy of the Asset, whose views point at the built-in data;
        // "/index.html" is also served at "/".
        const auto serve = [asset](const httplib::Request&, httplib::Response& response) {
            response.set_content(asset.body.data(), asset.body.size(), std::string(asset.type).c_str());
        };
        http_->Get(path, serve);
        if (path == "/index.html") http_->Get("/", serve);
    }

    // A GET, so it needs no token itself, but it still passes the guard.
    http_->Get("/api/session", [this](const httplib::Request&, httplib::Response& response) {
        sendJson(response, {{"csrf", csrf_}});
    });
    http_->Get("/api/requests", [this](const httplib::Request& request, httplib::Response& response) {
        std::string error;
        const std::multimap<std::string, std::string> parameters(request.params.begin(),
                                                                 request.params.end());
        const auto filter = parseRequestFilter(parameters, error);
        if (!filter) return refuse(response, 400, error);
        const auto page = store_.requests(*filter);
        nlohmann::json rows = nlohmann::json::array();
        for (const auto& row : page.rows)
            rows.push_back(summaryJson(row));
        // page and per_page are echoed as applied, defaults included.
        sendJson(
            response,
            {{"total", page.total}, {"page", filter->page}, {"per_page", filter->perPage}, {"rows", rows}});
    });
    http_->Get(R"(/api/requests/(\d{1,18}))",
               [this](const httplib::Request& request, httplib::Response& response) {
                   const auto id = pathId(request);
                   const auto detail = id ? store_.request(*id) : std::nullopt;
                   // Both an unparsable id and one the store no longer has answer 404.
                   if (!detail)
                       return refuse(response, 404, "no such request (retention may have removed it)");
                   sendJson(response, detailJson(*detail));
               });
    // Server-sent events: "changed" whenever the store wrote something; the page reloads
    // what it shows, with its own filter.
    http_->Get("/api/stream", [this](const httplib::Request&, httplib::Response& response) {
        // seen starts at the store's current change count through a wait of zero. Each step waits
        // up to kStreamWait: a moved count sends a "changed" event carrying the count, otherwise
        // the comment line ": idle". A false return, from shutdown or a failed write to a gone
        // client, ends the stream.
        auto seen = std::make_shared<std::uint64_t>(store_.waitForChange(0, std::chrono::milliseconds(0)));
        response.set_chunked_content_provider("text/event-stream", [this, seen](std::size_t,
                                                                                httplib::DataSink& sink) {
            if (stopping_) return false;
            const std::uint64_t now = store_.waitForChange(*seen, kStreamWait);
            const std::string event = now != *seen ? "event: changed\ndata: " + std::to_string(now) + "\n\n"
                                                   : std::string(": idle\n\n");
            *seen = now;
            return !stopping_ && sink.write(event.data(), event.size());
        });
    });
    http_->Get("/api/config", [this](const httplib::Request&, httplib::Response& response) {
        const auto [id, text] = hooks_.config();
        sendJson(response, {{"id", id}, {"text", text}});
    });
    http_->Post("/api/config", [this](const httplib::Request& request, httplib::Response& response) {
        const auto body = jsonBody(request, response);
        if (!body) return;
        const auto text = body->find("text");
        if (text == body->end() || !text->is_string())
            return refuse(response, 400, "text: expected a string");
        std::string error;
        // The hook validates the text; a rejection answers 422 with the hook's error.
        const auto id = hooks_.saveConfig(text->get<std::string>(), error);
        if (!id) return refuse(response, 422, error);
        sendJson(response, {{"id", *id}});
    });
    http_->Get("/api/jobs", [this](const httplib::Request&, httplib::Response& response) {
        withJobStore(response, [&] { sendJson(response, hooks_.jobs()); });
    });
    http_->Get(R"(/api/jobs/(\d{1,18}))",
               [this](const httplib::Request& request, httplib::Response& response) {
                   withJobStore(response, [&] {
                       const auto id = pathId(request);
                       const auto job = id ? hooks_.job(*id) : std::nullopt;
                       if (!job) return refuse(response, 404, "no such job");
                       sendJson(response, *job);
                   });
               });
    http_->Post(R"(/api/jobs/(\d{1,18})/delete)",
                [this](const httplib::Request& request, httplib::Response& response) {
                    withJobStore(response, [&] {
                        const auto id = pathId(request);
                        if (!id || !hooks_.deleteJob(*id)) return refuse(response, 404, "no such job");
                        sendJson(response, {{"deleted", *id}});
                    });
                });
    http_->Post(R"(/api/queues/(\d{1,18})/(suspend|resume))",
                [this](const httplib::Request& request, httplib::Response& response) {
                    withJobStore(response, [&] {
                        const auto id = pathId(request);
                        // The route only admits "suspend" or "resume", so anything other than
                        // "suspend" resumes.
                        const bool suspend = request.matches[2] == "suspend";
                        if (!id || !hooks_.suspendQueue(*id, suspend))
                            return refuse(response, 404, "no such queue");
                        sendJson(response, {{"queue", *id}, {"suspended", suspend}});
                    });
                });
    http_->Post("/api/token", [this](const httplib::Request& request, httplib::Response& response) {
        const auto body = jsonBody(request, response);
        if (!body) return;
        const auto ttl = body->find("ttl");
        // Only integers from 1 to 604800 seconds (seven days) are accepted; fractions fail
        // is_number_integer.
        if (ttl == body->end() || !ttl->is_number_integer() || ttl->get<long long>() < 1 ||
            ttl->get<long long>() > 7 * 24 * 3600)
            return refuse(response, 400, "ttl: expected 1 to 604800 seconds");
        std::string error;
        // The hook may still refuse, which answers 422 with its error.
        const auto token = hooks_.mintToken(ttl->get<long long>(), error);
        if (!token) return refuse(response, 422, error);
        sendJson(response, {{"token", *token}});
    });
}

}  // namespace Devd::Console
