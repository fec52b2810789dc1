/*
 * Checks the KUtils host helpers against the matching system calls: the hostname, a thread id that
 * stays the same within one thread but differs in another while the process id is shared, and
 * strerror text with and without a context prefix.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/kutils.h"

namespace {

TEST(HostUtilsTest, HostnameMatchesTheSystem) {
    char name[256] = {};
    // Passing one byte less than the zeroed buffer keeps a terminating zero even if the name is
    // cut short.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    const auto host = KUtils::getHostname();
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(*host, name);
}

TEST(HostUtilsTest, ThreadIdsDifferBetweenThreadsProcessIdDoesNot) {
    const pid_t mainTid = KUtils::get_tid();
    EXPECT_EQ(KUtils::get_pid(), getpid());
    EXPECT_EQ(mainTid, KUtils::get_tid());
    pid_t otherTid = 0;
    pid_t otherPid = 0;
    std::thread([&] {
        otherTid = KUtils::get_tid();
        otherPid = KUtils::get_pid();
    }).join();
    EXPECT_NE(otherTid, mainTid);
    EXPECT_EQ(otherPid, getpid());
}

TEST(HostUtilsTest, StrerrorWithAndWithoutContext) {
    EXPECT_EQ(KUtils::strerror(ENOENT), "No such file or directory");
    EXPECT_EQ(KUtils::strerror(EACCES, "open /x"), "open /x: Permission denied");
    EXPECT_FALSE(KUtils::strerror(123456).empty());
}

}  // namespace
