#pragma once

// Scry plugins in tests: a ScrySetup whose "quorix.scry.plugin_dir" is a directory of the
// test's own, and the SCRY_STORAGE reports the plugins sent, decoded.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scry_support.h"

namespace harness::scry {

// One SCRY_STORAGE report: the plugin's namespace and, per key, its rows as JSON.
struct StorageReport {
    std::string pluginNamespace;
    std::map<std::string, std::vector<nlohmann::json>> entries;
    // The rows under `key`, or none.
    std::vector<nlohmann::json> rows(const std::string& key) const;
};

class PluginSetup {
  public:
    explicit PluginSetup(Sapi sapi, std::map<std::string, std::string> settings = {});

    // Writes `<relative>/scry.php` below the plugin directory ("": in it).
    void plugin(const std::string& relative, const std::string& code) const;
    ScrySetup& scry() { return *setup_; }
    const TempDir& plugin_dir() const { return plugins_; }
    // The reports of `pluginNamespace` (all of them when empty), in arrival order.
    std::vector<StorageReport> storage(const std::string& pluginNamespace = "") const;
    // A collected GET of the script; its response.
    HttpResult collect(const std::string& query = "");

  private:
    TempDir plugins_;
    std::unique_ptr<ScrySetup> setup_;
};

// The web SAPIs plugins are tested under, where this machine has them.
std::vector<Sapi> plugin_sapis();

}  // namespace harness::scry
