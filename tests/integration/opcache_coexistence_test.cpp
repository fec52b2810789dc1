// The extension under the op code cache: requests still reach the daemon, the frames stay
// balanced, function rules fire for cached scripts, and a change of the monitoring rules
// resets the cache so that the new rules see the functions compiled before the change.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devd/devd_config.h"
#include "engine_probe.h"
#include "monitor_support.h"

namespace {

using harness::CgiRequest;
using harness::PhpConfig;
using harness::ProbeLog;
using harness::monitor::body_of;
using harness::monitor::json;
using harness::monitor::MonitorSetup;
using harness::monitor::rule;
using Quorix::MessageType;

namespace fs = std::filesystem;

// FileCacheOnly also points opcache.file_cache at a directory under the test's temp dir and sets
// opcache.file_cache_only.
enum class Opcache { Off, SharedMemory, FileCacheOnly };

struct OpcacheCase {
    const char* name;
    harness::monitor::Sapi sapi;
    Opcache opcache;
};

// googletest calls this to print a parameter in failure messages, so a case appears as its name.
void PrintTo(const OpcacheCase& c, std::ostream* out) {
    *out << c.name;
}

const OpcacheCase kFpmSharedMemory{"fpm_shared_memory", harness::monitor::Sapi::Fpm, Opcache::SharedMemory};
const OpcacheCase kFpmFileCacheOnly{"fpm_file_cache_only", harness::monitor::Sapi::Fpm,
                                    Opcache::FileCacheOnly};
const OpcacheCase kFpmWithoutOpcache{"fpm_without_opcache", harness::monitor::Sapi::Fpm, Opcache::Off};
const OpcacheCase kCgiSharedMemory{"cgi_shared_memory", harness::monitor::Sapi::Cgi, Opcache::SharedMemory};
const OpcacheCase kCgiFileCacheOnly{"cgi_file_cache_only", harness::monitor::Sapi::Cgi,
                                    Opcache::FileCacheOnly};

// One function-error rule, id 1, with the default notice condition and a regex_match on the given
// name, such as "first_job".
json failing(const std::string& function) {
    return json::array({rule("function-error", 1, "Fails", nullptr, {{"regex_match", function}})});
}

// The cache's optimiser would inline a function that only returns a constant.
constexpr const char* kScript = R"(<?php
function first_job() { return getmypid() < 0; }
function second_job() { return getmypid() < 0; }
first_job();
second_job();
echo 'cached => ', function_exists('opcache_is_script_cached') && opcache_is_script_cached(__FILE__) ? 'yes' : 'no', "\n";
echo "END\n";
)";

// Counted in the extension's log by the rule-change test: each reset the new rules ask for, and
// each reset that fails.
constexpr const char* kResetting = "Resetting PHP user functions filter";
constexpr const char* kResetFailed = "Failed to reset opcache";

class OpcacheCoexistence : public testing::TestWithParam<OpcacheCase> {
  protected:
    // Only first_job is watched at first. probe_ reads setup_.config, so setup_ must stay declared
    // before probe_. All settings change here, before the first run starts the fpm pool.
    OpcacheCoexistence() : setup_(failing("first_job"), GetParam().sapi), probe_(setup_.config) {
        PhpConfig& config = setup_.config;
        if (GetParam().opcache == Opcache::Off) return;
        config.with_opcache();
        if (GetParam().opcache == Opcache::FileCacheOnly) {
            // The directory is created before opcache is told to use it.
            fs::create_directories(fileCache());
            config.set("opcache.file_cache", fileCache().string()).set("opcache.file_cache_only", "1");
        }
    }

    // Missing tools skip the case rather than fail it; the opcache check runs the CLI with the
    // same configuration, so it sees the extensions that configuration loads.
    void SetUp() override {
        if (GetParam().sapi == harness::monitor::Sapi::Fpm && !harness::FpmPool::available()) {
            GTEST_SKIP() << "php-fpm or cgi-fcgi is not installed";
        }
        if (GetParam().opcache != Opcache::Off &&
            harness::run_cli_code(setup_.config, "echo function_exists('opcache_get_status') ? 'yes' : 'no';")
                    .out != "yes") {
            GTEST_SKIP() << "opcache is not available";
        }
    }

    fs::path fileCache() const { return setup_.dir.path() / "opcache"; }

