#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

// Runs a function in a forked child and talks to it over two pipes, one byte a message.
// The child's exit status is the function's result. A child that dies closes its pipe, so
// the parent's receive() returns 0 instead of blocking.
//
//     ChildProcess child([](ChildProcess::Channel& parent) {
//         ... take a lock ...
//         parent.send('L');
//         parent.receive();  // wait for the go
//         return 0;
//     });
//     ASSERT_EQ(child.receive(), 'L');
class ChildProcess {
  public:
    struct Channel {
        int in;
        int out;
        void send(char byte) const {
            while (write(out, &byte, 1) < 0 && errno == EINTR) {
            }
        }
        char receive() const {
            char byte = 0;
            ssize_t result;
            while ((result = read(in, &byte, 1)) < 0 && errno == EINTR) {
            }
            return result == 1 ? byte : 0;
        }
    };

    explicit ChildProcess(const std::function<int(Channel&)>& body) {
        int toChild[2];
        int toParent[2];
        if (pipe(toChild) != 0 || pipe(toParent) != 0) std::abort();
        pid_ = fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            close(toChild[1]);
            close(toParent[0]);
            Channel parent{toChild[0], toParent[1]};
            _exit(body(parent));
        }
        close(toChild[0]);
        close(toParent[1]);
        channel_ = Channel{toParent[0], toChild[1]};
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        close(channel_.in);
        close(channel_.out);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void send(char byte) const { channel_.send(byte); }
    char receive() const { return channel_.receive(); }
    void kill() const { ::kill(pid_, SIGKILL); }

    // Waits for the child's end: its exit code, or 128 + signal number.
    int wait() {
        if (pid_ <= 0) return status_;
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = 0;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

  private:
    pid_t pid_ = 0;
    int status_ = -1;
    Channel channel_{-1, -1};
};
