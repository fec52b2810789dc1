// Where the extension's log goes: the log file chosen for the SAPI, the verbosity
// that filters its lines, PHP's own error log for warnings and errors, and nowhere
// at all when no sink is configured.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <compare>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "extension_log.h"
#include "monitor_support.h"
#include "php_harness.h"
#include "sapi_runner.h"

namespace {

using harness::PhpConfig;
using harness::Sapi;
using harness::TempDir;
namespace fs = std::filesystem;

// The output says "RAN" only if PHP executed the script, since the source itself holds the
// lowercase 'ran'.
constexpr const char* kScript = "<?php echo strtoupper('ran'), \"\\n\";";

// A file that was never created reads as an empty string, which the selection test treats as "not
// written".
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// ---- which file ---------------------------------------------------------------------

struct LogFileCase {
    const char* name;
    Sapi sapi;
    bool logFile;         // "quorix.log_file" names main.log
    bool cliLogFile;      // "quorix.log_file_cli" names cli.log
    const char* written;  // the file that gets the log, nullptr for none
};

// gtest prints this for the parameter in failure messages, showing only the case name.
void PrintTo(const LogFileCase& c, std::ostream* out) {
    *out << c.name;
}

// The CLI takes cli.log if set, otherwise main.log. Every other SAPI uses main.log only, so CGI
// with only the CLI file set writes nowhere.
const LogFileCase kLogFileCases[] = {
    {"cli_with_both_files", Sapi::Cli, true, true, "cli.log"},
    {"cli_without_its_own_file", Sapi::Cli, true, false, "main.log"},
    {"cli_with_only_its_own_file", Sapi::Cli, false, true, "cli.log"},
    {"cgi_with_both_files", Sapi::Cgi, true, true, "main.log"},
    {"cgi_with_only_the_cli_file", Sapi::Cgi, false, true, nullptr},
    {"builtin_server_with_both_files", Sapi::BuiltinServer, true, true, "main.log"},
    {"fpm_with_both_files", Sapi::Fpm, true, true, "main.log"},
};

class LogFileSelection : public testing::TestWithParam<LogFileCase> {};

TEST_P(LogFileSelection, OnlyTheFileOfTheSapiGetsTheLog) {
    const LogFileCase& c = GetParam();
    // The case is skipped, not failed, when that SAPI's binary is missing.
    if (!harness::sapi_available(c.sapi)) GTEST_SKIP() << harness::sapi_name(c.sapi) << " is not installed";
    TempDir dir;
    PhpConfig config(dir);
    const fs::path mainLog = dir.path() / "main.log";
    const fs::path cliLog = dir.path() / "cli.log";
    // An empty value leaves the setting without a file.
    config.set("quorix.log_file", c.logFile ? mainLog.string() : "");
    config.set("quorix.log_file_cli", c.cliLogFile ? cliLog.string() : "");

    const auto result = harness::run_script(c.sapi, config, dir, kScript);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("RAN"), std::string::npos) << result.out;

    // The file named in c.written must hold start-up lines; the other file must be empty.
    for (const fs::path& file : {mainLog, cliLog}) {
        const std::string log = read_file(file);
        if (c.written && file.filename() == c.written) {
            // "MINIT" and "Checking SAPI <name>" show that the log came from this SAPI's own
            // process.
            EXPECT_NE(log.find("MINIT"), std::string::npos) << file << " has no log:\n" << log;
            EXPECT_NE(log.find("Checking SAPI " + std::string(harness::sapi_name(c.sapi))), std::string::npos)
                << log;
        } else {
            EXPECT_EQ(log, "") << file << " was written";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sapis, LogFileSelection, testing::ValuesIn(kLogFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- no sink --------------------------------------------------------------------------

// Runs the test inside `dir`, so that a log written relative to the working directory lands there.
class WorkingDirectory {
  public:
    // Changes the process's working directory for the object's lifetime and restores the previous
    // one in the destructor.
    explicit WorkingDirectory(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
    ~WorkingDirectory() { fs::current_path(previous_); }

  private:
    fs::path previous_;
};

// Regular files only, as paths relative to dir, so "cache" itself never appears but "cache/..."
// entries do.
std::set<std::string> files_under(const fs::path& dir) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), dir).string());
    }
    return files;
}

