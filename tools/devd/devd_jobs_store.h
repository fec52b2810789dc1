#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devd/devd_jobs_model.h"
#include "devd/devd_sqlite.h"

// The job service's state in SQLite, so that queues and jobs outlive the daemon.
namespace Devd::Jobs {

// A failure of the database; the service answers it with a server error.
using StoreError = Sqlite::Error;

struct QueueRow {
    std::int64_t id = 0;
    std::string name;
    QueueStatus status = QueueStatus::Running;
    int priority = kPriorityNormal;
    std::string definition;  // serialized queue-level attribute list, without the name
    bool isDefault = false;
};

struct JobRow {
    std::int64_t id = 0;
    std::int64_t queueId = 0;
    std::string queueName;                           // read only, from the queue
    QueueStatus queueStatus = QueueStatus::Running;  // read only, from the queue
    std::string name;
    JobType type = JobType::Http;
    JobStatus status = JobStatus::Created;
    int retryCount = 0;
    int priority = kPriorityNormal;
    std::string attributes;  // serialized job-level attribute list as the client sent it
    std::string body;        // the HTTP body as the daemon sends it
    std::optional<std::string> output;
    KTime created;
    std::optional<KTime> scheduled;  // when it is due by its schedule
    std::optional<KTime> completed;
    std::optional<KTime> nextRun;  // when it is to start next; none once it is finished
};

class Store {
  public:
    static constexpr const char* kDefaultQueueName = "default";

    // Opens (creating when needed) the database at `path`, or an in-memory one for "".
    // The default queue is made on first use. Throws StoreError.
    explicit Store(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    QueueRow defaultQueue();
    std::optional<QueueRow> queueById(std::int64_t id);
    std::optional<QueueRow> queueByName(const std::string& name);
    std::vector<QueueRow> queues();
    QueueRow addQueue(const std::string& name, int priority, const std::string& definition);
    void updateQueue(std::int64_t id, int priority, const std::string& definition);
    void setQueueStatus(std::int64_t id, QueueStatus status);
    // Removes the queue and its jobs.
    void deleteQueue(std::int64_t id);

    // Stores a new job and returns it with its id.
    JobRow addJob(JobRow job);
    std::optional<JobRow> job(std::int64_t id);
    // Jobs of one queue (every queue: nullopt), optionally of one name, oldest first.
    std::vector<JobRow> jobs(std::optional<std::int64_t> queueId, const std::optional<std::string>& name);
    // The newest `limit` jobs of every queue, newest first.
    std::vector<JobRow> newestJobs(std::size_t limit);
    // Writes the job's changing fields (status, retries, output, times).
    void updateJob(const JobRow& job);
    // Waiting jobs of running queues due at `now`: the most urgent first (queue priority,
    // job priority, due time, id).
    std::vector<JobRow> dueJobs(KTime now);
    // Jobs left running by a daemon that stopped without finishing them: marked failed at
    // `now` with `note` added to their output. Returns their ids.
    std::vector<std::int64_t> failInterrupted(KTime now, const std::string& note);

  private:
    std::vector<JobRow> selectJobs(const std::string& where,
                                   const std::function<void(Sqlite::Statement&)>& bind);
    Sqlite::Statement statement(const std::string& sql) const;

    std::mutex mutex_;
    Sqlite::Connection db_;
};

}  // namespace Devd::Jobs
