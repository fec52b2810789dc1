// Every request of a supported SAPI reaches the daemon as RINIT ... RSHUTDOWN
// under the daemon's own request id, and scripts behave as without the extension.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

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

namespace {

// Runs `requests` requests of index.php through one SAPI and returns the bodies.
using SapiRunner = std::function<std::vector<std::string>(const PhpConfig&, const TempDir&, int requests)>;

struct SapiCase {
    const char* name;
    SapiRunner run;
    bool (*available)();
};

bool always() { return true; }

const SapiCase kSapis[] = {
    {"cgi-fcgi",
     [](const PhpConfig& config, const TempDir& dir, int requests) {
         std::vector<std::string> bodies;
         for (int i = 0; i < requests; ++i) {
             bodies.push_back(harness::run_cgi(config, CgiRequest((dir.path() / "index.php").string())).out);
         }
         return bodies;
     },
     always},
    {"cli-server",
     [](const PhpConfig& config, const TempDir& dir, int requests) {
         harness::BuiltinServer server(config, dir.path());
         std::vector<std::string> bodies;
         for (int i = 0; i < requests; ++i) bodies.push_back(server.get("/index.php").body);
         return bodies;
     },
     always},
    {"fpm-fcgi",
     [](const PhpConfig& config, const TempDir& dir, int requests) {
         harness::FpmPool pool(config, dir, 2);
         std::vector<std::string> bodies;
         for (int i = 0; i < requests; ++i) bodies.push_back(pool.request(CgiRequest((dir.path() / "index.php").string())).out);
         return bodies;
     },
     harness::FpmPool::available},
    {"apache2handler",
     [](const PhpConfig& config, const TempDir& dir, int requests) {
         harness::ApacheServer server(config, dir.path(), dir);
         std::vector<std::string> bodies;
         for (int i = 0; i < requests; ++i) bodies.push_back(server.get("/index.php").body);
         return bodies;
     },
     harness::ApacheServer::available},
};

class EverySapi : public ::testing::TestWithParam<SapiCase> {};

TEST_P(EverySapi, EachRequestGetsItsOwnDaemonIdAndEndsWithRshutdown) {
    if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " is not installed";
    DaemonFixture daemon;
    TempDir dir;
    PhpConfig config(dir);
    daemon.connect(config);
    dir.write("index.php", kScript);

    constexpr int kRequests = 4;
    for (const auto& body : GetParam().run(config, dir, kRequests)) EXPECT_NE(body.find("42 OK"), std::string::npos) << body;

    ASSERT_TRUE(daemon.wait_for(MessageType::RSHUTDOWN, kRequests)) << config.log();
    std::set<uint32_t> ids;
    for (const auto& message : daemon.of_type(MessageType::RINIT)) ids.insert(message.requestId.value_or(0));
    EXPECT_EQ(ids.size(), static_cast<size_t>(kRequests));
    for (const uint32_t id : ids) {
        EXPECT_EQ(daemon.types_of_request(id), (std::vector<std::string>{"RINIT", "RSHUTDOWN"})) << "request " << id;
    }
}

INSTANTIATE_TEST_SUITE_P(Sapis, EverySapi, ::testing::ValuesIn(kSapis),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
