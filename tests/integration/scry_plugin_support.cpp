/*
 * Gives Scry plugin tests a private plugin directory and decoded plugin storage. PluginSetup first
 * creates a TempDir, then a ScrySetup whose settings point "quorix.scry.plugin_dir" at it. Tests
 * write scry.php files and the script, then call collect, which sends a request carrying the
 * scrytok header. storage then turns the SCRY_STORAGE messages the daemon received into
 * StorageReport values, with each row parsed as JSON.
 */
#include "scry_plugin_support.h"

namespace harness::scry {

// Returns a copy through find, so asking for a missing key gives an empty vector and does not add
// the key to entries, as operator[] would.
std::vector<nlohmann::json> StorageReport::rows(const std::string& key) const {
    const auto found = entries.find(key);
    return found == entries.end() ? std::vector<nlohmann::json>() : found->second;
}

PluginSetup::PluginSetup(Sapi sapi, std::map<std::string, std::string> settings) {
    // emplace never overwrites, so a plugin_dir or display_errors the caller passed in settings
    // wins over these defaults, as the tests passing {"display_errors", "1"} rely on.
    settings.emplace("quorix.scry.plugin_dir", plugins_.path().string());
    settings.emplace("display_errors", "0");
    // plugins_ is declared before setup_, so the directory already exists when its path is read
    // above.
    setup_ = std::make_unique<ScrySetup>(sapi, settings);
}

void PluginSetup::plugin(const std::string& relative, const std::string& code) const {
    // An empty relative puts scry.php at the directory's root, and "a/nested" gives
    // "a/nested/scry.php".
    plugins_.write(relative.empty() ? "scry.php" : relative + "/scry.php", code);
}

std::vector<StorageReport> PluginSetup::storage(const std::string& pluginNamespace) const {
    std::vector<StorageReport> reports;
    for (const auto& message :
         setup_->messages<korva::protobuf::Scry::Storage>(Quorix::MessageType::SCRY_STORAGE)) {
        // An empty filter keeps every report, and the rest keep the order messages returns them
        // in.
        if (!pluginNamespace.empty() && message.plugin_namespace() != pluginNamespace) continue;
        StorageReport report;
        report.pluginNamespace = message.plugin_namespace();
        for (const auto& entry : message.entries()) {
            // operator[] creates the key even when the entry has no rows, so such a key still
            // appears in entries with an empty list.
            auto& rows = report.entries[entry.key()];
            // Passing allow_exceptions as false makes a row that is not valid JSON parse to a
            // discarded value instead of throwing mid-loop.
            for (const auto& row : entry.rows())
                rows.push_back(nlohmann::json::parse(row, nullptr, false));
        }
        reports.push_back(std::move(report));
    }
    return reports;
}

HttpResult PluginSetup::collect(const std::string& query) {
    HttpRequest request;
    request.headers["scrytok"] = token();
    request.query = query;
    HttpResult result;
    // A failed collection is recorded as a test failure with the log attached, but the result is
    // still returned and the test goes on.
    EXPECT_TRUE(setup_->collected(request, &result)) << setup_->config().log();
    return result;
}

std::vector<Sapi> plugin_sapis() {
    std::vector<Sapi> sapis;
    // Only FPM and Apache are tried, in that order, and a machine with neither yields an empty
    // list.
    for (const Sapi sapi : {Sapi::Fpm, Sapi::Apache}) {
        if (sapi_available(sapi)) sapis.push_back(sapi);
    }
    return sapis;
}

}  // namespace harness::scry
