#pragma once

#include <memory>
#include <span>
#include <string>

#include "devd/devd_daemon.h"
#include "devd/devd_jobs_command.h"
#include "devd/devd_jobs_http.h"
#include "devd/devd_jobs_scheduler.h"
#include "devd/devd_jobs_settings.h"
#include "devd/devd_jobs_store.h"

namespace Devd::Jobs {

// The daemon's job service: answers every Job Queue exchange from the store and has the
// scheduler run the jobs. Lives from start() to stop(), as the daemon does.
class Service {
  public:
    Service(Settings settings, EventSink events);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Answers the Job Queue requests on `daemon` from now on.
    void install(Daemon& daemon);

    // Opens the store, fails the jobs that a stopped daemon left running, and starts
    // scheduling. False with `error` when the store cannot be opened.
    bool start(std::string& error);
    void stop();

    // The reply to one request (the service must have started).
    Reply answer(Quorix::MessageType type, std::span<const std::uint8_t> payload);

    // What the console shows and does, between start() and stop(); from any thread. Throw
    // StoreError.
    std::vector<QueueRow> queues();
    // The newest `limit` jobs of every queue, newest first.
    std::vector<JobRow> jobs(std::size_t limit);
    std::optional<JobRow> job(std::int64_t id);
    // False when there is no such queue.
    bool setQueueStatus(std::int64_t queueId, QueueStatus status);
    // False when there is no such job.
    bool removeJob(std::int64_t jobId);

  private:
    Reply hasQueue(std::span<const std::uint8_t> payload);
    Reply getQueues(std::span<const std::uint8_t> payload);
    Reply createQueue(std::span<const std::uint8_t> payload);
    Reply modifyQueue(std::span<const std::uint8_t> payload);
    Reply deleteQueue(std::span<const std::uint8_t> payload);
    Reply isQueueSuspended(std::span<const std::uint8_t> payload);
    Reply setQueueStatus(std::span<const std::uint8_t> payload, QueueStatus status);
    void changeQueueStatus(const QueueRow& queue, QueueStatus status);
    Reply queueJob(std::span<const std::uint8_t> payload);
    Reply getJobs(std::span<const std::uint8_t> payload);
    Reply deleteJob(std::span<const std::uint8_t> payload);

    Settings settings_;
    EventSink events_;
    std::shared_ptr<const Clock> clock_;
    HttpRunner http_;
    CommandRunner command_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<Scheduler> scheduler_;
};

}  // namespace Devd::Jobs
