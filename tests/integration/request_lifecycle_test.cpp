// Every request of a supported SAPI reaches the daemon as RINIT ... RSHUTDOWN
// under the daemon's own request id, and scripts behave as without the extension.

#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "php_harness.h"

namespace {

using harness::CgiRequest;
using harness::DaemonFixture;
using harness::PhpConfig;
using harness::TempDir;
using Quorix::MessageType;

constexpr const char* kScript = R"(<?php
function twice($x) { return $x * 2; }
header("X-Test: yes");
echo twice(21), " ", strtoupper("ok"), "\n";
)";

TEST(RequestLifecycle, CgiRequestIsAnnouncedAndClosedUnderTheDaemonsId) {
    DaemonFixture daemon;
    TempDir dir;
    PhpConfig config(dir);
    daemon.connect(config);
    const auto script = dir.write("index.php", kScript).string();

    const auto result = harness::run_cgi(config, CgiRequest(script));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("42 OK"), std::string::npos) << result.out;

    ASSERT_TRUE(daemon.wait_for(MessageType::RSHUTDOWN)) << config.log();
    const auto rinit = daemon.of_type(MessageType::RINIT);
    ASSERT_EQ(rinit.size(), 1u);
    ASSERT_TRUE(rinit[0].requestId.has_value());
    EXPECT_EQ(*rinit[0].requestId & 0x80000000u, 0u) << "forwarded under the daemon's id";
    EXPECT_EQ(daemon.types_of_request(*rinit[0].requestId), (std::vector<std::string>{"RINIT", "RSHUTDOWN"}));
}

TEST(RequestLifecycle, OutputIsTheSameWithAndWithoutTheExtension) {
    DaemonFixture daemon;
    TempDir dir;
    PhpConfig with(dir);
    daemon.connect(with);
    TempDir plainDir;
    PhpConfig without(plainDir);
    without.without_extension();
    const auto script = dir.write("index.php", kScript).string();

    const auto loaded = harness::run_cgi(with, CgiRequest(script));
    const auto plain = harness::run_cgi(without, CgiRequest(script));
    EXPECT_EQ(loaded.out, plain.out);
    EXPECT_EQ(loaded.exitCode, plain.exitCode);
}

}  // namespace