class NoSink : public harness::PerSapi {};

TEST_P(NoSink, NothingIsWrittenAnywhere) {
    const Sapi sapi = GetParam();
    harness::DaemonFixture daemon;
    TempDir dir;
    PhpConfig config(dir);
    daemon.connect(config);
    // All three extension sinks are off. PHP's own error_log is placed inside dir, so a line
    // written there would show up as a file or in the content checks below.
    config.set("quorix.log_file", "").set("quorix.log_file_cli", "").set("quorix.use_php_error_log", "0");
    config.set("error_log", (dir.path() / "php-error.log").string());
    // Taken before the run, so files the setup already created are not counted against the run.
    const auto before = files_under(dir.path());

    harness::ProcessResult result;
    {
        // Scoped so the working directory is restored right after the run, before the assertions.
        WorkingDirectory inside(dir.path());
        result = harness::run_script(sapi, config, dir, kScript, "script.php", [&] {
            if (sapi != Sapi::Cli) {
                // Only RSHUTDOWN proves the extension ran inside the server; without it, empty
                // logs would prove nothing. The CLI run is not waited on.
                EXPECT_TRUE(daemon.wait_for(Quorix::MessageType::RSHUTDOWN)) << "the extension ran";
            }
        });
    }
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("RAN"), std::string::npos) << result.out;

    // What the run itself leaves: the script, the settings, the servers' own files and the
    // configuration cache.
    const std::set<std::string> expected = {"script.php",
                                            "php.ini",
                                            "php-fpm.conf",
                                            "fpm.log",
                                            "fpm.out",
                                            "fpm.pid",
                                            "builtin-server.out",
                                            "cache/.quorix_config_cache",
                                            "cache/.quorix_config_cache.lock"};
    // A file is unexpected if it was neither there before the run nor in the expected list.
    std::vector<std::string> unexpected;
    for (const auto& file : files_under(dir.path())) {
        if (!before.count(file) && !expected.count(file)) unexpected.push_back(file);
    }
    EXPECT_EQ(unexpected, std::vector<std::string>{});
    EXPECT_EQ(config.log(), "");
    // Start-up markers of the extension's log are searched for in the process output and in every
    // file, except the two inputs the test wrote itself.
    for (const char* logged : {"MINIT", "Checking SAPI", "Quorix v2.4.0"}) {
        EXPECT_EQ((result.out + result.err).find(logged), std::string::npos) << result.out << result.err;
        for (const auto& file : files_under(dir.path())) {
            if (file == "php.ini" || file == "script.php") continue;
            EXPECT_EQ(read_file(dir.path() / file).find(logged), std::string::npos)
                << logged << " in " << file;
        }
    }
}

// Unlike LogFileSelection, this suite covers all four SAPIs through PerSapi.
INSTANTIATE_TEST_SUITE_P(Sapis, NoSink, testing::Values(Sapi::Cli, Sapi::Cgi, Sapi::BuiltinServer, Sapi::Fpm),
                         harness::SapiTestName());

// ---- verbosity ------------------------------------------------------------------------

struct VerbosityCase {
    const char* name;
    const char* value;  // "quorix.log_verbosity_level"
    int level;          // the level the engine's parsing settles on, as far as levels go
};

void PrintTo(const VerbosityCase& c, std::ostream* out) {
    *out << c.name;
}

// Non-numeric "abc" acts as 0 and "0x4" as 4. "1K" and "4G" reach the top level 5. "-1" keeps only
// the notices.
const VerbosityCase kVerbosityCases[] = {
    {"errors_only", "0", 0},
    {"not_a_number", "abc", 0},
    {"information", "2", 2},
    {"debug", "3", 3},
    {"hexadecimal", "0x4", 4},
    {"traces", "5", 5},
    {"quantity_far_above_every_level", "1K", 5},
    {"quantity_beyond_32_bits", "4G", 5},
    {"only_notices", "-1", -1},
};

class LogVerbosity : public testing::TestWithParam<VerbosityCase> {};

