#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "devd/devd_console_server.h"
#include "devd/devd_store.h"

namespace Devd {
class Daemon;
}

// The console of a daemon: its store of what the daemon receives and its web server.
namespace Devd::Console {

class Service {
  public:
    Service(Daemon& daemon, Settings settings, std::string configPath);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Opens the store (once: it outlives a restart of the daemon) and starts serving.
    bool start(std::string& error);
    void stop();
    // Keeps a record; returns at once.
    void record(const nlohmann::json& record);

    const Store* store() const { return store_.get(); }
    int port() const { return server_ ? server_->port() : 0; }

  private:
    Hooks hooks();
    std::pair<std::uint32_t, std::string> config();
    std::optional<std::uint32_t> saveConfig(const std::string& text, std::string& error);
    std::optional<std::string> mintToken(long long ttlSeconds, std::string& error);
    nlohmann::json jobs();
    std::optional<nlohmann::json> job(std::int64_t jobId);

    Daemon& daemon_;
    Settings settings_;
    std::string configPath_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<Server> server_;
    std::mutex mutex_;
    std::optional<std::string> savedText_;
};

}  // namespace Devd::Console
