// Which features run in which SAPI: the phpinfo() rows, the classes that only exist
// where tracing runs, the configuration id of quorixinfo(), and the start-up lines that
// say why a feature is off; the module is listed as PHP module and engine extension.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "php_facts.h"
#include "php_harness.h"
#include "sapi_runner.h"
#include "test_paths.h"

namespace {

using harness::PhpConfig;
using harness::Sapi;
using harness::TempDir;

// Start-up log lines that the profiles require or forbid. Each is matched as a substring anywhere
// in the PHP log.
constexpr const char* kTracingOff = "Quorix tracing disabled for this SAPI";
constexpr const char* kAllTracingOff =
    "Quorix tracing disabled because all the tracing functions are disabled";
constexpr const char* kJobQueueOff = "Quorix Job Queue disabled for this SAPI";

// Prints the module's info rows and then one "label => value" line per fact, which fact_lines
// parses. The functions fact counts how many of the eight names exist, and every profile expects
// 8, so these functions stay defined even where their feature is off.
const std::string kProfileScript = std::string("<?php\n") + harness::kPrintModuleInfo + R"PHP(
quorix_info_lines();
echo 'sapi => ', PHP_SAPI, "\n";
echo 'ScryPlugin => ', class_exists('ScryPlugin', false) ? 'yes' : 'no', "\n";
echo 'QuorixSensitiveValue => ', class_exists('QuorixSensitiveValue', false) ? 'yes' : 'no', "\n";
echo 'config_id => ', array_key_exists('config_id', quorixinfo(QUORIX_INFO_ARRAY | QUORIX_INFO_NO_PING)) ? 'yes' : 'no', "\n";
$functions = ['scry_disable', 'scry_enable', 'monitor_custom_event', 'korva_monitor_custom_event',
              'monitor_custom_event_ex', 'korva_monitor_custom_event_ex', 'korva_codetracing_event', 'quorixinfo'];
echo 'functions => ', count(array_filter($functions, 'function_exists')), "\n";
)PHP";

// The five feature rows of phpinfo(), in their order.
struct Features {
    bool quorix, scry, monitoring, codeTracing, jobQueue;
};

// The settings are written to the ini before the run. Every entry of `logged` must appear in the
// log and no entry of `notLogged` may appear.
struct ProfileCase {
    const char* name;
    Sapi sapi;
    std::map<std::string, std::string> settings;
    Features rows;
    bool scryPlugin;  // class ScryPlugin registered
    bool tracing;     // QuorixSensitiveValue and quorixinfo()'s "config_id"
    std::vector<const char*> logged;
    std::vector<const char*> notLogged;
};

void PrintTo(const ProfileCase& c, std::ostream* out) {
    *out << c.name;
}

// An empty map, so the extension runs with its own defaults.
const std::map<std::string, std::string> kDefaults;
// Turns off all three tracing features. The profiles that use it expect the all-tracing-off line
// rather than the per-SAPI one.
const std::map<std::string, std::string> kNoTracing = {
    {"quorix.scry.enable", "0"}, {"quorix.monitor.enable", "0"}, {"quorix.codetracing.enable", "0"}};
const std::map<std::string, std::string> kNoJobQueue = {{"quorix.jobqueue.enable", "0"}};

// kJobQueueOnly is the outcome for cli with defaults and wherever tracing is switched off: only
// the Job Queue row stays enabled, with the Quorix row off too.
constexpr Features kAllOn{true, true, true, true, true};
constexpr Features kJobQueueOnly{false, false, false, false, true};

// A web SAPI with defaults shows every row enabled and both classes registered, and it must log
// none of the three off-lines.
ProfileCase everything_on(const char* name, Sapi sapi) {
    return {name, sapi, kDefaults, kAllOn, true, true, {}, {kTracingOff, kAllTracingOff, kJobQueueOff}};
}

// cli_without_job_queue turns every row off, Quorix included. cgi_without_scry keeps config_id and
// QuorixSensitiveValue while dropping ScryPlugin, which shows that ScryPlugin follows Scry and the
// other two follow any tracing feature.
const ProfileCase kProfiles[] = {
    {"cli", Sapi::Cli, kDefaults, kJobQueueOnly, false, false, {kTracingOff}, {kJobQueueOff, kAllTracingOff}},
    everything_on("cgi", Sapi::Cgi),
    everything_on("builtin_server", Sapi::BuiltinServer),
    everything_on("fpm", Sapi::Fpm),
    everything_on("apache", Sapi::Apache),
    {"cgi_without_tracing",
     Sapi::Cgi,
     kNoTracing,
     kJobQueueOnly,
     false,
     false,
     {kAllTracingOff},
     {kTracingOff}},
    {"cli_without_tracing",
     Sapi::Cli,
     kNoTracing,
     kJobQueueOnly,
     false,
     false,
     {kAllTracingOff},
     {kTracingOff}},
    {"cgi_without_job_queue",
     Sapi::Cgi,
     kNoJobQueue,
     {true, true, true, true, false},
     true,
     true,
     {kJobQueueOff},
     {}},
    {"cli_without_job_queue",
     Sapi::Cli,
     kNoJobQueue,
     {false, false, false, false, false},
     false,
     false,
     {kJobQueueOff, kTracingOff},
     {}},
    {"cgi_without_scry",
     Sapi::Cgi,
     {{"quorix.scry.enable", "0"}},
     {true, false, true, true, true},
     false,
     true,
     {},
     {}},
    {"cgi_monitoring_only",
     Sapi::Cgi,
     {{"quorix.scry.enable", "0"}, {"quorix.codetracing.enable", "0"}},
     {true, false, true, false, true},
     false,
     true,
     {},
     {kAllTracingOff}},
};

