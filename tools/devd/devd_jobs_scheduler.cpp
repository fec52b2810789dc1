/*
 * Runs the scheduling loop on one thread and each job attempt on a thread of its own. run holds
 * mutex_ while it reaps finished attempts and dispatches due jobs. It releases the mutex only
 * while waiting for a tick, a wake, a stop or a finished attempt, and workers take the same mutex
 * to store their Outcome. finish turns an outcome into the stored job's next state (a retry, its
 * next cron time or a final status) and emits an event. removeJob and removeQueue mark running
 * attempts removed, so their outcomes are dropped.
 */
#include "devd/devd_jobs_scheduler.h"

#include <algorithm>
#include <random>

#include "devd/devd_jobs_attributes.h"
#include "devd/devd_log.h"
#include "jq.pb.h"
#include "support/cron_schedule.h"

namespace Devd::Jobs {

namespace {

// How far ahead a cron expression is searched: a few years covers every real calendar.
constexpr std::int64_t kCronHorizonMinutes = 5LL * 366 * 24 * 60;
// How much of a job's output goes into its record line.
constexpr std::size_t kOutputCut = 200;

// A 250-byte output becomes its first 200 bytes plus "...", 203 in all.
std::string outputCut(const std::string& output) {
    return output.size() <= kOutputCut ? output : output.substr(0, kOutputCut) + "...";
}

JobOptions queueDefaults(const std::optional<QueueRow>& queue) {
    korva::protobuf::JQ::AttrList definition;
    // A missing queue, or a definition that does not parse or decode to a QueueSpec, gives empty
    // options, so EffectiveOptions' own defaults apply.
    if (!queue || !definition.ParseFromString(queue->definition)) return {};
    auto decoded = decodeQueue(definition);
    if (auto* spec = std::get_if<QueueSpec>(&decoded)) return spec->defaults;
    return {};
}

}  // namespace

std::optional<JobSpec> specOf(const JobRow& job) {
    korva::protobuf::JQ::AttrList attributes;
    if (!attributes.ParseFromString(job.attributes)) return std::nullopt;
    auto decoded = decodeJob(attributes);
    // decodeJob yields a variant; anything other than a JobSpec counts as unreadable.
    if (auto* spec = std::get_if<JobSpec>(&decoded)) return std::move(*spec);
    return std::nullopt;
}

std::string statusName(JobStatus status) {
    // Relies on JobStatus using the protocol's numbers for its statuses.
    return korva::protobuf::JQ::Job::Status_Name(static_cast<korva::protobuf::JQ::Job::Status>(status));
}

std::optional<KTime> nextCronTime(const std::string& expression, KTime after) {
    const CronSchedule schedule(expression, true);
    if (!schedule.valid()) return std::nullopt;
    // Starts at the whole minute after the one holding `after`: both 120 s and 125 s start the
    // search at 180 s. Each minute is then tested in local time, up to kCronHorizonMinutes of
    // them.
    std::time_t minute = (after.sec / 60 + 1) * 60;
    for (std::int64_t i = 0; i < kCronHorizonMinutes; ++i, minute += 60) {
        std::tm local{};
        if (!localtime_r(&minute, &local)) return std::nullopt;
        if (schedule.matches(local)) return KTime(minute, 0);
    }
    return std::nullopt;
}

// With a wait of 2 s and retry 3: Fixed gives 2, LinearBackoff 6, ExponentialBackoff 2 << 2 = 8,
// and ExponentialJitter a draw from 0 to 8. DecorrelatedJitter draws between 2 and 3 × (2 << 1) =
// 12. The shift is clamped to 0..30, and the result is capped by maxRetryWaitSeconds, or INT32_MAX
// when that is unset.
std::int64_t retryDelaySeconds(const EffectiveOptions& options, int retry) {
    const std::int64_t wait = options.retryWaitSeconds;
    const std::int64_t cap = options.maxRetryWaitSeconds.value_or(INT32_MAX);
    const auto doubled = [&](int times) { return wait << std::clamp(times, 0, 30); };
    thread_local std::mt19937_64 random{std::random_device{}()};
    const auto between = [](std::int64_t low, std::int64_t high) {
        // If high is below low, the range collapses to low, so the distribution always gets a
        // valid range.
        return std::uniform_int_distribution<std::int64_t>(low, std::max(low, high))(random);
    };
    std::int64_t delay = wait;
    switch (options.retryAlgorithm) {
        case RetryAlgorithm::Fixed:
            break;
        case RetryAlgorithm::LinearBackoff:
            delay = wait * retry;
            break;
        case RetryAlgorithm::ExponentialBackoff:
            delay = doubled(retry - 1);
            break;
        case RetryAlgorithm::ExponentialJitter:
            delay = between(0, doubled(retry - 1));
            break;
        case RetryAlgorithm::DecorrelatedJitter:
            delay = between(wait, 3 * doubled(retry - 2));
            break;
    }
    return std::min(delay, cap);
}

Scheduler::Scheduler(Store& store, const Settings& settings, const Clock& clock, Runner& http,
                     Runner& command, EventSink events)
    : store_(store),
      settings_(settings),
      clock_(clock),
      http_(http),
      command_(command),
      events_(std::move(events)) {}

Scheduler::~Scheduler() {
    stop();
}

void Scheduler::start() {
    stopping_ = false;
    thread_ = std::thread(&Scheduler::run, this);
}

void Scheduler::stop() {
    // Nothing to stop when start was never called or stop already ran; this also makes the
    // destructor's call harmless.
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        for (auto& [id, running] : running_)
            running->cancel = true;
    }
    changed_.notify_all();
    // The joins run without mutex_, because each worker takes mutex_ to store its outcome and
    // holding the lock here would block it. Once thread_ has ended, only this thread touches
    // running_.
    thread_.join();
    for (auto& [id, running] : running_) {
        running->thread.join();
        // Removed jobs keep their Removed status; every other job that was cut short is stored as
        // failed with kInterruptedNote.
        if (running->removed) continue;
        if (auto job = store_.job(id)) fail(std::move(*job), JobStatus::FailedWorkerError, kInterruptedNote);
    }
    running_.clear();
}

