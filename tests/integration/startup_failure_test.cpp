// A host without a name: the extension's start-up fails and says why, and PHP goes on
// serving scripts without it, in every SAPI.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "daemon_fixture.h"
#include "extension_log.h"
#include "php_facts.h"
#include "php_harness.h"
#include "sapi_runner.h"

namespace {

using harness::PhpConfig;
using harness::Sapi;
using harness::TempDir;

// Gives this thread, and every process it starts, a host namespace of its own with an
// empty host name, until the object goes.
class EmptyHostName {
  public:
    EmptyHostName() : original_(open("/proc/thread-self/ns/uts", O_RDONLY | O_CLOEXEC)) {
        if (original_ < 0) {
            error_ = std::string("open /proc/thread-self/ns/uts: ") + std::strerror(errno);
        } else if (unshare(CLONE_NEWUTS) != 0) {
            error_ = std::string("unshare(CLONE_NEWUTS): ") + std::strerror(errno);
        } else if (sethostname("", 0) != 0) {
            error_ = std::string("sethostname: ") + std::strerror(errno);
        }
    }
    ~EmptyHostName() {
        if (original_ < 0) return;
        if (setns(original_, CLONE_NEWUTS) != 0) std::abort();  // later tests would run without a host name
        close(original_);
    }
    EmptyHostName(const EmptyHostName&) = delete;
    EmptyHostName& operator=(const EmptyHostName&) = delete;

    // Empty when the host name is empty.
    const std::string& error() const { return error_; }

  private:
    int original_;
    std::string error_;
};

const std::string kScript = std::string("<?php\n") + harness::kPrintModuleInfo + R"PHP(
quorix_info_lines();
echo 'host => [', gethostname(), "]\n";
echo 'END => ', strtoupper('reached'), "\n";
)PHP";

class NoHostName : public harness::PerSapi {};

TEST_P(NoHostName, StartUpFailsCleanlyAndPhpRunsWithoutTheExtension) {
    const Sapi sapi = GetParam();
    harness::DaemonFixture daemon;
    TempDir dir;
    PhpConfig config(dir);
    daemon.connect(config);
    const EmptyHostName noName;
    if (!noName.error().empty())
        GTEST_SKIP() << "this sandbox cannot empty the host name: " << noName.error();

    const auto result = harness::run_script(sapi, config, dir, kScript);
    EXPECT_EQ(result.signal, 0);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const auto facts = harness::fact_lines(result.out);
    ASSERT_EQ(facts.count("END"), 1u) << result.out << result.err;
    EXPECT_EQ(facts.at("END"), "REACHED");
    EXPECT_EQ(facts.at("host"), "[]");
    for (const char* row : {"Quorix", "Scry", "Monitoring", "Code Tracing", "Job Queue"}) {
        ASSERT_TRUE(facts.count(row)) << row << " missing in\n" << result.out;
        EXPECT_EQ(facts.at(row), "Disabled") << row;
    }

    size_t reasons = 0;
    for (const auto& line : harness::log_lines(config.log())) {
        reasons += line.level == 0 && line.message == "Failed to get host name";
        EXPECT_NE(line.message, "ACTIVATE") << "no request hook runs";
        EXPECT_EQ(line.message.rfind("Quorix for PHP", 0), std::string::npos) << "start-up did not finish";
    }
    EXPECT_GE(reasons, 1u) << config.log();
    EXPECT_TRUE(daemon.received().empty()) << "nothing reaches the daemon";
}

INSTANTIATE_TEST_SUITE_P(Sapis, NoHostName,
                         testing::Values(Sapi::Cli, Sapi::Cgi, Sapi::BuiltinServer, Sapi::Fpm),
                         harness::SapiTestName());

}  // namespace
