#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "devd/devd_jobs_model.h"

namespace Devd::Jobs {

// How one attempt at a job ended.
struct Outcome {
    JobStatus status =
        JobStatus::FailedWorkerError;  // Completed, Timeout, FailedNoWorker or FailedWorkerError
    std::string output;                // what the job produced, cut at the output limit
    std::string summary;               // for the log: "exit status 0", "HTTP 200" ...
};

// Runs one attempt at a job to its end. `cancel` set from another thread stops it early
// (the outcome is then of no interest).
class Runner {
  public:
    virtual ~Runner() = default;
    virtual Outcome run(const JobSpec& job, const EffectiveOptions& options,
                        const std::atomic<bool>& cancel) = 0;
};

// Appends to `output` without letting it grow beyond `limit` bytes.
inline void appendCapped(std::string& output, const char* data, std::size_t size, std::size_t limit) {
    if (output.size() < limit) output.append(data, std::min(size, limit - output.size()));
}

}  // namespace Devd::Jobs