void Scheduler::wake() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        woken_ = true;
    }
    changed_.notify_all();
}

void Scheduler::removeJob(std::int64_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The attempt is only flagged here; reap joins its thread and drops its outcome, so the
    // Removed status written below is not overwritten.
    if (const auto running = running_.find(id); running != running_.end()) {
        running->second->cancel = true;
        running->second->removed = true;
    }
    auto job = store_.job(id);
    if (!job) return;
    if (job->status != JobStatus::Removed) {
        job->status = JobStatus::Removed;
        job->nextRun.reset();
        job->completed = clock_.now();
        store_.updateJob(*job);
    }
    // JOB_REMOVED is emitted even when the job was already removed.
    events_({{"event", "JOB_REMOVED"}, {"job_id", id}, {"queue", job->queueName}});
}

void Scheduler::removeQueue(std::int64_t queueId) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Running attempts of the queue are flagged before the queue is deleted, so reap never calls
    // finish for jobs whose rows are gone.
    for (auto& [id, running] : running_)
        if (running->queueId == queueId) {
            running->cancel = true;
            running->removed = true;
        }
    store_.deleteQueue(queueId);
}

void Scheduler::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        try {
            reap();
            dispatch();
        } catch (const StoreError& error) {
            say("job scheduler: {}", error.what());
        }
        // Waits at most settings_.tick. It ends early on stop, on wake, or as soon as any worker
        // has stored an outcome, so finished attempts are reaped without waiting for the tick.
        changed_.wait_for(lock, settings_.tick, [this] {
            return stopping_ || woken_ ||
                   std::any_of(running_.begin(), running_.end(),
                               [](const auto& entry) { return entry.second->outcome.has_value(); });
        });
        woken_ = false;
    }
}

std::size_t Scheduler::runningIn(std::int64_t queueId) const {
    return static_cast<std::size_t>(
        std::count_if(running_.begin(), running_.end(),
                      [queueId](const auto& entry) { return entry.second->queueId == queueId; }));
}

void Scheduler::dispatch() {
    // The global limit is checked before querying the store and again after each start.
    if (running_.size() >= settings_.maxRunning) return;
    for (auto& job : store_.dueJobs(clock_.now())) {
        if (running_.size() >= settings_.maxRunning) return;
        // A job already in running_ never gets a second attempt at once, and a queue at
        // maxRunningPerQueue is skipped without blocking other queues.
        if (running_.count(job.id) || runningIn(job.queueId) >= settings_.maxRunningPerQueue) continue;
        start(std::move(job));
    }
}

