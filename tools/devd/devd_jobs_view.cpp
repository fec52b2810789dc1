/*
 * Builds the JSON rows of the console's Jobs page from stored queue and job rows. jobView reports
 * a waiting job in a suspended queue as suspended, cuts the stored output to the caller's limit,
 * and lists upcoming runs for a job whose spec has a cron expression by walking nextCronTime from
 * the stored next run.
 */
#include "devd/devd_jobs_view.h"

#include "devd/devd_jobs_scheduler.h"

namespace Devd::Jobs {

namespace {

// The next runs a recurring job's row shows.
constexpr int kNextRunsShown = 3;

// A missing time becomes JSON null rather than an absent key, so every row has the same keys.
nlohmann::json secondsOrNull(const std::optional<KTime>& time) {
    return time ? nlohmann::json(time->seconds()) : nlohmann::json();
}

}  // namespace

JobStatus reportedStatus(const JobRow& row) {
    const bool waiting = row.status == JobStatus::Created || row.status == JobStatus::Scheduled;
    // Only Created and Scheduled jobs take the queue's suspension; a running or finished job keeps
    // its own status.
    return waiting && row.queueStatus == QueueStatus::Suspended ? JobStatus::Suspended : row.status;
}

const char* typeName(JobType type) {
    return type == JobType::Http ? "HTTP" : "CLI";
}

nlohmann::json queueView(const QueueRow& queue) {
    return {{"id", queue.id},
            {"name", queue.name},
            {"suspended", queue.status == QueueStatus::Suspended},
            {"priority", queue.priority},
            {"default", queue.isDefault}};
}

nlohmann::json jobView(const JobRow& job, std::size_t outputChars) {
    nlohmann::json view = {{"id", job.id},
                           {"queue_id", job.queueId},
                           {"queue", job.queueName},
                           {"name", job.name},
                           {"type", typeName(job.type)},
                           {"status", statusName(reportedStatus(job))},
                           {"retries", job.retryCount},
                           {"priority", job.priority},
                           {"created", job.created.seconds()},
                           {"scheduled", secondsOrNull(job.scheduled)},
                           {"completed", secondsOrNull(job.completed)},
                           {"next_run", secondsOrNull(job.nextRun)}};
    if (job.output) {
        view["output"] = job.output->substr(0, outputChars);
        // With outputChars 100 and 250 characters stored, 100 are sent and output_cut is true.
        view["output_cut"] = job.output->size() > outputChars;
    }
    const auto spec = specOf(job);
    if (!spec) return view;
    view["target"] = spec->target;
    if (spec->cron) {
        view["cron"] = *spec->cron;
        nlohmann::json runs = nlohmann::json::array();
        // Starts at the stored nextRun, not at now, and stops after kNextRunsShown runs or when
        // nextCronTime gives no further time; with no nextRun the list is empty.
        for (auto run = job.nextRun; run && runs.size() < kNextRunsShown;
             run = nextCronTime(*spec->cron, *run))
            runs.push_back(run->seconds());
        view["next_runs"] = std::move(runs);
    }
    return view;
}

}  // namespace Devd::Jobs
