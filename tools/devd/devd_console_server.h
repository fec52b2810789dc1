#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "devd/devd_console_access.h"
#include "devd/devd_http_guard.h"
#include "devd/devd_store.h"

namespace httplib {
class Server;
}

// The web console: pages served from the daemon, reading the store and acting through the
// daemon's hooks. Listens on loopback unless a password guards it.
namespace Devd::Console {

struct Settings {
    std::string address{};       // "HOST:PORT"; empty: no console (port 0: any free one)
    std::string passwordFile{};  // holds a PasswordHash; required off loopback
    std::string storePath{};     // SQLite file; empty: in memory
    Retention retention{};
};

// What the console does through the daemon.
struct Hooks {
    // The configuration's id and its text as last loaded or saved.
    std::function<std::pair<std::uint32_t, std::string>()> config;
    // Validates and serves `text`; its new id, or nullopt with `error`.
    std::function<std::optional<std::uint32_t>(const std::string& text, std::string& error)> saveConfig;
    // A Scry token valid for `ttlSeconds`; nullopt with `error`.
    std::function<std::optional<std::string>(long long ttlSeconds, std::string& error)> mintToken;
    // The job service's queues and newest jobs: {"queues": [...], "jobs": [...]}.
    std::function<nlohmann::json()> jobs;
    // One job with its output; nullopt when there is no such job.
    std::function<std::optional<nlohmann::json>(std::int64_t jobId)> job;
    // Suspends or resumes a queue; false when there is no such queue.
    std::function<bool(std::int64_t queueId, bool suspend)> suspendQueue;
    // Deletes a job (stopping it when it runs); false when there is no such job.
    std::function<bool(std::int64_t jobId)> deleteJob;
};

// HOST and PORT of "HOST:PORT" ("[::1]:PORT" for IPv6); nullopt when it is not one.
std::optional<std::pair<std::string, int>> splitAddress(const std::string& address);

class Server {
  public:
    Server(const Store& store, Hooks hooks);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Reads the password file, binds and serves on a thread of its own; false with `error`.
    bool start(const Settings& settings, std::string& error);
    void stop();
    // The bound port.
    int port() const { return port_; }

  private:
    void route();

    const Store& store_;
    Hooks hooks_;
    std::unique_ptr<httplib::Server> http_;
    HttpGuard guard_;
    std::string csrf_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace Devd::Console
