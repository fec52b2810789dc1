#pragma once

// Monitoring tests: rule documents, a configuration cache prepared as the daemon's
// worker would write it, one php-cgi request against the development daemon, and the
// events it sent, decoded.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config_support.h"
#include "daemon_fixture.h"
#include "monitor.pb.h"
#include "php_harness.h"
#include "support/kvariant.h"

namespace harness::monitor {

using Event = korva::protobuf::Monitor::Event;
using nlohmann::json;

json condition(int id, const std::string& severity, double threshold = 0, int mask = 0);
// A rule of `type` with the given conditions (one notice condition by default) and more members.
json rule(const std::string& type, int id, const std::string& name, json conditions = nullptr,
          const json& more = json::object());

// The namespaces that carry `rules` as "monitor"/"rules".
json rules_namespace(const json& rules);
// The development daemon's configuration file serving `rules` as "monitor"/"rules".
std::string daemon_config(const json& rules, uint32_t id = 1);

// Writes the configuration cache of `config`'s cache directory with "monitor"/"rules".
void write_cache(const PhpConfig& config, uint32_t id, const KVariant& rules);
inline void cache_rules(const PhpConfig& config, const json& rules, uint32_t id = 1) {
    write_cache(config, id, KVariant::createJson(rules.dump()));
}

Event parse_event(const Devd::Received& message);

// Where the requests run: one php-cgi process each, or a php-fpm pool of one worker.
enum class Sapi { Cgi, Fpm };

// A daemon serving `rules` and a PHP configuration that starts with them from its cache,
// so that the first request of every process already has them.
class MonitorSetup {
  public:
    explicit MonitorSetup(const json& rules, Sapi sapi = Sapi::Fpm);
    ~MonitorSetup();

    // Runs `php` (a whole script) as index.php and waits for its RSHUTDOWN. The php-fpm
    // pool starts with the first request, so settings can change until then.
    ProcessResult run(const std::string& php, CgiRequest request = CgiRequest(""));
    // Events of one type from every request so far, in arrival order.
    std::vector<Event> events(Quorix::MessageType type) const;
    // The message type names of the last request, in arrival order.
    std::vector<std::string> last_request_types() const;

    DaemonFixture daemon;
    TempDir dir;
    PhpConfig config;

  private:
    Sapi sapi_;
    std::unique_ptr<FpmPool> pool_;
    size_t requests_ = 0;
};

// Lines of the extension's log written at `level` whose message is exactly `message`.
size_t count_logged(const std::string& log, int level, const std::string& message);
// Every message of the log, whatever its level.
std::vector<std::string> logged_messages(const std::string& log);

// The body php-cgi printed after its headers.
std::string body_of(const ProcessResult& result);

}  // namespace harness::monitor
