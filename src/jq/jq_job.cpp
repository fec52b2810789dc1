/*
 * Builds a Job from a daemon reply and gives it deep copy semantics. The reply constructor reads
 * fixed fields, then the options, the definition and the schedule from the same attribute list.
 * Copying clones the owned definition and schedule, while the connector stays shared.
 */
#include "jq/jq_job.h"

namespace KorvaPHP::JQ {

namespace {

// Out-of-range numbers fall to `last`: a status of 42 or -1 becomes Unset.
template <typename Enum>
Enum capped(int value, Enum last) {
    return value < 0 || value > static_cast<int>(last) ? last : static_cast<Enum>(value);
}

template <typename Cloned>
std::unique_ptr<Cloned> clone_of(const std::unique_ptr<Cloned>& original) {
    // The clone has the same dynamic type as the original, so an HttpJob stays an HttpJob.
    return original ? original->get_clone() : nullptr;
}

}  // namespace

Job::Job(const korva::protobuf::JQ::Job& reply, std::shared_ptr<Connector> connector)
    : connector_(std::move(connector)),
      id_(reply.id()),
      queueName_(reply.queue_name()),
      queueId_(reply.queue_id()),
      type_(capped(reply.type(), JobDefinition::Type::Unknown)),
      status_(capped(reply.status(), Status::Unset)),
      retryCount_(reply.retry_count()),
      creationTime_(from_proto(reply.creation_time())) {
    if (reply.has_scheduled_time()) scheduledTime_ = from_proto(reply.scheduled_time());
    if (reply.has_completion_time()) completionTime_ = from_proto(reply.completion_time());
    // An empty output string is stored as no output.
    if (!reply.output().empty()) output_ = reply.output();
    options_.from_protobuf(reply.attributes());
    definition_ = JobDefinition::create(type_, reply.attributes());
    // create() gives null for types it does not build, so only built definitions receive the body.
    if (definition_) definition_->set_body(reply.body());
    schedule_ = Schedule::create(reply.attributes(), scheduledTime_);
}

Job::Job(const Job& other)
    : definition_(clone_of(other.definition_)),
      schedule_(clone_of(other.schedule_)),
      connector_(other.connector_),
      id_(other.id_),
      queueName_(other.queueName_),
      queueId_(other.queueId_),
      type_(other.type_),
      options_(other.options_),
      status_(other.status_),
      retryCount_(other.retryCount_),
      creationTime_(other.creationTime_),
      scheduledTime_(other.scheduledTime_),
      completionTime_(other.completionTime_),
      output_(other.output_) {}

Job& Job::operator=(const Job& other) {
    // Copies into a temporary and then moves it in, so the clones are complete before anything in
    // *this is replaced.
    return *this = Job(other);
}

}  // namespace KorvaPHP::JQ
