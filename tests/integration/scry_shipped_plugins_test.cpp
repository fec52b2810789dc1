// The Scry plugins shipped under plugins/, each against an application it is made for: what a
// user sees of its requests with the plugin directory pointed at them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>

#include "database_servers.h"
#include "scry_plugin_support.h"
#include "test_paths.h"

namespace {

using harness::Sapi;
using harness::scry::PluginSetup;
using nlohmann::json;

// Reads a file of the source tree whole, so each test loads the plugin as it ships under plugins/
// rather than a copy of it.
std::string shipped(const std::string& relative) {
    std::ifstream file(std::string(test_paths::kSourceDir) + "/" + relative);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The rows stored under `key` by every report of the plugin, without the members named in `drop`.
std::vector<json> rows(const PluginSetup& setup, const std::string& plugin, const std::string& key,
                       const std::vector<std::string>& drop = {}) {
    // Rows of all the plugin's reports are joined in the order storage returns the reports, then
    // in their order within each report; with no report the result is empty.
    std::vector<json> all;
    for (const auto& report : setup.storage(plugin)) {
        // Each row is taken by value, so erasing members below changes only this copy and never
        // the stored report.
        for (json row : report.rows(key)) {
            // On an object, erasing a member it lacks does nothing, so `drop` may name members
            // that some rows do not have.
            for (const auto& member : drop)
                row.erase(member);
            all.push_back(row);
        }
    }
    return all;
}

// Runs once for each SAPI given at the INSTANTIATE_TEST_SUITE_P at the end.
class ShippedPlugins : public harness::PerSapi {};

// PSR-3 messages of Monolog and of the shop's own loggers; PSR-14 events and PSR-15 middleware.
TEST_P(ShippedPlugins, PsrPluginsShowLogsEventsAndMiddlewareOfAShop) {
    if (!std::filesystem::exists("/usr/share/php/Monolog"))
        GTEST_SKIP() << "Debian's php-monolog is not installed";
    PluginSetup setup(GetParam());
    setup.plugin("psr3", shipped("plugins/psr3/scry.php"));
    setup.plugin("dispatch", shipped("plugins/dispatch/scry.php"));
    // The config names App\Pipeline, and the middleware expected below has its handle calls beside
    // the PSR-15 process calls of the other classes.
    setup.plugin_dir().write("dispatch/config.php", "<?php return ['classes' => ['App\\Pipeline']];");
    const std::string app = std::string(test_paths::kSourceDir) + "/tests/fixtures/psr_app";
    setup.scry().script("<?php require '" + app + "/index.php';");
    // collect() sends the request with a token; the body is the fixture's own answer, so it shows
    // that the plugins did not change the page.
    EXPECT_EQ(setup.collect().body, "201 ordered 1") << setup.scry().config().log();

    EXPECT_EQ(rows(setup, "psr3", "messages", {"file", "line"}),
              (std::vector<json>{
                  {{"level", "info"},
                   {"message", "checkout by ada"},
                   {"context", {{"user", "ada"}}},
                   {"logger", "Monolog\\Logger"}},
                  {{"level", "info"},
                   {"message", "order 42 placed"},
                   {"context", {{"id", 42}}},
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
                      {{"exception", "RuntimeException"},
                       {"message", "backorder"},
                       {"at", app + "/index.php:27"}}}}},
                   {"logger", "App\\MemoryLogger"}},
                  {{"level", "notice"},
                   {"message", "done with 201"},
                   {"context", {{"status", 201}}},
                   {"logger", "App\\AuditLogger"}},
              }));
    const auto first = rows(setup, "psr3", "messages").front();
    EXPECT_EQ(first["file"], app + "/src.php");
    EXPECT_EQ(first["line"], 148);

    // ms and from are not compared; the event is reported as stopped even though the provider row
    // below lists three listeners for it.
    EXPECT_EQ(rows(setup, "dispatch", "events", {"ms", "from"}),
              (std::vector<json>{
                  {{"event", "App\\OrderPlaced"}, {"dispatcher", "App\\Dispatcher"}, {"stopped", true}}}));
    EXPECT_EQ(rows(setup, "dispatch", "listeners"),
              (std::vector<json>{
                  {{"event", "App\\OrderPlaced"}, {"provider", "App\\ListenerProvider"}, {"listeners", 3}}}));
    // Each row becomes "class::method@depth", so one vector compare checks order and nesting
    // together: the expected list runs from depth 5 down to 0, so the innermost call comes first.
    std::vector<std::string> middleware;
    for (const auto& row : rows(setup, "dispatch", "middleware", {"ms"})) {
        // Every middleware row carries the request line and the final status, even a row whose
        // depth is well inside the pipeline.
        EXPECT_EQ(row["request"], "POST /checkout");
        EXPECT_EQ(row["status"], 201);
        middleware.push_back(row["class"].get<std::string>() + "::" + row["method"].get<std::string>() + "@" +
                             std::to_string(row["depth"].get<int>()));
    }
    EXPECT_EQ(middleware, (std::vector<std::string>{"App\\Checkout::handle@5", "App\\Pipeline::handle@4",
                                                    "App\\Auth::process@3", "App\\Pipeline::handle@2",
                                                    "App\\Timing::process@1", "App\\Pipeline::handle@0"}));
}