TEST_P(LogVerbosity, LinesAboveTheLevelAreLeftOut) {
    const VerbosityCase& c = GetParam();
    harness::DaemonFixture daemon;
    TempDir dir;
    PhpConfig config(dir);
    daemon.connect(config);
    config.set("quorix.log_verbosity_level", c.value);

    const auto result = harness::run_script(Sapi::Cgi, config, dir, kScript);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(daemon.wait_for(Quorix::MessageType::RSHUTDOWN));

    std::set<int> levels;
    // Collects the level of every line the run wrote.
    for (const auto& line : harness::log_lines(config.log()))
        levels.insert(line.level);
    ASSERT_FALSE(levels.empty()) << config.log();
    EXPECT_TRUE(levels.count(-1)) << "start-up notices are always written";
    // For values below 2 the test expects -1 as the highest level: at 0, max(0,-1)=0 is below 2,
    // so only notices appear. From 2 on, the highest level written equals the setting, e.g. "0x4"
    // gives 4.
    EXPECT_EQ(*levels.rbegin(), std::max(c.level, -1) < 2 ? -1 : c.level) << config.log();
}

INSTANTIATE_TEST_SUITE_P(Levels, LogVerbosity, testing::ValuesIn(kVerbosityCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- PHP's error log ------------------------------------------------------------------

// One line of PHP's error log written through the extension's sink.
struct PhpLogged {
    std::string kind;  // "warning" or "error"
    std::string message;
    // The defaulted comparison gives std::set its order and lets two sets be compared with ==.
    auto operator<=>(const PhpLogged&) const = default;
};

// Lets gtest print PhpLogged values and sets of them in failure messages.
std::ostream& operator<<(std::ostream& out, const PhpLogged& logged) {
    return out << logged.kind << ": " << logged.message;
}

// regex_search matches anywhere in a line, so whatever precedes "Quorix" is ignored. "... Quorix
// warning: X" gives {"warning", "X"}. Duplicate lines collapse into one set entry.
std::set<PhpLogged> quorix_lines_of_php_log(const std::string& log) {
    static const std::regex kLine(R"(Quorix (warning|error): (.*)$)");
    std::set<PhpLogged> found;
    std::istringstream in(log);
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (std::regex_search(text, match, kLine)) found.insert({match[1], match[2]});
    }
    return found;
}

// The warnings and errors that the PHP thread of a process wrote to the log file.
std::set<PhpLogged> php_thread_warnings(const std::string& log) {
    std::set<PhpLogged> found;
    for (const auto& line : harness::log_lines(log)) {
        // Keeps levels 0 and 1 only. pid == tid selects the process's main thread, so lines from
        // other threads are skipped.
        if (line.level < 0 || line.level > 1 || line.pid != line.tid) continue;
        found.insert({line.level == 0 ? "error" : "warning", line.message});
    }
    return found;
}

struct PhpLogCase {
    const char* name;
    Sapi sapi;
    // nullopt writes no cache at all. An empty KVariant writes one whose rules the extension
    // reports as missing or invalid.
    std::optional<KVariant> rules;  // "monitor"/"rules" in the configuration cache
    const char* script;
    bool logFile;                       // a log file besides PHP's error log
    std::vector<std::string> expected;  // "<kind>: <message>" lines of PHP's error log
};

void PrintTo(const PhpLogCase& c, std::ostream* out) {
    *out << c.name;
}

// A single custom rule named "Custom Event", so a lookup of "No such rule" finds nothing.
const std::string kCustomRule =
    R"([{"rule_id": 1, "rule_type": "custom", "rule_name": "Custom Event",
         "conditions": [{"condition_id": 1, "severity": "notice"}]}])";
// The handler throws on any PHP error. The test asserts "handler ran" never appears, so the
// extension's warning must not reach the user's handler, and the script must still print RAN.
constexpr const char* kUnknownRuleScript = R"(<?php
set_error_handler(function ($type, $message) { throw new Exception("the script's handler ran: $message"); });
var_dump(monitor_custom_event_ex("type", "text", "No such rule"));
echo strtoupper("ran"), "\n";
)";

