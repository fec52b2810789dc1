// The host's configuration cache in real servers: a configuration that arrives while a
// process exits is kept for the next one, and the files a root parent creates serve its
// unprivileged children.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

#include "daemon_fixture.h"
#include "monitor_support.h"

namespace {

using harness::CgiRequest;
using harness::DaemonFixture;
using harness::FpmPool;
using harness::PhpConfig;
using harness::TempDir;
using harness::monitor::count_logged;
using harness::monitor::daemon_config;
using harness::monitor::json;
using harness::monitor::rule;
using Quorix::MessageType;

namespace fs = std::filesystem;

constexpr const char* kCacheFileName = ".quorix_config_cache";

// The configuration id the cache file holds; 0 when it holds none.
uint32_t cached_id(const fs::path& directory) {
    std::ifstream file(directory / kCacheFileName, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    uint32_t id = 0;
    if (bytes.size() >= 12) std::memcpy(&id, bytes.data() + 8, sizeof id);
    return id;
}

const json kRules = json::array({rule("custom", 1, "Cached")});

TEST(ConfigurationCache, AConfigurationArrivingWhileTheProcessExitsIsKeptForTheNext) {
    DaemonFixture daemon(daemon_config(kRules, 4));
    // The configuration comes back only once php-cgi has finished its request and drains.
    Devd::ReplyFault late;
    late.delay = std::chrono::milliseconds(300);
    daemon.daemon().setFault(MessageType::GET_CONF, late);
    TempDir dir;
    PhpConfig config(dir);
    daemon.connect(config);
    const std::string script = dir.write("index.php", "<?php echo 'done';").string();

    const auto first = harness::run_cgi(config, CgiRequest(script));
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_EQ(daemon.of_type(MessageType::GET_CONF).size(), 1u) << config.log();
    EXPECT_EQ(count_logged(config.log(), 2, "Applied new CONF with ID 4"), 1u) << config.log();
    EXPECT_EQ(cached_id(dir.path() / "cache"), 4u);

    // The next process starts with it and does not ask for it again.
    daemon.daemon().setFault(MessageType::GET_CONF, {});
    const auto second = harness::run_cgi(config, CgiRequest(script));
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(count_logged(config.log(), 2, "Using cached CONF with ID 4"), 1u) << config.log();
    EXPECT_EQ(daemon.of_type(MessageType::GET_CONF).size(), 1u);
}

TEST(ConfigurationCache, ARootMastersFilesServeAPoolOfAnotherUser) {
    if (!FpmPool::available()) GTEST_SKIP() << "php-fpm or cgi-fcgi is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const passwd* user = getpwnam("www-data");
    if (!user) GTEST_SKIP() << "no user www-data";

    DaemonFixture daemon(daemon_config(kRules, 6));
    TempDir dir;
    PhpConfig config(dir);
    daemon.connect(config);
    // The operator gives the cache directory to the pool's user.
    const fs::path cacheDir = dir.path() / "pool-cache";
    fs::create_directory(cacheDir);
    ASSERT_EQ(chown(cacheDir.c_str(), user->pw_uid, user->pw_gid), 0);
    config.set("quorix.cache_dir", cacheDir.string());
    const std::string script = dir.write("index.php", R"(<?php
preg_match('/^Uid:\s+(\d+)/m', file_get_contents('/proc/self/status'), $uid);
echo 'uid=', $uid[1];)")
                                   .string();

    {
        FpmPool pool(config, dir, 1, "www-data");
        const auto answer = pool.request(CgiRequest(script));
        ASSERT_NE(answer.out.find("uid=" + std::to_string(user->pw_uid)), std::string::npos) << answer.out;
        // The worker's login fetches the configuration and its commit writes the cache.
        EXPECT_TRUE(harness::eventually([&] { return cached_id(cacheDir) == 6; })) << config.log();
    }
    const std::string log = config.log();
    EXPECT_EQ(harness::count(log, "Permission denied"), 0u) << log;
    EXPECT_EQ(count_logged(log, 1, "CONF cache disabled"), 0u) << log;
    for (const char* name : {kCacheFileName, ".quorix_config_cache.lock"}) {
        struct stat status {};
        ASSERT_EQ(stat((cacheDir / name).c_str(), &status), 0) << name;
        EXPECT_EQ(status.st_uid, user->pw_uid) << name;
        EXPECT_EQ(status.st_mode & (S_IWGRP | S_IWOTH), 0u) << name << " is writable by others";
    }
}

}  // namespace