// Debian's WordPress on Apache and MariaDB, installed by the test with a theme of its own: the
// plugin reports the hooks that fired and the templates that rendered, and the page stays the same.
TEST(ShippedWordPressPlugin, ShowsTheHooksAndTemplatesOfAWordPressPage) {
    if (!harness::ApacheServer::available()) GTEST_SKIP() << "Apache is not installed";
    if (!std::filesystem::exists("/usr/share/wordpress/wp-settings.php"))
        GTEST_SKIP() << "WordPress is not installed (scripts/install-deps.sh)";
    harness::DatabaseServers servers;
    // A non-empty failed() message means MariaDB did not start, and it becomes the reason for the
    // skip.
    if (!servers.failed().empty()) GTEST_SKIP() << servers.failed();
    PluginSetup setup(Sapi::Apache);
    // The same config serves the CLI install below and the Apache requests, so both have the
    // database extensions WordPress needs.
    harness::with_database_extensions(setup.scry().config());
    setup.plugin("wordpress", shipped("plugins/wordpress/scry.php"));

    const harness::TempDir site;
    // Builds names such as QUORIX_TEST_MYSQL_HOST from their suffix.
    const auto variable = [&](const char* name) {
        return servers.variable(std::string("QUORIX_TEST_MYSQL_") + name);
    };
    // DB_HOST takes "host:port", and WP_CONTENT_DIR points into the temporary site so that the
    // theme written below is the one found; the last three defines turn off cron, automatic
    // updates and outgoing HTTP.
    const auto config = site.write("wp-config.php",
                                   "<?php\n"
                                   "define('DB_NAME', '" +
                                       variable("DATABASE") +
                                       "');\n"
                                       "define('DB_USER', '" +
                                       variable("USER") +
                                       "');\n"
                                       "define('DB_PASSWORD', '" +
                                       variable("PASSWORD") +
                                       "');\n"
                                       "define('DB_HOST', '" +
                                       variable("HOST") + ":" + variable("PORT") +
                                       "');\n"
                                       "define('ABSPATH', '/usr/share/wordpress/');\n"
                                       "define('WP_CONTENT_DIR', '" +
                                       (site.path() / "wp-content").string() +
                                       "');\n"
                                       "define('DISABLE_WP_CRON', true);\n"
                                       "define('AUTOMATIC_UPDATER_DISABLED', true);\n"
                                       "define('WP_HTTP_BLOCK_EXTERNAL', true);\n"
                                       "$table_prefix = 'wp_';\n");
    // The Theme Name header is what makes this directory a theme that WordPress lists.
    site.write("wp-content/themes/quorix/style.css", "/*\nTheme Name: Quorix\n*/\n");
    site.write("wp-content/themes/quorix/header.php", "<html><head><?php wp_head(); ?></head><body>\n");
    site.write("wp-content/themes/quorix/footer.php", "<?php wp_footer(); ?></body></html>\n");
    // Prints each post's title in <h2>; the plain request below looks for "Hello world!", the post
    // the install leaves in place.
    site.write("wp-content/themes/quorix/index.php",
               "<?php get_header(); while (have_posts()) { the_post(); the_title('<h2>', '</h2>'); "
               "the_content(); }\n"
               "get_footer();\n");
    // Runs on the command line, so HTTP_HOST is set by hand; $argv[1] is the wp-config path passed
    // below, and "installed" is printed only after the site URLs and the theme options are stored.
    const auto install = site.write(
        "install.php",
        "<?php\n"
        "$_SERVER['HTTP_HOST'] = 'wordpress.test';\n"
        "define('WP_INSTALLING', true);\n"
        "require $argv[1];\n"
        "require ABSPATH . 'wp-settings.php';\n"
        "require ABSPATH . 'wp-admin/includes/upgrade.php';\n"
        "wp_install('Quorix Shop', 'admin', 'admin@example.org', true, '', 'a-password-for-the-test');\n"
        "foreach (['siteurl' => 'http://wordpress.test', 'home' => 'http://wordpress.test', 'template' => "
        "'quorix',\n"
        "          'stylesheet' => 'quorix'] as $name => $value) update_option($name, $value);\n"
        "echo 'installed';\n");
    // A failed install leaves out "installed", so the assert shows stderr instead.
    const auto installed = harness::run_cli(setup.scry().config(), install.string(), {config.string()});
    ASSERT_EQ(installed.out, "installed") << installed.err;
    // Loads WordPress as a front-end page: wp() parses the request and the template loader picks
    // the theme's index.php.
    setup.scry().script("<?php\nrequire '" + config.string() +
                        "';\n"
                        "define('WP_USE_THEMES', true);\n"
                        "require ABSPATH . 'wp-settings.php';\n"
                        "// The page is served as /scry.php: WordPress would send it to /.\n"
                        "remove_action('template_redirect', 'redirect_canonical');\n"
                        "wp();\n"
                        "require ABSPATH . WPINC . '/template-loader.php';\n");

    harness::scry::HttpRequest request;
    // Matches the siteurl and home set at install, so the links WordPress builds point at the same
    // host.
    request.headers["Host"] = "wordpress.test";
    harness::scry::HttpResult plain;
    // Without the token nothing is collected; this gives the baseline page.
    ASSERT_FALSE(setup.scry().collected(request, &plain));
    ASSERT_NE(plain.body.find("<h2>Hello world!</h2>"), std::string::npos) << plain.status << plain.body;
    request.headers["scrytok"] = harness::scry::token();
    harness::scry::HttpResult collected;
    ASSERT_TRUE(setup.scry().collected(request, &collected));
    // Compared byte for byte, with no normalising, so the plugin must leave WordPress's output
    // exactly the same.
    EXPECT_EQ(collected.body, plain.body);

    const auto reports = setup.storage("wordpress");
    // Only the request with the token is collected, so exactly one report is expected.
    ASSERT_EQ(reports.size(), 1u) << setup.scry().config().log();
    // Keyed as "type hook", for example "action init"; if two rows share a key, the later one
    // wins.
    std::map<std::string, json> hooks;
    for (const auto& hook : reports[0].rows("hooks"))
        hooks[hook["type"].get<std::string>() + " " + hook["hook"].get<std::string>()] = hook;
    for (const char* action :
         {"action init", "action wp_loaded", "action template_redirect", "action wp_head", "action wp_footer",
          "filter the_title", "filter the_content"}) {
        ASSERT_TRUE(hooks.contains(action)) << action;
        EXPECT_GE(hooks[action]["calls"], 1) << action;
    }
    // init fires once per page, while it has many callbacks that WordPress registers itself.
    EXPECT_EQ(hooks["action init"]["calls"], 1);
    EXPECT_GT(hooks["action init"]["callbacks"], 10) << "WordPress's own init callbacks";
    const std::string theme = (site.path() / "wp-content/themes/quorix").string();
    // The "template" rows hold only the main template; the "templates" rows list the parts it
    // loaded, in order: header, then footer.
    EXPECT_EQ(reports[0].rows("template"), std::vector<json>{json({{"template", theme + "/index.php"}})});
    std::vector<std::string> loaded;
    for (const auto& row : reports[0].rows("templates"))
        loaded.push_back(row["file"].get<std::string>());
    EXPECT_EQ(loaded, (std::vector<std::string>{theme + "/header.php", theme + "/footer.php"}));
}

