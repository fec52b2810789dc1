// Settings with odd or malformed values never stop PHP: the engine's own parsing decides
// the value, and the extension goes on with it; settings changed at run time last for
// the request that changed them.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "monitor_support.h"
#include "php_facts.h"
#include "php_harness.h"

namespace {

using harness::CgiRequest;
using harness::DaemonFixture;
using harness::PhpConfig;
using harness::TempDir;
using Quorix::MessageType;

// One setting case. The settings go into a fresh php-cgi run and each listed fact must match the
// script's output. reachesDaemon false means the test daemon must receive nothing at all.
struct ValueCase {
    const char* name;
    std::map<std::string, std::string> settings;
    const char* key;                           // read back with ini_get()
    const char* iniGet;                        // what ini_get() says, var_export()ed
    std::map<std::string, std::string> facts;  // more "label => value" lines of the script
    const char* engineWarning;                 // PHP's start-up warning about the value, or nullptr
    bool reachesDaemon = true;                 // the request reaches the test's daemon
};

// Lets gtest name the case by its name in failure output instead of dumping its bytes.
void PrintTo(const ValueCase& c, std::ostream* out) {
    *out << c.name;
}

// The first two cases expect ini_get to return the raw text while PHP warns at start-up and the
// request still runs. The switch cases show "nope" and "00" reading as off while "YES" and "2"
// read as on. The empty daemon endpoint and the all-off case keep the request away from this
// daemon.
const ValueCase kValueCases[] = {
    {"quantity_with_an_unknown_suffix",
     {{"quorix.codetracing.buffer_size", "12Q"}},
     "quorix.codetracing.buffer_size",
     "'12Q'",
     {{"Code Tracing", "Enabled"}},
     "Invalid quantity \"12Q\""},
    {"verbosity_that_is_no_number",
     {{"quorix.log_verbosity_level", "abc"}},
     "quorix.log_verbosity_level",
     "'abc'",
     {},
     "Invalid quantity \"abc\""},
    {"empty_daemon_endpoint_falls_back_to_the_default",
     {{"quorix.daemon_uri", ""}},
     "quorix.daemon_uri",
     "'ipc:///run/quorix/daemon.sock'",
     {{"daemon_uri", "ipc:///run/quorix/daemon.sock"}},
     nullptr,
     false},
    {"empty_publish_endpoint_stays_unset",
     {{"quorix.daemon_pub_uri", ""}},
     "quorix.daemon_pub_uri",
     "''",
     {{"daemon_pub_uri", "<auto>"}},
     nullptr},
    {"switches_in_words",
     {{"quorix.scry.enable", "nope"}, {"quorix.codetracing.enable", "Off"}, {"quorix.monitor.enable", "YES"}},
     "quorix.monitor.enable",
     "'YES'",
     {{"Quorix", "Enabled"}, {"Scry", "Disabled"}, {"Code Tracing", "Disabled"}, {"Monitoring", "Enabled"}},
     nullptr},
    {"switches_in_numbers",
     {{"quorix.scry.enable", "0"}, {"quorix.codetracing.enable", "2"}, {"quorix.monitor.enable", "00"}},
     "quorix.codetracing.enable",
     "'2'",
     {{"Quorix", "Enabled"}, {"Scry", "Disabled"}, {"Code Tracing", "Enabled"}, {"Monitoring", "Disabled"}},
     nullptr},
    {"every_tracing_switch_off_in_words",
     {{"quorix.scry.enable", "no"},
      {"quorix.codetracing.enable", "false"},
      {"quorix.monitor.enable", "none"}},
     "quorix.scry.enable",
     "'no'",
     {{"Quorix", "Disabled"}},
     nullptr,
     false},
};

std::string value_script(const std::string& key) {
    // Prints "label => value" lines: ini_get of key through var_export, so a string keeps its
    // quotes; both endpoints from quorixinfo without pinging the daemon; the module's own lines;
    // and END last, so a script cut short can be told apart.
    return std::string("<?php\n") + harness::kPrintModuleInfo + R"PHP(
$info = quorixinfo(QUORIX_INFO_ARRAY | QUORIX_INFO_NO_PING);
echo 'ini_get => ', var_export(ini_get(')PHP" +
           key + R"PHP('), true), "\n";
echo 'daemon_uri => ', $info['daemon_uri'], "\n";
echo 'daemon_pub_uri => ', $info['daemon_pub_uri'], "\n";
quorix_info_lines();
echo "END\n";
)PHP";
}

class SettingValues : public testing::TestWithParam<ValueCase> {};

TEST_P(SettingValues, TheEngineDecidesAndTheRequestRuns) {
    const ValueCase& c = GetParam();
    DaemonFixture daemon;
    TempDir dir;
    PhpConfig config(dir);
    daemon.connect(config);
    for (const auto& [key, value] : c.settings)
        config.set(key, value);
    const auto script = dir.write("index.php", value_script(c.key)).string();

    // A malformed setting must neither stop PHP nor cut the script short, hence the checks on exit
    // code 0 and on END.
    const auto result = harness::run_cgi(config, CgiRequest(script));
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    ASSERT_NE(result.out.find("END"), std::string::npos) << result.out << result.err;
    const auto facts = harness::fact_lines(result.out);
    ASSERT_TRUE(facts.count("ini_get")) << result.out;
    EXPECT_EQ(facts.at("ini_get"), c.iniGet);
    for (const auto& [label, value] : c.facts) {
        ASSERT_TRUE(facts.count(label)) << label << " missing in\n" << result.out;
        EXPECT_EQ(facts.at(label), value) << label;
    }
    if (c.engineWarning) {
        // The warning may land on stdout or stderr, so both are searched together.
        EXPECT_NE((result.out + result.err).find(c.engineWarning), std::string::npos)
            << result.out << result.err;
    }
    // With the default endpoint or every feature off, an empty received list shows nothing came
    // here; otherwise the run must end with RSHUTDOWN.
    if (c.reachesDaemon) {
        EXPECT_TRUE(daemon.wait_for(MessageType::RSHUTDOWN)) << config.log();
    } else {
        EXPECT_TRUE(daemon.received().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Values, SettingValues, testing::ValuesIn(kValueCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a configured publish endpoint the worker subscribes where the daemon's login
// reply points.
TEST(PublishEndpoint, UnsetItComesFromTheDaemon) {
    DaemonFixture daemon;
    TempDir dir;
    PhpConfig config(dir);
    // Set on what connect returns and after it, so the empty value is the one in effect.
    daemon.connect(config).set("quorix.daemon_pub_uri", "");
    // The 200 ms sleep keeps the worker up for a while before the request ends; the subscription
    // is then polled for with eventually.
    const auto script = dir.write("index.php", "<?php usleep(200000); echo 'END';").string();

    const auto result = harness::run_cgi(config, CgiRequest(script));
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(daemon.wait_for(MessageType::RSHUTDOWN)) << config.log();
    EXPECT_TRUE(harness::eventually([&] { return daemon.daemon().subscriptions() > 0; })) << config.log();
}

// ---- run-time changes -------------------------------------------------------------------

namespace monitor = harness::monitor;

std::vector<std::string> superglobal_names(const Devd::Received& message) {
    // A payload that fails to parse is reported without stopping the test; names keep the order
    // sent.
    korva::protobuf::Monitor::Superglobals superglobals;
    EXPECT_TRUE(superglobals.ParseFromString(message.payload));
    std::vector<std::string> names;
    for (const auto& variable : superglobals.variables())
        names.push_back(variable.name());
    return names;
}

TEST(RuntimeSettings, IniSetChangesTheRequestThatCallsItOnly) {
    // One custom-event rule, so monitor_custom_event returns true and sends the superglobals
    // chosen by the setting in effect; the query a=1 gives _GET something to hold.
    monitor::MonitorSetup setup(monitor::json::array({monitor::rule("custom", 1, "Custom Event")}));
    const CgiRequest request("", "GET", "a=1");

    const auto changed = setup.run(R"(<?php
var_dump(ini_set('quorix.daemon_uri', 'tcp://127.0.0.1:2'), ini_set('quorix.monitor.report_super_globals', 'g'));
var_dump(ini_get('quorix.monitor.report_super_globals'), monitor_custom_event('t', 'x'));
)",
                                   request);
    // ini_set on the daemon endpoint returns false, while report_super_globals returns its old
    // value "SRC" and ini_get then reads "g" in the same request.
    EXPECT_EQ(monitor::body_of(changed), "bool(false)\nstring(3) \"SRC\"\nstring(1) \"g\"\nbool(true)\n")
        << "a system setting stays; a setting of any scope changes";

    const auto next = setup.run(R"(<?php
var_dump(ini_get('quorix.monitor.report_super_globals'), monitor_custom_event('t', 'x'));
)",
                                request);
    // The second request on the same setup reads "SRC" again.
    EXPECT_EQ(monitor::body_of(next), "string(3) \"SRC\"\nbool(true)\n");

    const auto sent = setup.daemon.of_type(MessageType::MON_SERVER_VARS);
    // One MON_SERVER_VARS message per request: the first, under "g", names _GET only; the second,
    // under "SRC", names _SERVER and _REQUEST.
    ASSERT_EQ(sent.size(), 2u) << setup.config.log();
    EXPECT_EQ(superglobal_names(sent[0]), std::vector<std::string>{"_GET"});
    EXPECT_EQ(superglobal_names(sent[1]), (std::vector<std::string>{"_SERVER", "_REQUEST"}))
        << "the next request of the same worker has the configured letters again";
}

}  // namespace
