/*
 * Runs a command-line job as a child process and turns how it ended into an Outcome. run checks
 * the command against the policy, resolves the user, and prepares argv and a fresh environment
 * before forking. The child, in startJob, takes its own process group, limits and identity and
 * execs, sending any earlier failure up a close-on-exec status pipe. The parent reads that pipe to
 * tell a failed start from a running job, then polls the output pipe in slices of at most
 * kCancelCheck until the child exits, is cancelled or passes its deadline, when the whole group is
 * killed.
 */
#include "devd/devd_jobs_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cerrno>
#include <chrono>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "support/kutils.h"

namespace Devd::Jobs {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a waiting runner looks at its cancel flag.
constexpr auto kCancelCheck = std::chrono::milliseconds(100);

// Both ends of a pipe, closed when they go out of scope.
class Pipe {
  public:
    // O_CLOEXEC is what lets the status pipe work: a successful execve closes the child's write
    // end, so the parent reads end of file instead of a report. If pipe2 fails, both descriptors
    // are -1 and valid() is false.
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
    // Resetting to -1 makes a second close, such as the destructor after closeWrite, do nothing.
    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fds_[2];
};

// A clean environment: the job PATH and the home of the user the job runs as, with the
// job's variables put over them. Nothing of the daemon's own environment reaches the job.
std::vector<std::string> environmentFor(const JobSpec& job, const std::string& home) {
    // Only PATH and HOME start the set; a job variable of the same name replaces them, so
    // ("PATH","/opt/bin") gives PATH=/opt/bin. The map sorts entries by name.
    std::map<std::string, std::string> merged = {{"PATH", kJobPath}, {"HOME", home}};
    for (const auto& [name, value] : job.variables)
        merged[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : merged)
        entries.push_back(name + '=' + value);
    return entries;
}

// The pointers aim into `texts`, which must stay alive and unresized while they are used; the
// final nullptr ends the array as execve requires.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Who a job runs as.
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home = "/";
    bool change = false;  // the daemon is root and switches to it before exec
};

// The policy's user, or the daemon's own; nullopt with `error` when it cannot be used.
std::optional<Identity> identityFor(const CommandPolicy& policy, std::string& error) {
    // With no user named, the daemon's effective user is looked up instead.
    const bool named = !policy.user.empty();
    std::array<char, 16384> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (named) {
        // Return codes are ignored; a failed lookup leaves found null, which the code below
        // handles.
        getpwnam_r(policy.user.c_str(), &entry, buffer.data(), buffer.size(), &found);
    } else {
        getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    }
    // Only a missing named user is an error; if the daemon's own lookup fails, its effective uid
    // and gid are used, with home "/".
    if (!found && named) {
        error = fmt::format("The user '{}' that command-line jobs run as does not exist", policy.user);
        return std::nullopt;
    }
    Identity identity;
    identity.uid = found ? found->pw_uid : ::geteuid();
    identity.gid = found ? found->pw_gid : ::getegid();
    if (found && found->pw_dir && *found->pw_dir) identity.home = found->pw_dir;
    // A switch is needed only when the named user differs from the daemon's, so naming the
    // daemon's own user works without root.
    identity.change = named && identity.uid != ::geteuid();
    if (identity.change && ::geteuid() != 0) {
        error = fmt::format("The daemon is not root: it cannot run jobs as '{}'", policy.user);
        return std::nullopt;
    }
    return identity;
}

// What went wrong in the child before its program started, sent up the status pipe.
enum class ChildStage : int { Fork = 1, Limits = 2, Identity = 3, Exec = 4 };
struct ChildFailure {
    ChildStage stage;
    int error;
};

// What the child reported before its program started; nothing once exec closed the pipe.
std::optional<ChildFailure> childFailure(const Pipe& status) {
    // The child sends the whole struct in one write; any short read, including end of file after a
    // successful exec, means no failure.
    ChildFailure failure{};
    ssize_t got;
    do {
        got = ::read(status.readEnd(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof failure)) return std::nullopt;
    return failure;
}

std::string describeFailure(const ChildFailure& failure, const std::string& program,
                            const std::string& user) {
    // Exec falls through to the message that names the program.
    switch (failure.stage) {
        case ChildStage::Fork:
            return KUtils::strerror(failure.error, "cannot start a process");
        case ChildStage::Limits:
            return KUtils::strerror(failure.error, "cannot set the job's resource limits");
        case ChildStage::Identity:
            return KUtils::strerror(failure.error, fmt::format("cannot run as '{}'", user));
        case ChildStage::Exec:
            break;
    }
    return KUtils::strerror(failure.error, fmt::format("cannot run '{}'", program));
}

[[noreturn]] void reportAndExit(int statusFd, ChildStage stage) {
    // errno is captured before write can change it; _exit avoids running atexit handlers or
    // flushing stdio buffers copied from the parent.
    const ChildFailure failure{stage, errno};
    [[maybe_unused]] const ssize_t written = ::write(statusFd, &failure, sizeof failure);
    ::_exit(127);
}

void limit(int resource, rlim_t value, int statusFd) {
    // A limit of 0 leaves the inherited one in place; soft and hard limits are set equal so the
    // job cannot raise its own soft limit.
    if (value == 0) return;
    const rlimit bounds{value, value};
    if (::setrlimit(resource, &bounds) != 0) reportAndExit(statusFd, ChildStage::Limits);
}

// The child's side of the fork: only async-signal-safe calls, on what the parent prepared.
[[noreturn]] void startJob(const char* executable, char* const* argv, char* const* envp, int outputFd,
                           int statusFd, const ResourceLimits& limits, const Identity& identity) {
    ::setpgid(0, 0);
    // The setpgid above puts the child in its own group so kill(-pid) reaches everything it
    // starts; the inherited signal mask is cleared so the program starts with nothing blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Standard input becomes /dev/null, so a program that reads it gets end of file; standard
    // output and error share the one output pipe.
    const int input = ::open("/dev/null", O_RDONLY);
    if (input >= 0) ::dup2(input, STDIN_FILENO);
    ::dup2(outputFd, STDOUT_FILENO);
    ::dup2(outputFd, STDERR_FILENO);
    limit(RLIMIT_CPU, limits.cpuSeconds, statusFd);
    limit(RLIMIT_AS, limits.memoryBytes, statusFd);
    limit(RLIMIT_NOFILE, limits.openFiles, statusFd);
    limit(RLIMIT_NPROC, limits.processes, statusFd);
    // setgroups and setgid must come before setuid, since a process that has dropped root can no
    // longer change its groups.
    if (identity.change &&
        (::setgroups(1, &identity.gid) != 0 || ::setgid(identity.gid) != 0 || ::setuid(identity.uid) != 0))
        reportAndExit(statusFd, ChildStage::Identity);
    ::execve(executable, argv, envp);
    reportAndExit(statusFd, ChildStage::Exec);
}

// A status that is neither an exit nor a signal gives plain "ended".
std::string describeExit(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
    return "ended";
}

}  // namespace