// The shipped plugins keep everything in closures their plugin objects hold: a collected page
// sees the same functions, classes and constants as an uncollected one, and a script that
// walks them calls nothing of a plugin's.
TEST_P(ShippedPlugins, DeclareNothingThePageSees) {
    PluginSetup setup(GetParam());
    // All three plugins are loaded together, so anything any of them declares would show.
    for (const char* plugin : {"psr3", "dispatch", "wordpress"})
        setup.plugin(plugin, shipped(std::string("plugins/") + plugin + "/scry.php"));
    // Prints the user functions, user constants (an empty list when no user group exists),
    // classes, interfaces and traits that the page can see.
    setup.scry().script(R"PHP(<?php
echo json_encode([get_defined_functions()['user'], get_defined_constants(true)['user'] ?? [],
                  get_declared_classes(), get_declared_interfaces(), get_declared_traits()]);
)PHP");
    harness::scry::HttpResult plain;
    ASSERT_FALSE(setup.scry().collected(harness::scry::HttpRequest{}, &plain));
    // Without collection the page declares no function or constant of its own, so both lists are
    // empty.
    ASSERT_TRUE(plain.body.starts_with("[[],[],[")) << plain.body;
    // A collected run prints the same lists, so the plugins' closures add no function, constant,
    // class, interface or trait the page can see.
    EXPECT_EQ(setup.collect().body, plain.body);
    const std::string log = setup.scry().config().log();
    for (const char* failure : {" failed: ", " threw ", " called exit"})
        EXPECT_EQ(log.find(failure), std::string::npos) << failure << "\n" << log;
    // Without this check an unloaded plugin would pass the compare above trivially.
    EXPECT_NE(log.find("Loaded Scry plugin"), std::string::npos) << log;
}

// harness::SapiTestName names each instance after its SAPI.
INSTANTIATE_TEST_SUITE_P(Scry, ShippedPlugins, testing::ValuesIn(harness::scry::plugin_sapis()),
                         harness::SapiTestName());

}  // namespace
