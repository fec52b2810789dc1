// Who may talk to the daemon on its ipc:// endpoint: the socket file's mode and group decide,
// so a local user outside the group cannot connect while a member can. Real local accounts,
// made for the test, run PHP's Job Queue client against the daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grp.h>

#include <string>

#include "daemon_fixture.h"
#include "test_paths.h"

namespace {

using harness::PhpConfig;
using harness::TempDir;

// A group with one member and a user outside it, removed with the object.
class LocalAccounts {
  public:
    // The pid suffix gives tests in different processes different account names.
    LocalAccounts() {
        const std::string suffix = std::to_string(::getpid());
        group_ = "qxgrp" + suffix;
        member_ = "qxmem" + suffix;
        outsider_ = "qxout" + suffix;
        // This is true only when all three commands exit 0. Because of &&, the first failure stops
        // the later commands from running.
        made_ =
            harness::run({"/usr/sbin/groupadd", group_}).exitCode == 0 &&
            harness::run({"/usr/sbin/useradd", "--no-create-home", "--groups", group_, member_}).exitCode ==
                0 &&
            harness::run({"/usr/sbin/useradd", "--no-create-home", outsider_}).exitCode == 0;
    }
    // All three removals run whatever made_ says, and their results are ignored, so accounts that
    // were only partly made are also removed.
    ~LocalAccounts() {
        harness::run({"/usr/sbin/userdel", member_});
        harness::run({"/usr/sbin/userdel", outsider_});
        harness::run({"/usr/sbin/groupdel", group_});
    }
    // A copy would remove the same accounts a second time when it is destroyed.
    LocalAccounts(const LocalAccounts&) = delete;
    LocalAccounts& operator=(const LocalAccounts&) = delete;

    bool made() const { return made_; }
    const std::string& group() const { return group_; }
    const std::string& member() const { return member_; }
    const std::string& outsider() const { return outsider_; }

  private:
    std::string group_;
    std::string member_;
    std::string outsider_;
    bool made_ = false;
};

// The client prints "connected" on success or the exception's class and message on failure. Either
// way it ends normally, which is why the outsider is expected to exit 0.
constexpr const char* kClient = R"PHP(
try {
    (new Quorix\JobQueue\JobQueue())->getDefaultQueue();
    echo "connected\n";
} catch (Exception $error) {
    echo get_class($error), ': ', $error->getMessage(), "\n";
})PHP";

// The Job Queue client as `user`, with that user's groups.
harness::ProcessResult run_client_as(const std::string& user, const PhpConfig& config) {
    // setpriv takes the user's uid and gid, and --init-groups loads that user's supplementary
    // groups. Membership in the socket group is therefore all that separates the member from the
    // outsider.
    return harness::run({"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups",
                         test_paths::kPhpCli, "-c", config.ini_file().string(), "-r", kClient});
}

TEST(DaemonEndpointAccess, OnlyMembersOfTheSocketGroupConnect) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make local accounts";
    const LocalAccounts accounts;
    ASSERT_TRUE(accounts.made()) << "groupadd or useradd failed";

    TempDir dir;
    const std::string socketPath = (dir.path() / "run" / "daemon.sock").string();
    Devd::Options options;
    options.endpoint = "ipc://" + socketPath;
    options.publish = false;
    options.access.socketGroup = accounts.group();
    Devd::Daemon daemon(options);
    ASSERT_TRUE(daemon.start()) << daemon.error();

    struct stat status {};
    ASSERT_EQ(stat(socketPath.c_str(), &status), 0);
    // Masking with 07777 drops the file-type bits. 0660 gives read and write to owner and group
    // only, so others get nothing.
    EXPECT_EQ(status.st_mode & 07777, 0660u);
    EXPECT_EQ(status.st_gid, getgrnam(accounts.group().c_str())->gr_gid);

    PhpConfig config(dir);
    config.set("quorix.daemon_uri", options.endpoint);
    // This bounds how long the outsider's refused client waits before its exception.
    config.set("quorix.jobqueue.daemon_connection_timeout", "2");
    const auto member = run_client_as(accounts.member(), config);
    EXPECT_NE(member.out.find("connected\n"), std::string::npos) << member.out << member.err;
    const auto outsider = run_client_as(accounts.outsider(), config);
    // A refusal shows up as a Job Queue exception in the output, not as a failing exit code.
    EXPECT_EQ(outsider.exitCode, 0) << outsider.err;
    EXPECT_NE(outsider.out.find("Quorix\\JobQueue\\Exception\\"), std::string::npos)
        << outsider.out << outsider.err;
    EXPECT_EQ(outsider.out.find("connected"), std::string::npos) << outsider.out;
    daemon.stop();
}

TEST(DaemonEndpointAccess, TcpBeyondLoopbackNeedsToBeAllowed) {
    Devd::Options options;
    // "*" lets ZeroMQ pick any free port. Binding to every interface makes start() fail unless
    // access.beyondLoopback is set.
    options.endpoint = "tcp://0.0.0.0:*";
    options.publish = false;
    Devd::Daemon refused(options);
    EXPECT_FALSE(refused.start());
    EXPECT_NE(refused.error().find("not a loopback address"), std::string::npos) << refused.error();

    // Only this flag differs from the refused daemon's options, so it alone decides.
    options.access.beyondLoopback = true;
    Devd::Daemon allowed(options);
    EXPECT_TRUE(allowed.start()) << allowed.error();
    allowed.stop();
}

}  // namespace
