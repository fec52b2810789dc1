#pragma once

#include "devd/devd_jobs_runner.h"

namespace Devd::Jobs {

// Runs command-line jobs as child processes (no shell: the command line is split as the
// client splits it), with the job's variables added to the daemon's environment.
// Standard output and standard error together are the output; exit status 0 completes
// the job. A job that outlives its time-out is killed with its whole process group.
class CommandRunner final : public Runner {
  public:
    explicit CommandRunner(std::size_t outputLimit) : outputLimit_(outputLimit) {}

    Outcome run(const JobSpec& job, const EffectiveOptions& options,
                const std::atomic<bool>& cancel) override;

  private:
    std::size_t outputLimit_;
};

}  // namespace Devd::Jobs