// error_at_activation nests 100000 arrays, a document the extension reports as invalid rules JSON.
// cli_notices_stay_out writes no cache and expects nothing in PHP's log.
const PhpLogCase kPhpLogCases[] = {
    {"warning_at_activation",
     Sapi::Cgi,
     KVariant(),
     kScript,
     true,
     {"warning: The monitor.rules conf value is missing or invalid"}},
    {"warning_in_a_forked_php_fpm_worker",
     Sapi::Fpm,
     KVariant(),
     kScript,
     true,
     {"warning: The monitor.rules conf value is missing or invalid"}},
    {"error_at_activation",
     Sapi::Cgi,
     KVariant::createJson(std::string(100000, '[') + std::string(100000, ']')),
     kScript,
     true,
     {"error: Invalid monitoring rules JSON document"}},
    {"warning_inside_the_script_with_a_throwing_error_handler",
     Sapi::Cgi,
     KVariant::createJson(kCustomRule),
     kUnknownRuleScript,
     true,
     {"warning: No Monitoring Custom Event with the name \"No such rule\""}},
    {"without_a_log_file",
     Sapi::Cgi,
     KVariant(),
     kScript,
     false,
     {"warning: The monitor.rules conf value is missing or invalid"}},
    {"cli_notices_stay_out", Sapi::Cli, std::nullopt, kScript, true, {}},
};

class PhpErrorLogSink : public testing::TestWithParam<PhpLogCase> {};

TEST_P(PhpErrorLogSink, ReceivesTheWarningsAndErrorsOfThePhpThreadOnly) {
    const PhpLogCase& c = GetParam();
    TempDir dir;
    PhpConfig config(dir);
    const fs::path phpLog = dir.path() / "php-error.log";
    // display_errors is on, so anything the extension pushed through PHP's display would appear in
    // the output, which the checks below reject.
    config.set("quorix.use_php_error_log", "1")
        .set("error_log", phpLog.string())
        .set("log_errors", "1")
        .set("display_errors", "1");
    if (!c.logFile) config.set("quorix.log_file", "").set("quorix.log_file_cli", "");
    // Writes the case's rules into the configuration cache under id 1.
    if (c.rules) harness::monitor::write_cache(config, 1, *c.rules);

    const auto result = harness::run_script(c.sapi, config, dir, c.script);
    // Zero means the process was not killed by a signal.
    EXPECT_EQ(result.signal, 0);
    EXPECT_NE(result.out.find("RAN"), std::string::npos) << "the script ran to its end:\n" << result.out;
    EXPECT_EQ(result.out.find("handler ran"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Quorix"), std::string::npos) << "nothing of the extension is displayed:\n"
                                                            << result.out;

    const std::string text = read_file(phpLog);
    const auto logged = quorix_lines_of_php_log(text);
    // Builds "kind: message" strings in the same form as the expected lines.
    std::set<std::string> kinds;
    for (const auto& line : logged)
        kinds.insert(line.kind + ": " + line.message);
    for (const auto& line : c.expected)
        EXPECT_TRUE(kinds.count(line)) << line << " not in PHP's log:\n" << text;
    // An empty expectation means PHP's log must hold no line of the extension at all.
    if (c.expected.empty()) {
        EXPECT_EQ(logged.size(), 0u) << text;
    }
    // Each "Quorix" in PHP's log must belong to a parsed warning or error line, so no notice or
    // other line leaked there.
    EXPECT_EQ(harness::count(text, "Quorix"), logged.size())
        << "every line of the extension is a warning or error:\n"
        << text;
    if (c.logFile) {
        const std::string log = config.log();
        // PHP's log holds exactly the main-thread warnings and errors of the extension's own file,
        // no more and no fewer.
        EXPECT_EQ(logged, php_thread_warnings(log)) << "PHP's log:\n" << text << "\nQuorix log:\n" << log;
        EXPECT_NE(log.find("NOTICE"), std::string::npos) << "level -1 lines exist, but only in the file";
    }
}

// Each case's name becomes the test's name.
INSTANTIATE_TEST_SUITE_P(Cases, PhpErrorLogSink, testing::ValuesIn(kPhpLogCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