const char* shown(bool on) {
    return on ? "Enabled" : "Disabled";
}
const char* yes(bool on) {
    return on ? "yes" : "no";
}

class SapiProfile : public testing::TestWithParam<ProfileCase> {};

// For one profile, the test runs kProfileScript under its SAPI with its settings, checks every
// reported fact and the version, and then checks the start-up log lines.
TEST_P(SapiProfile, PhpinfoClassesAndLogFollowTheSapiAndTheSwitches) {
    const ProfileCase& c = GetParam();
    if (!harness::sapi_available(c.sapi)) GTEST_SKIP() << harness::sapi_name(c.sapi) << " is not installed";
    TempDir dir;
    PhpConfig config(dir);
    for (const auto& [key, value] : c.settings)
        config.set(key, value);

    // A nonzero exit stops the case, since the facts would be incomplete.
    const auto result = harness::run_script(c.sapi, config, dir, kProfileScript);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const auto facts = harness::fact_lines(result.out);
    // The sapi fact confirms the script really ran under the intended SAPI and not one it fell
    // back to.
    ASSERT_EQ(facts.count("sapi"), 1u) << result.out;
    EXPECT_EQ(facts.at("sapi"), harness::sapi_name(c.sapi));

    // "functions" is 8 in every profile, and the ZeroMQ API row is a fixed value that the switches
    // do not change.
    const std::map<std::string, std::string> expected = {
        {"Quorix", shown(c.rows.quorix)},
        {"Scry", shown(c.rows.scry)},
        {"Monitoring", shown(c.rows.monitoring)},
        {"Code Tracing", shown(c.rows.codeTracing)},
        {"Job Queue", shown(c.rows.jobQueue)},
        {"ZeroMQ API", "20250603"},
        {"ScryPlugin", yes(c.scryPlugin)},
        {"QuorixSensitiveValue", yes(c.tracing)},
        {"config_id", yes(c.tracing)},
        {"functions", "8"},
    };
    for (const auto& [label, value] : expected) {
        const auto found = facts.find(label);
        ASSERT_NE(found, facts.end()) << label << " missing in\n" << result.out;
        EXPECT_EQ(found->second, value) << label;
    }
    ASSERT_EQ(facts.count("Version"), 1u);
    // The version must be 2.4.0 followed by a seven-hex-digit tag in brackets, for example "2.4.0
    // [#1a2b3c4]".
    EXPECT_TRUE(std::regex_match(facts.at("Version"), std::regex(R"(2\.4\.0 \[#[0-9a-f]{7}\])")))
        << facts.at("Version");

    // The log is read after the run, so it holds the start-up lines that run wrote.
    const std::string log = config.log();
    for (const char* line : c.logged)
        EXPECT_NE(log.find(line), std::string::npos) << line << " not logged";
    for (const char* line : c.notLogged)
        EXPECT_EQ(log.find(line), std::string::npos) << line << " logged";
}

INSTANTIATE_TEST_SUITE_P(Sapis, SapiProfile, testing::ValuesIn(kProfiles),
                         [](const auto& info) { return std::string(info.param.name); });

// `php -m` of the command line and of php-cgi lists the module and the engine extension.
TEST(ModuleList, QuorixIsAPhpModuleAndAnEngineExtension) {
    // The ini is left with its defaults, so the module is loaded without any feature settings.
    TempDir dir;
    PhpConfig config(dir);
    for (const char* binary : {test_paths::kPhpCli, test_paths::kPhpCgi}) {
        const auto result = harness::run({binary, "-c", config.ini_file().string(), "-m"});
        ASSERT_EQ(result.exitCode, 0) << binary << result.err;
        // php -m lists PHP modules first and then the [Zend Modules] section, so the text before
        // that header is the PHP module list.
        const auto zendModules = result.out.find("[Zend Modules]");
        ASSERT_NE(zendModules, std::string::npos) << result.out;
        const std::string phpModules = result.out.substr(0, zendModules);
        // The surrounding newlines make the check match a whole line reading Quorix, not a longer
        // module name that contains it.
        EXPECT_NE(phpModules.find("\nQuorix\n"), std::string::npos) << binary << "\n" << result.out;
        // Searching from the header on finds Quorix among the Zend extensions as well.
        EXPECT_NE(result.out.find("\nQuorix\n", zendModules), std::string::npos) << binary << "\n"
                                                                                 << result.out;
    }
}

}  // namespace
