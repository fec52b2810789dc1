#pragma once

#include <sys/resource.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "devd/devd_jobs_model.h"

// What the job service lets a client do. Whoever reaches the daemon can queue jobs, so
// command-line jobs are off unless enabled, and then limited to allowed programs run with
// a clean environment, within resource limits and, when the daemon is root, as an
// unprivileged user. HTTP jobs may be limited to some hosts, and never reach link-local
// or cloud metadata addresses unless allowed.
namespace Devd::Jobs {

struct ResourceLimits {
    rlim_t cpuSeconds = 0;   // 0: no limit
    rlim_t memoryBytes = 0;  // address space; 0: no limit
    rlim_t openFiles = 1024;
    rlim_t processes = 0;  // processes of the job's user; 0: no limit
};

struct CommandPolicy {
    bool enabled = false;
    // Shell patterns (fnmatch, "*" crosses "/") over the program's absolute path.
    std::vector<std::string> allowed{};
    std::string user{};  // run as this user (name), which needs the daemon to be root
    ResourceLimits limits{};
};

struct HttpPolicy {
    std::vector<std::string> allowedHosts{};  // empty: any host
    bool allowLinkLocal = false;              // link-local and cloud metadata addresses
};

struct Policy {
    CommandPolicy command{};
    HttpPolicy http{};
};

// The program a command-line job runs, as an absolute path found on the job PATH, or why
// it may not run (`refusal` not empty).
struct CommandCheck {
    std::string executable;
    std::string refusal;
};
CommandCheck checkCommand(const JobSpec& job, const CommandPolicy& policy);

// Why an HTTP job may not be queued (its host, or an address literal it names); empty when
// it may.
std::string httpRefusal(const JobSpec& job, const HttpPolicy& policy);

// Why a connection to `address` is refused; empty when it is allowed. Checked on every
// address a job's host resolves to, as it connects.
std::string addressRefusal(const sockaddr* address, const HttpPolicy& policy);

// The PATH command-line jobs see and are looked up in.
inline constexpr const char* kJobPath = "/usr/local/bin:/usr/bin:/bin";

}  // namespace Devd::Jobs