// Every failure before the program starts is FailedNoWorker; once it runs, the job ends Completed,
// FailedWorkerError or Timeout.
Outcome CommandRunner::run(const JobSpec& job, const EffectiveOptions& options,
                           const std::atomic<bool>& cancel) {
    Outcome outcome;
    Pipe output;
    if (!output.valid()) {
        outcome.status = JobStatus::FailedNoWorker;
        outcome.summary = KUtils::strerror(errno, "pipe");
        return outcome;
    }

    const CommandCheck check = checkCommand(job, policy_);
    std::string problem = check.refusal;
    // identityFor runs only when the policy check passed; either way a problem leaves identity
    // empty, with the reason in `problem`.
    const auto identity = problem.empty() ? identityFor(policy_, problem) : std::nullopt;
    if (!identity) {
        outcome.status = JobStatus::FailedNoWorker;
        outcome.summary = problem;
        outcome.output = problem;
        return outcome;
    }
    // Copies, since pointersTo needs mutable strings; everything is allocated before fork, as the
    // child may only make async-signal-safe calls.
    std::vector<std::string> arguments = job.arguments;
    std::vector<std::string> environment = environmentFor(job, identity->home);
    const auto argv = pointersTo(arguments);
    const auto envp = pointersTo(environment);
    Pipe started;
    // If the status pipe could not be made, pid is -1 and errno from pipe2 is reported as a Fork
    // failure.
    const pid_t pid = started.valid() ? ::fork() : -1;
    if (pid == 0) {
        startJob(check.executable.c_str(), argv.data(), envp.data(), output.writeEnd(), started.writeEnd(),
                 policy_.limits, *identity);
    }
    // The parent must close its write ends, or the status read would block after a successful exec
    // and the output pipe would never reach end of file.
    output.closeWrite();
    started.closeWrite();
    const auto failure =
        pid < 0 ? std::optional<ChildFailure>({ChildStage::Fork, errno}) : childFailure(started);
    if (failure) {
        // Reaps a child that reported a failure so it does not stay a zombie.
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        outcome.status = JobStatus::FailedNoWorker;
        outcome.summary = describeFailure(*failure, arguments.front(), policy_.user);
        outcome.output = outcome.summary;
        return outcome;
    }

    // Measured on the steady clock, not the job Clock, so the time-out is real elapsed time.
    const auto deadline = SteadyClock::now() + std::chrono::seconds(options.timeoutSeconds);
    bool timedOut = false;
    bool open = true;
    int status = 0;
    bool exited = false;
    while (!exited) {
        // Cancel and deadline both kill the whole group; timedOut is set only when no cancel was
        // seen, so a cancelled job falls to the exit-status branch and reports being killed by a
        // signal.
        if (cancel.load() || SteadyClock::now() >= deadline) {
            timedOut = !cancel.load();
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        // With 250 ms left the wait is 100 ms, with 30 ms left it is 30 ms, and at or past the
        // deadline it is clamped to 1 ms, never zero or negative.
        const int wait = static_cast<int>(
            std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(kCancelCheck)).count());
        if (open) {
            pollfd readable{output.readEnd(), POLLIN, 0};
            if (::poll(&readable, 1, wait) > 0) {
                char buffer[4096];
                const ssize_t got = ::read(output.readEnd(), buffer, sizeof buffer);
                // The pipe is read on every readable poll, whatever appendCapped keeps, so the job
                // does not stall writing into a full pipe.
                if (got > 0)
                    appendCapped(outcome.output, buffer, static_cast<std::size_t>(got), outputLimit_);
                else if (got == 0 || errno != EINTR)
                    open = false;
            }
        } else {
            ::usleep(static_cast<useconds_t>(wait) * 1000);
        }
        // WNOHANG checks without blocking; the loop ends only when this reaps the child or the
        // kill path breaks out.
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
        // Only a normal exit with status 0 completes the job.
        outcome.status = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? JobStatus::Completed
                                                                       : JobStatus::FailedWorkerError;
        outcome.summary = describeExit(status);
    }
    return outcome;
}

}  // namespace Devd::Jobs