    // The names of the functions of the failure events so far.
    std::vector<std::string> failed_functions() const {
        std::vector<std::string> names;
        // Events of every request so far, in arrival order, so three runs give three "first_job"
        // entries.
        for (const auto& event : setup_.events(MessageType::MON_FUNCTION_ERROR))
            names.push_back(event.function().name());
        return names;
    }

    bool cached_in_file_cache() const {
        // Searched recursively, as the entry need not sit at the top level. Only the FileCacheOnly
        // case calls this, where the constructor created the directory; iterating a missing
        // directory throws.
        for (const auto& entry : fs::recursive_directory_iterator(fileCache())) {
            if (entry.path().filename() == "index.php.bin") return true;
        }
        return false;
    }

    MonitorSetup setup_;
    ProbeLog probe_;
};

TEST_P(OpcacheCoexistence, RequestsAreObservedAndFunctionRulesFire) {
    // Several runs, so later requests can use a script compiled by an earlier one.
    constexpr int kRequests = 3;
    std::string last;
    for (int i = 0; i < kRequests; ++i) {
        last = body_of(setup_.run(kScript));
        ASSERT_NE(last.find("END"), std::string::npos) << last;
    }
    EXPECT_EQ(failed_functions(), std::vector<std::string>(kRequests, "first_job")) << setup_.config.log();

    // The probe must record exactly one request per run, each with balanced frames.
    const auto requests = probe_.requests();
    ASSERT_EQ(requests.size(), static_cast<size_t>(kRequests)) << probe_.text();
    for (const auto& events : requests)
        EXPECT_TRUE(harness::balanced(events)) << probe_.text();
    // The evidence of caching differs by mode: the script reports itself cached in shared memory,
    // the file-only mode leaves index.php.bin on disk, and without a cache the script reports no.
    switch (GetParam().opcache) {
        case Opcache::SharedMemory:
            EXPECT_NE(last.find("cached => yes"), std::string::npos) << last;
            break;
        case Opcache::FileCacheOnly:
            EXPECT_TRUE(cached_in_file_cache());
            break;
        case Opcache::Off:
            EXPECT_NE(last.find("cached => no"), std::string::npos) << last;
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, OpcacheCoexistence,
                         testing::Values(kFpmSharedMemory, kFpmFileCacheOnly, kFpmWithoutOpcache,
                                         kCgiSharedMemory, kCgiFileCacheOnly),
                         [](const auto& info) { return std::string(info.param.name); });

// A file cache cannot be reset: it keeps the marks of the rules it was written with.
class OpcacheRuleChange : public OpcacheCoexistence {};

TEST_P(OpcacheRuleChange, ChangedRulesSeeFunctionsCompiledBefore) {
    ASSERT_NE(body_of(setup_.run(kScript)).find("END"), std::string::npos);
    // Under the first rules, one run yields one failure, for first_job.
    ASSERT_EQ(failed_functions(), std::vector<std::string>{"first_job"});

    // The new rules watch second_job and carry configuration id 2, distinct from the cached id 1.
    setup_.daemon.daemon().setConfig(
        Devd::configFromJson(harness::monitor::daemon_config(failing("second_job"), 2)));
    // The change reaches a process within a few requests (broadcast, or the next login).
    for (int i = 0; i < 20 && failed_functions().back() != "second_job"; ++i)
        setup_.run(kScript);
    // back() cannot meet an empty list here, because the first run left one event; the loop above
    // allows at most 20 more runs.
    ASSERT_EQ(failed_functions().back(), "second_job") << setup_.config.log();

    for (const auto& events : probe_.requests())
        EXPECT_TRUE(harness::balanced(events)) << probe_.text();

    // A php-cgi process starts with the rules of its time and never sees them change.
    if (GetParam().sapi != harness::monitor::Sapi::Fpm) return;
    const std::string log = setup_.config.log();
    const size_t resets = harness::count(log, kResetting);
    EXPECT_GE(resets, 1u) << "the new rules asked for a reset";
    // Without opcache every reset fails, so 2 resets expect 2 failures; with a cache none may
    // fail.
    EXPECT_EQ(harness::count(log, kResetFailed), GetParam().opcache == Opcache::Off ? resets : 0u)
        << "a reset fails only without a cache";
}

// The file-cache-only modes are left out, and the cgi case returns before the log checks.
INSTANTIATE_TEST_SUITE_P(Modes, OpcacheRuleChange,
                         testing::Values(kFpmSharedMemory, kFpmWithoutOpcache, kCgiSharedMemory),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
