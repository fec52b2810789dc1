#include "devd/devd_jobs_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "support/kutils.h"

extern char** environ;

namespace Devd::Jobs {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a waiting runner looks at its cancel flag.
constexpr auto kCancelCheck = std::chrono::milliseconds(100);

// Both ends of a pipe, closed when they go out of scope.
class Pipe {
  public:
    Pipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool valid() const { return fds_[0] >= 0; }
    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }
    void closeRead() { closeFd(fds_[0]); }
    void closeWrite() { closeFd(fds_[1]); }

  private:
    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fds_[2];
};

// The daemon's environment with the job's variables put over it.
std::vector<std::string> environmentFor(const JobSpec& job) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : job.variables)
        merged[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : merged)
        entries.push_back(name + '=' + value);
    return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::string describeExit(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
    return "ended";
}

}  // namespace

Outcome CommandRunner::run(const JobSpec& job, const EffectiveOptions& options,
                           const std::atomic<bool>& cancel) {
    Outcome outcome;
    Pipe output;
    if (!output.valid()) {
        outcome.status = JobStatus::FailedNoWorker;
        outcome.summary = KUtils::strerror(errno, "pipe");
        return outcome;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output.writeEnd(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output.writeEnd(), STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so that a time-out takes whatever the job started as well.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);

    std::vector<std::string> arguments = job.arguments;
    std::vector<std::string> environment = environmentFor(job);
    const auto argv = pointersTo(arguments);
    const auto envp = pointersTo(environment);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    output.closeWrite();
    if (spawned != 0) {
        outcome.status = JobStatus::FailedNoWorker;
        outcome.summary = KUtils::strerror(spawned, fmt::format("cannot run '{}'", arguments.front()));
        outcome.output = outcome.summary;
        return outcome;
    }

    const auto deadline = SteadyClock::now() + std::chrono::seconds(options.timeoutSeconds);
    bool timedOut = false;
    bool open = true;
    int status = 0;
    bool exited = false;
    while (!exited) {
        if (cancel.load() || SteadyClock::now() >= deadline) {
            timedOut = !cancel.load();
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        const int wait = static_cast<int>(
            std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(kCancelCheck)).count());
        if (open) {
            pollfd readable{output.readEnd(), POLLIN, 0};
            if (::poll(&readable, 1, wait) > 0) {
                char buffer[4096];
                const ssize_t got = ::read(output.readEnd(), buffer, sizeof buffer);
                if (got > 0)
                    appendCapped(outcome.output, buffer, static_cast<std::size_t>(got), outputLimit_);
                else if (got == 0 || errno != EINTR)
                    open = false;
            }
        } else {
            ::usleep(static_cast<useconds_t>(wait) * 1000);
        }
        exited = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    // Whatever the job wrote just before it ended.
    if (exited && open) {
        ::fcntl(output.readEnd(), F_SETFL, O_NONBLOCK);
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(output.readEnd(), buffer, sizeof buffer)) > 0)
            appendCapped(outcome.output, buffer, static_cast<std::size_t>(got), outputLimit_);
    }

    if (timedOut) {
        outcome.status = JobStatus::Timeout;
        outcome.summary = fmt::format("killed after its time-out of {} s", options.timeoutSeconds);
    } else {
        outcome.status = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? JobStatus::Completed
                                                                       : JobStatus::FailedWorkerError;
        outcome.summary = describeExit(status);
    }
    return outcome;
}

}  // namespace Devd::Jobs