void Scheduler::start(JobRow job) {
    const auto spec = specOf(job);
    if (!spec) {
        fail(std::move(job), JobStatus::FailedNoWorker, "the stored job cannot be read");
        return;
    }
    const auto options =
        EffectiveOptions::from(spec->options.over(queueDefaults(store_.queueById(job.queueId))));
    // The job is stored as Running with no next run before its thread starts.
    job.status = JobStatus::Running;
    job.nextRun.reset();
    store_.updateJob(job);
    events_({{"event", "JOB_STARTED"},
             {"job_id", job.id},
             {"queue", job.queueName},
             {"attempt", job.retryCount + 1}});

    // Running lives behind a unique_ptr, so the address the worker captures stays valid until reap
    // joins the thread and erases the entry.
    auto running = std::make_unique<Running>();
    running->queueId = job.queueId;
    Running& entry = *running;
    Runner& runner = spec->type == JobType::Http ? http_ : command_;
    // The spec and options are copied into the lambda, so the worker owns them. start runs under
    // mutex_, held by run, so the worker cannot store its outcome until run releases the lock in
    // wait_for.
    entry.thread = std::thread([this, &entry, &runner, spec = *spec, options] {
        Outcome outcome = runner.run(spec, options, entry.cancel);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            entry.outcome = std::move(outcome);
        }
        changed_.notify_all();
    });
    running_.emplace(job.id, std::move(running));
}

void Scheduler::reap() {
    for (auto entry = running_.begin(); entry != running_.end();) {
        if (!entry->second->outcome) {
            ++entry;
            continue;
        }
        // The outcome is set just before the worker leaves, so this join waits only for the thread
        // to exit its lock scope and return.
        entry->second->thread.join();
        if (!entry->second->removed) finish(entry->first, *entry->second->outcome);
        entry = running_.erase(entry);
    }
}

void Scheduler::finish(std::int64_t id, const Outcome& outcome) {
    auto job = store_.job(id);
    if (!job) return;
    const auto spec = specOf(*job);
    // Options are rebuilt from the stored job and its queue's current defaults; an unreadable job
    // falls back to default options.
    const auto options =
        spec ? EffectiveOptions::from(spec->options.over(queueDefaults(store_.queueById(job->queueId))))
             : EffectiveOptions{};
    const KTime now = clock_.now();
    const bool failed = outcome.status != JobStatus::Completed;
    // Yes keeps every output, OnError keeps only that of a failed attempt, and No drops it.
    const bool keep = options.persistOutput == PersistOutput::Yes ||
                      (options.persistOutput == PersistOutput::OnError && failed);
    job->output = keep ? std::optional<std::string>(outcome.output) : std::nullopt;

    nlohmann::json event = {{"event", "JOB_FINISHED"},   {"job_id", id},
                            {"queue", job->queueName},   {"status", statusName(outcome.status)},
                            {"result", outcome.summary}, {"output", outputCut(outcome.output)}};
    const std::optional<KTime> nextOccurrence =
        spec && spec->cron ? nextCronTime(*spec->cron, now) : std::optional<KTime>();
    // Retries come before recurrence. With allowedRetries 2, the first two failures are
    // rescheduled with retryCount 1 and 2; the third goes on to the cron branch or to its final
    // status.
    if (failed && job->retryCount < options.allowedRetries) {
        ++job->retryCount;
        const auto delay = retryDelaySeconds(options, job->retryCount);
        job->status = JobStatus::Scheduled;
        job->nextRun = now + KTime(delay, 0);
        event["retry_in_seconds"] = delay;
    } else if (nextOccurrence) {
        job->status = JobStatus::Scheduled;
        // A recurring job starts its next occurrence with a fresh retry count.
        job->retryCount = 0;
        job->completed = now;
        job->scheduled = job->nextRun = nextOccurrence;
        event["next_run"] = nextOccurrence->seconds();
    } else {
        job->status = outcome.status;
        job->completed = now;
        job->nextRun.reset();
    }
    store_.updateJob(*job);
    events_(event);
}

void Scheduler::fail(JobRow job, JobStatus status, const std::string& why) {
    job.status = status;
    job.completed = clock_.now();
    job.nextRun.reset();
    // The reason is appended to any output already stored, not written in its place.
    job.output = job.output.value_or("") + why;
    store_.updateJob(job);
    events_({{"event", "JOB_FINISHED"},
             {"job_id", job.id},
             {"queue", job.queueName},
             {"status", statusName(status)},
             {"result", why},
             {"output", ""}});
}

}  // namespace Devd::Jobs
