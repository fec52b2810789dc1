/*
 * Holds one job as a daemon reply described it. It owns its definition and schedule, shares its
 * connector with every copy, and keeps the reply's identifiers, status, retry count and times. A
 * default-constructed job has id -1, queue id -1, an Unknown type, an Unset status and no
 * definition.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "jq/jq_job_definition.h"
#include "jq/jq_job_options.h"
#include "jq/jq_schedule.h"

namespace KorvaPHP::JQ {

// Declared only, since a Job holds it through a shared pointer.
class Connector;

// One scheduled job as the daemon last described it.
class Job {
  public:
    // The Job class constants; Unset while nothing came from the daemon.
    enum class Status : std::uint8_t {
        Created = 0,
        Scheduled,
        WaitingOnParent,
        Running,
        Suspended,
        Timeout,
        FailedNoWorker,
        FailedWorkerError,
        Removed,
        Completed,
        // Unknown comes before Unset, so the reply constructor turns any out-of-range number into
        // Unset.
        Unknown,
        Unset,
    };

    Job() = default;
    Job(const korva::protobuf::JQ::Job& reply, std::shared_ptr<Connector> connector);
    // Copies clone the definition and schedule, so changing a copy's objects does not affect the
    // original.
    Job(const Job& other);
    Job& operator=(const Job& other);
    // Moves take ownership of the definition and schedule without cloning.
    Job(Job&&) noexcept = default;
    Job& operator=(Job&&) noexcept = default;

    const std::shared_ptr<Connector>& connector() const { return connector_; }
    const JobDefinition* definition() const { return definition_.get(); }
    // Null when the reply's attributes produced no schedule.
    const Schedule* schedule() const { return schedule_.get(); }
    std::int64_t id() const { return id_; }
    const std::string& queue_name() const { return queueName_; }
    std::int64_t queue_id() const { return queueId_; }
    JobDefinition::Type type() const { return type_; }
    const JobOptions& options() const { return options_; }
    Status status() const { return status_; }
    std::int32_t retry_count() const { return retryCount_; }
    const Timestamp& creation_time() const { return creationTime_; }
    const std::optional<Timestamp>& scheduled_time() const { return scheduledTime_; }
    const std::optional<Timestamp>& completion_time() const { return completionTime_; }
    const std::optional<std::string>& output() const { return output_; }

  private:
    std::unique_ptr<JobDefinition> definition_;
    std::unique_ptr<Schedule> schedule_;
    std::shared_ptr<Connector> connector_;
    // -1 while the job did not come from a reply.
    std::int64_t id_ = -1;
    std::string queueName_;
    std::int64_t queueId_ = -1;
    JobDefinition::Type type_ = JobDefinition::Type::Unknown;
    JobOptions options_;
    Status status_ = Status::Unset;
    std::int32_t retryCount_ = 0;
    Timestamp creationTime_;
    // Empty when the reply had no such time.
    std::optional<Timestamp> scheduledTime_;
    std::optional<Timestamp> completionTime_;
    std::optional<std::string> output_;
};

}  // namespace KorvaPHP::JQ
