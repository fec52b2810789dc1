#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "devd/devd_jobs_runner.h"
#include "devd/devd_jobs_settings.h"
#include "devd/devd_jobs_store.h"

namespace Devd::Jobs {

// The first minute at or after the minute following `after` at which the cron expression
// fires, in local time; nullopt for an invalid expression or one that never fires.
std::optional<KTime> nextCronTime(const std::string& expression, KTime after);

// The wait before retry number `retry` (1 for the first) of a job.
std::int64_t retryDelaySeconds(const EffectiveOptions& options, int retry);

// Starts due jobs of running queues, the most urgent first, within the limits of jobs
// running at once; records each attempt's end, retries failed jobs after their wait and
// brings recurring jobs round to their next time.
class Scheduler {
  public:
    Scheduler(Store& store, const Settings& settings, const Clock& clock, Runner& http, Runner& command,
              EventSink events);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    void start();
    // Stops the jobs that still run; they end failed.
    void stop();
    // Something may have come due (a new job, a resumed queue).
    void wake();

    // Marks the job removed, stopping it when it runs.
    void removeJob(std::int64_t id);
    // Deletes the queue with its jobs, stopping those that run.
    void removeQueue(std::int64_t queueId);

  private:
    struct Running {
        std::int64_t queueId;
        std::thread thread;
        std::atomic<bool> cancel{false};
        bool removed = false;  // its job or queue was removed meanwhile
        std::optional<Outcome> outcome;
    };

    void run();
    void dispatch();
    void start(JobRow job);
    void reap();
    void finish(std::int64_t id, const Outcome& outcome);
    void fail(JobRow job, JobStatus status, const std::string& why);
    std::size_t runningIn(std::int64_t queueId) const;

    Store& store_;
    const Settings& settings_;
    const Clock& clock_;
    Runner& http_;
    Runner& command_;
    EventSink events_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool woken_ = false;
    std::map<std::int64_t, std::unique_ptr<Running>> running_;
    std::thread thread_;
};

// What a job that was running when the daemon stopped gets in its output.
inline constexpr const char* kInterruptedNote = "the daemon stopped while the job was running";

// The job as its client asked for it; nullopt when the stored attributes cannot be read.
std::optional<JobSpec> specOf(const JobRow& job);

// The protocol's name of a job status ("STATUS_COMPLETED").
std::string statusName(JobStatus status);

}  // namespace Devd::Jobs
