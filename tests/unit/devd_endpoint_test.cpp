// Where the development daemon listens: ipc:// socket files with the configured mode and
// group, and tcp:// only on loopback unless allowed beyond it.
#include "devd/devd_endpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

struct EndpointCase {
    const char* endpoint;
    bool allowed;
};

class DevdEndpointAllowed : public testing::TestWithParam<EndpointCase> {};

TEST_P(DevdEndpointAllowed, LoopbackOnlyUnlessToldOtherwise) {
    std::string error;
    EXPECT_EQ(Devd::endpointAllowed(GetParam().endpoint, {}, error), GetParam().allowed)
        << GetParam().endpoint;
    if (!GetParam().allowed) {
        // A refusal must name the option that lifts it.
        EXPECT_NE(error.find("--listen-beyond-loopback"), std::string::npos) << error;
    }
    // The same error string is reused; once listening beyond loopback is allowed only the result
    // is checked.
    EXPECT_TRUE(Devd::endpointAllowed(GetParam().endpoint, {.beyondLoopback = true}, error));
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, DevdEndpointAllowed,
    testing::Values(EndpointCase{"tcp://127.0.0.1:10090", true}, EndpointCase{"tcp://127.9.0.1:*", true},
                    EndpointCase{"tcp://[::1]:1", true}, EndpointCase{"tcp://localhost:1", true},
                    EndpointCase{"ipc:///run/quorix/daemon.sock", true},
                    EndpointCase{"tcp://0.0.0.0:10090", false}, EndpointCase{"tcp://*:10090", false},
                    EndpointCase{"tcp://[::]:1", false}, EndpointCase{"tcp://10.0.0.1:1", false},
                    EndpointCase{"tcp://eth0:1", false},
                    EndpointCase{"tcp://127.0.0.1.example.com:1", false}));

class DevdIpcEndpoint : public testing::Test {
  protected:
    // The directory name carries the process id and is cleared first, so a leftover with the same
    // name cannot change the result; members are built in declaration order, so context_ exists
    // before socket_ is made on it.
    DevdIpcEndpoint()
        : dir_(fs::temp_directory_path() / ("devd-endpoint-" + std::to_string(::getpid()))),
          socket_(context_, ZMQ_ROUTER) {
        fs::remove_all(dir_);
        // Linger 0 keeps closing the socket from waiting on unsent messages.
        socket_.setLinger(0);
    }
    ~DevdIpcEndpoint() override {
        // The socket is closed before its directory and socket file are removed.
        socket_.close();
        fs::remove_all(dir_);
    }

    fs::path dir_;
    ZMQ::Context context_;
    ZMQ::Socket socket_;
};

TEST_F(DevdIpcEndpoint, SocketFileTakesTheModeAndGroup) {
    const fs::path path = dir_ / "daemon.sock";
    const gid_t group = ::getgid();
    std::string error;
    ASSERT_TRUE(Devd::bindEndpoint(socket_, "ipc://" + path.string(),
                                   {.socketMode = 0640, .socketGroup = std::to_string(group)}, error))
        << error;
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // 07777 keeps only the permission, setuid, setgid and sticky bits, dropping the file-type bits
    // checked above.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_gid, group);
    // dir_ was removed in the constructor, so bindEndpoint had to create it.
    EXPECT_EQ(::stat(dir_.c_str(), &status), 0) << "the missing directory is made";
}

TEST_F(DevdIpcEndpoint, RefusesWhatCannotBeGuarded) {
    std::string error;
    EXPECT_FALSE(Devd::bindEndpoint(socket_, "ipc://@quorix-abstract", {}, error));
    EXPECT_NE(error.find("file of its own"), std::string::npos) << error;
    EXPECT_FALSE(Devd::bindEndpoint(socket_, "ipc://" + (dir_ / "d.sock").string(),
                                    {.socketGroup = "no-such-group-quorix"}, error));
    EXPECT_NE(error.find("no-such-group-quorix"), std::string::npos) << error;
    // bindEndpoint applies the loopback rule too, refusing the wildcard address under default
    // options.
    EXPECT_FALSE(Devd::bindEndpoint(socket_, "tcp://0.0.0.0:*", {}, error));
}

TEST(DevdSocketMode, ParsesOctalPermissionBits) {
    mode_t mode = 0;
    EXPECT_TRUE(Devd::parseSocketMode("0660", mode));
    EXPECT_EQ(mode, 0660u);
    // The leading 0 is optional.
    EXPECT_TRUE(Devd::parseSocketMode("600", mode));
    EXPECT_EQ(mode, 0600u);
    // Refused: empty text, the digits 8 and 9, letters, a value above 07777, and trailing
    // whitespace.
    for (const char* bad : {"", "0986", "rw", "17777", "0660 "})
        EXPECT_FALSE(Devd::parseSocketMode(bad, mode)) << bad;
}

}  // namespace
