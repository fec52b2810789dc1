/*
 * Shared helpers for the job service tests. ManualClock is a Devd::Jobs::Clock whose time changes
 * only when a test sets or advances it, guarded by a mutex so threads under test can read it. The
 * ZVal builders, attributes and job assemble AttrList maps of job attributes; TempDir and readFile
 * handle scratch files, and PhpServer runs PHP's built-in web server on loopback for tests that
 * need an HTTP endpoint.
 */
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "devd/devd_jobs_clock.h"
#include "jq.pb.h"
#include "korvaphp.pb.h"

// What the job service's tests share: a clock they move by hand, attribute builders and
// a local HTTP server.
namespace devd_jobs_test {

class ManualClock final : public Devd::Jobs::Clock {
  public:
    explicit ManualClock(KTime start) : now_(start) {}
    // Locked so a reader in another thread never sees a time half written by set().
    KTime now() const override {
        std::lock_guard<std::mutex> guard(mutex_);
        return now_;
    }
    void set(KTime time) {
        std::lock_guard<std::mutex> guard(mutex_);
        now_ = time;
    }
    // Moves by whole seconds, leaving the nanoseconds as they were; a negative count moves it
    // back.
    void advance(std::int64_t seconds) { set(now() + KTime(seconds, 0)); }

  private:
    mutable std::mutex mutex_;
    KTime now_;
};

using ZVal = korva::protobuf::KorvaPHP::ZVal;
using AttrList = korva::protobuf::JQ::AttrList;

inline ZVal integer(std::int64_t value) {
    ZVal zval;
    zval.set_type(ZVal::TYPE_LONG);
    zval.set_long_value(value);
    return zval;
}
inline ZVal text(const std::string& value) {
    ZVal zval;
    zval.set_type(ZVal::TYPE_STRING);
    zval.set_string_value(value);
    return zval;
}
inline ZVal flag(bool value) {
    ZVal zval;
    zval.set_type(ZVal::TYPE_BOOL);
    zval.set_bool_value(value);
    return zval;
}
inline ZVal json(const std::string& value) {
    ZVal zval;
    zval.set_type(ZVal::TYPE_JSON);
    zval.set_json_value(value);
    return zval;
}
// Seconds and nanoseconds are copied separately into the timestamp.
inline ZVal time(KTime value) {
    ZVal zval;
    zval.set_type(ZVal::TYPE_TIMESTAMP);
    zval.mutable_timestamp_value()->set_seconds(value.sec);
    zval.mutable_timestamp_value()->set_nanos(value.nsec);
    return zval;
}

using Attributes = std::initializer_list<std::pair<const int, ZVal>>;

// A later pair with the same number overwrites an earlier one.
inline AttrList attributes(Attributes values) {
    AttrList list;
    for (const auto& [number, value] : values)
        (*list.mutable_attributes())[number] = value;
    return list;
}

// A job of `type` (0 HTTP, 1 command line) for `target` in queue `queueId`, plus `more`.
inline AttrList job(int type, const std::string& target, std::int64_t queueId = 0, Attributes more = {}) {
    // The three fields set below override any of the same numbers given in more.
    AttrList list = attributes(more);
    (*list.mutable_attributes())[AttrList::JOB_TYPE] = integer(type);
    (*list.mutable_attributes())[AttrList::JOB_QUEUE_ID] = integer(queueId);
    (*list.mutable_attributes())[AttrList::JOB_TARGET] = text(target);
    return list;
}

inline std::string readFile(const std::string& path) {
    // A missing or unreadable file gives an empty string.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A directory of its own for a test, removed with it.
class TempDir {
  public:
    TempDir() {
        std::string pattern = "/tmp/devd-jobs-XXXXXX";
        // mkdtemp replaces the XXXXXX in place; on failure the path stays empty and the destructor
        // removes nothing.
        path_ = mkdtemp(pattern.data()) ? pattern : "";
    }
    ~TempDir() {
        // The path is single-quoted for the shell; the mkdtemp pattern puts no quote in it.
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// `php -S` on a free port of 127.0.0.1 with a router script, stopped when destroyed.
class PhpServer {
  public:
    PhpServer(const std::string& directory, const std::string& router) {
        // The port is chosen and released before php starts, so php binds it itself.
        port_ = freePort();
        const std::string address = "127.0.0.1:" + std::to_string(port_);
        const char* argv[] = {"php", "-S", address.c_str(), "-t", directory.c_str(), router.c_str(), nullptr};
        // Several workers: a slow answer must not hold up the others.
        setenv("PHP_CLI_SERVER_WORKERS", "4", 1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // php's output and errors go to /dev/null so they do not mix with the test output.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // posix_spawnp searches PATH for php; a failed spawn leaves pid_ at -1, so ready() stays
        // false and the destructor does nothing.
        if (posix_spawnp(&pid_, "php", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        unsetenv("PHP_CLI_SERVER_WORKERS");
        if (pid_ > 0) ready_ = waitUntilListening();
    }
    ~PhpServer() {
        // SIGTERM and then waitpid, so the server has exited and been reaped before the test goes
        // on.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname reads back
    // before the socket is closed.
    static int freePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        ::close(fd);
        return ntohs(address.sin_port);
    }
    bool waitUntilListening() const {
        // Up to 200 connection attempts 50 ms apart, about ten seconds, before reporting the
        // server as not ready.
        for (int attempt = 0; attempt < 200; ++attempt) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(port_));
            const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            if (connected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    pid_t pid_ = -1;
    int port_ = 0;
    bool ready_ = false;
};

}  // namespace devd_jobs_test
