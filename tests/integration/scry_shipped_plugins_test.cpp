// The Scry plugins shipped under plugins/, each against an application it is made for: what a
// user sees of its requests with the plugin directory pointed at them.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "scry_plugin_support.h"
#include "test_paths.h"

namespace {

using harness::Sapi;
using harness::scry::PluginSetup;
using nlohmann::json;

std::string shipped(const std::string& relative) {
    std::ifstream file(std::string(test_paths::kSourceDir) + "/" + relative);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The rows stored under `key` by every report of the plugin, without the members named in `drop`.
std::vector<json> rows(const PluginSetup& setup, const std::string& plugin, const std::string& key,
                       const std::vector<std::string>& drop = {}) {
    std::vector<json> all;
    for (const auto& report : setup.storage(plugin)) {
        for (json row : report.rows(key)) {
            for (const auto& member : drop)
                row.erase(member);
            all.push_back(row);
        }
    }
    return all;
}

class ShippedPlugins : public harness::PerSapi {};

// PSR-3 messages of Monolog and of the shop's own loggers; PSR-14 events and PSR-15 middleware.
TEST_P(ShippedPlugins, PsrPluginsShowLogsEventsAndMiddlewareOfAShop) {
    PluginSetup setup(GetParam());
    setup.plugin("psr3", shipped("plugins/psr3/scry.php"));
    setup.plugin("dispatch", shipped("plugins/dispatch/scry.php"));
    setup.plugin_dir().write("dispatch/config.php", "<?php return ['classes' => ['App\\Pipeline']];");
    const std::string app = std::string(test_paths::kSourceDir) + "/tests/fixtures/psr_app";
    setup.scry().script("<?php require '" + app + "/index.php';");
    EXPECT_EQ(setup.collect().body, "201 ordered 1") << setup.scry().config().log();

    EXPECT_EQ(rows(setup, "psr3", "messages", {"file", "line"}),
              (std::vector<json>{
                  {{"level", "info"}, {"message", "checkout by ada"}, {"context", {{"user", "ada"}}},
                   {"logger", "Monolog\\Logger"}},
                  {{"level", "info"}, {"message", "order 42 placed"}, {"context", {{"id", 42}}},
                   {"logger", "App\\AuditLogger"}},
                  {{"level", "debug"},
                   {"message", "POST /checkout answered 201"},
                   {"context", {{"method", "POST"}, {"path", "/checkout"}, {"status", 201}}},
                   {"logger", "Monolog\\Logger"}},
                  {{"level", "warning"},
                   {"message", "stock low for A-1"},
                   {"context",
                    {{"sku", "A-1"},
                     {"error",
                      {{"exception", "RuntimeException"}, {"message", "backorder"},
                       {"at", app + "/index.php:27"}}}}},
                   {"logger", "App\\MemoryLogger"}},
                  {{"level", "notice"}, {"message", "done with 201"}, {"context", {{"status", 201}}},
                   {"logger", "App\\AuditLogger"}},
              }));
    const auto first = rows(setup, "psr3", "messages").front();
    EXPECT_EQ(first["file"], app + "/src.php");
    EXPECT_EQ(first["line"], 148);

    EXPECT_EQ(rows(setup, "dispatch", "events", {"ms", "from"}),
              (std::vector<json>{{{"event", "App\\OrderPlaced"}, {"dispatcher", "App\\Dispatcher"}, {"stopped", true}}}));
    EXPECT_EQ(rows(setup, "dispatch", "listeners"),
              (std::vector<json>{
                  {{"event", "App\\OrderPlaced"}, {"provider", "App\\ListenerProvider"}, {"listeners", 3}}}));
    std::vector<std::string> middleware;
    for (const auto& row : rows(setup, "dispatch", "middleware", {"ms"})) {
        EXPECT_EQ(row["request"], "POST /checkout");
        EXPECT_EQ(row["status"], 201);
        middleware.push_back(row["class"].get<std::string>() + "::" + row["method"].get<std::string>() + "@" +
                             std::to_string(row["depth"].get<int>()));
    }
    EXPECT_EQ(middleware, (std::vector<std::string>{"App\\Checkout::handle@5", "App\\Pipeline::handle@4",
                                                    "App\\Auth::process@3", "App\\Pipeline::handle@2",
                                                    "App\\Timing::process@1", "App\\Pipeline::handle@0"}));
}

INSTANTIATE_TEST_SUITE_P(Scry, ShippedPlugins, testing::ValuesIn(harness::scry::plugin_sapis()),
                         harness::SapiTestName());

}  // namespace
