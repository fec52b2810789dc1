#pragma once

#include "devd/devd_jobs_policy.h"
#include "devd/devd_jobs_runner.h"

namespace Devd::Jobs {

// Runs command-line jobs as child processes (no shell: the command line is split as the
// client splits it), under the policy: only allowed programs, with a clean environment
// (the job PATH, HOME and the job's variables), its resource limits and, when the daemon is
// root and the policy names a user, as that user.
// Standard output and standard error together are the output; exit status 0 completes
// the job. A job that outlives its time-out is killed with its whole process group.
class CommandRunner final : public Runner {
  public:
    CommandRunner(std::size_t outputLimit, CommandPolicy policy)
        : outputLimit_(outputLimit), policy_(std::move(policy)) {}

    Outcome run(const JobSpec& job, const EffectiveOptions& options,
                const std::atomic<bool>& cancel) override;

  private:
    std::size_t outputLimit_;
    CommandPolicy policy_;
};

}  // namespace Devd::Jobs
