/*
 * Serves the Job Queue message types. install() registers one handler per type, and each handler
 * forwards to answer(). answer() dispatches to a handler for that type and turns a Refused
 * exception or a StoreError into a nack reply. Each handler parses its protobuf payload and looks
 * up queues and jobs in the Store. It then writes changes through the Store or passes removals to
 * the Scheduler, emits an event record, and replies with a serialized protobuf. store_ and
 * scheduler_ exist only from a successful start() until stop(), so answer() and the console
 * methods depend on that window.
 */
#include "devd/devd_jobs_service.h"

#include <algorithm>

#include <fmt/format.h>

#include "devd/devd_jobs_attributes.h"
#include "devd/devd_jobs_view.h"
#include "korvaphp.pb.h"

namespace Devd::Jobs {

namespace {

namespace pb = korva::protobuf;
using Quorix::MessageType;
using Payload = std::span<const std::uint8_t>;

// A refusal travels up to answer() as an exception: every handler has many ways to refuse.
struct Refused {
    Refusal refusal;
};

// Marked noreturn so that a call can end a switch case or a value-returning function with no
// return after it, as findQueue and hasQueue do.
[[noreturn]] void refuse(NackCode code, std::string text) {
    throw Refused{{code, std::move(text)}};
}

template <typename T>
T unwrap(Decoded<T> decoded) {
    // Decoded<T> holds either the decoded value or a Refusal. A Refusal is rethrown so answer()
    // can report it, and otherwise the value is moved out.
    if (auto* refusal = std::get_if<Refusal>(&decoded)) throw Refused{std::move(*refusal)};
    return std::get<T>(std::move(decoded));
}

template <typename Proto>
Proto parse(Payload payload, MessageType type) {
    Proto proto;
    // A payload that does not parse is refused with InvalidArgument, and the message names the
    // request type, e.g. the JQ_GET_JOBS name.
    if (!Quorix::parseProto(payload, proto))
        refuse(NackCode::InvalidArgument,
               fmt::format("Cannot parse the {} request", Quorix::messageTypeName(type)));
    return proto;
}

Reply reply(MessageType type, const google::protobuf::MessageLite& proto) {
    return {type, proto.SerializeAsString()};
}

Reply done() {
    // JQ_DONE acknowledges success with an empty payload.
    return {MessageType::JQ_DONE, {}};
}

Reply result(bool value) {
    pb::JQ::Result answer;
    answer.set_value(value);
    return reply(MessageType::JQ_RESULT, answer);
}

void setTime(google::protobuf::Timestamp& stamp, KTime time) {
    stamp.set_seconds(time.sec);
    stamp.set_nanos(time.nsec);
}

pb::JQ::Queue queueMessage(const QueueRow& row) {
    pb::JQ::Queue queue;
    queue.set_name(row.name);
    queue.set_id(row.id);
    // The cast only works while QueueStatus and the protobuf Status enum share the same numbering.
    queue.set_status(static_cast<pb::JQ::Queue::Status>(row.status));
    // The definition is stored as a serialized attribute list and is parsed back into the reply's
    // definition field.
    queue.mutable_definition()->ParseFromString(row.definition);
    return queue;
}

// A waiting job of a suspended queue is held: it reports so.
void fillJob(pb::JQ::Job& job, const JobRow& row) {
    job.set_id(row.id);
    job.set_queue_id(row.queueId);
    job.set_queue_name(row.queueName);
    job.set_type(static_cast<pb::JQ::Job::Type>(row.type));
    job.set_status(static_cast<pb::JQ::Job::Status>(reportedStatus(row)));
    job.set_retry_count(row.retryCount);
    job.set_body(row.body);
    // Output and the optional times are set only when present, so absent values stay unset in the
    // reply instead of being sent as empty or zero.
    if (row.output) job.set_output(*row.output);
    job.mutable_attributes()->ParseFromString(row.attributes);
    setTime(*job.mutable_creation_time(), row.created);
    if (row.scheduled) setTime(*job.mutable_scheduled_time(), *row.scheduled);
    if (row.completed) setTime(*job.mutable_completion_time(), *row.completed);
}

std::string describeQueue(const pb::JQ::QueueId& id) {
    // Names are quoted and numeric ids are not: name build prints as 'build', and id 7 prints as
    // 7.
    return id.id_or_name_case() == pb::JQ::QueueId::kName ? fmt::format("'{}'", id.name())
                                                          : fmt::format("{}", id.id());
}

QueueRow findQueue(Store& store, std::int64_t id) {
    // Id 0 selects the default queue without a lookup by id, so it cannot be refused here.
    if (id == 0) return store.defaultQueue();
    auto queue = store.queueById(id);
    if (!queue) refuse(NackCode::InvalidArgument, fmt::format("Queue {} does not exist", id));
    return std::move(*queue);
}

QueueRow findQueue(Store& store, const pb::JQ::QueueId& id) {
    switch (id.id_or_name_case()) {
        case pb::JQ::QueueId::kId:
            // Goes through the numeric overload, so an id of 0 also means the default queue here.
            return findQueue(store, id.id());
        case pb::JQ::QueueId::kName:
            if (auto queue = store.queueByName(id.name())) return std::move(*queue);
            // refuse() never returns, so this case does not fall through into the default case.
            refuse(NackCode::InvalidArgument, fmt::format("Queue {} does not exist", describeQueue(id)));
        default:
            refuse(NackCode::InvalidArgument, "No queue given");
    }
}

// The queue a job id names, if it names one.
std::optional<QueueRow> queueOf(Store& store, const pb::JQ::JobId& id) {
    // The JobId may name its queue by id or by name. A queue that is named but missing is refused,
    // not ignored, and no queue at all means any queue.
    switch (id.queue_id_or_name_case()) {
        case pb::JQ::JobId::kQueueId:
            return findQueue(store, id.queue_id());
        case pb::JQ::JobId::kQueueName: {
            // A name is wrapped in a QueueId so that the name lookup and its error text are
            // reused.
            pb::JQ::QueueId queue;
            queue.set_name(id.queue_name());
            return findQueue(store, queue);
        }
        default:
            return std::nullopt;
    }
}

JobRow findJob(Store& store, std::int64_t id, const std::optional<QueueRow>& queue) {
    auto job = store.job(id);
    if (!job) refuse(NackCode::InvalidArgument, fmt::format("Job {} does not exist", id));
    // When a queue is given, the job must belong to it: job 12 of queue 3, asked for with queue 5,
    // is refused.
    if (queue && job->queueId != queue->id)
        refuse(NackCode::InvalidArgument, fmt::format("Job {} is not in queue '{}'", id, queue->name));
    return std::move(*job);
}

}  // namespace

// clock_, http_ and command_ read settings_ after it has been moved in. This works only because
// settings_ is declared, and therefore initialized, before them.
Service::Service(Settings settings, EventSink events)
    : settings_(std::move(settings)),
      events_(std::move(events)),
      clock_(settings_.clock ? settings_.clock : std::make_shared<SystemClock>()),
      http_(settings_.outputLimit, settings_.policy.http),
      command_(settings_.outputLimit, settings_.policy.command) {}

Service::~Service() {
    // Tears down the scheduler and store even if the owner never called stop().
    stop();
}

void Service::install(Daemon& daemon) {
    for (const auto type :
         {MessageType::JQ_HAS_QUEUE, MessageType::JQ_GET_QUEUES, MessageType::JQ_CREATE_QUEUE,
          MessageType::JQ_MODIFY_QUEUE, MessageType::JQ_DELETE_QUEUE, MessageType::JQ_IS_QUEUE_SUSPENDED,
          MessageType::JQ_SUSPEND_QUEUE, MessageType::JQ_RESUME_QUEUE, MessageType::JQ_QUEUE_JOB,
          MessageType::JQ_GET_JOBS, MessageType::JQ_DELETE_JOB})
        daemon.handle(type, [this](const Quorix::Message& request) -> std::optional<Reply> {
            return answer(request.type(), request.payload());
        });
}

bool Service::start(std::string& error) {
    try {
        // Opening the store, or failing its leftover Running jobs, throws StoreError, which is
        // caught below.
        store_ = std::make_unique<Store>(settings_.databasePath);
        for (const auto id : store_->failInterrupted(clock_->now(), kInterruptedNote))
            events_({{"event", "JOB_INTERRUPTED"},
                     {"job_id", id},
                     {"status", statusName(JobStatus::FailedWorkerError)}});
    } catch (const StoreError& failure) {
        // An empty databasePath is reported as (in memory), because that is what the Store opens
        // for it.
        error = fmt::format("job store {}: {}",
                            settings_.databasePath.empty() ? "(in memory)" : settings_.databasePath,
                            failure.what());
        // After a failed start no store and no scheduler exist, so a later start() can retry.
        store_.reset();
        return false;
    }
    // The scheduler is created only after interrupted jobs were marked failed, so it starts with
    // no job still Running in the store.
    scheduler_ = std::make_unique<Scheduler>(*store_, settings_, *clock_, http_, command_, events_);
    scheduler_->start();
    return true;
}

void Service::stop() {
    // The scheduler goes first because it holds a reference to *store_. Calling stop() twice only
    // resets null pointers.
    scheduler_.reset();
    store_.reset();
}

Reply Service::answer(MessageType type, Payload payload) {
    try {
        switch (type) {
            case MessageType::JQ_HAS_QUEUE:
                return hasQueue(payload);
            case MessageType::JQ_GET_QUEUES:
                return getQueues(payload);
            case MessageType::JQ_CREATE_QUEUE:
                return createQueue(payload);
            case MessageType::JQ_MODIFY_QUEUE:
                return modifyQueue(payload);
            case MessageType::JQ_DELETE_QUEUE:
                return deleteQueue(payload);
            case MessageType::JQ_IS_QUEUE_SUSPENDED:
                return isQueueSuspended(payload);
            case MessageType::JQ_SUSPEND_QUEUE:
                return setQueueStatus(payload, QueueStatus::Suspended);
            case MessageType::JQ_RESUME_QUEUE:
                return setQueueStatus(payload, QueueStatus::Running);
            case MessageType::JQ_QUEUE_JOB:
                return queueJob(payload);
            case MessageType::JQ_GET_JOBS:
                return getJobs(payload);
            case MessageType::JQ_DELETE_JOB:
                return deleteJob(payload);
            default:
                // Covers any type that install() did not register.
                refuse(NackCode::InvalidArgument, fmt::format("unsupported message type {}", type));
        }
    } catch (const Refused& refused) {
        // The nack carries the refusal's code as an integer, together with its text.
        return nackReply(static_cast<std::int32_t>(refused.refusal.code), refused.refusal.text);
    } catch (const StoreError& failure) {
        // Database failures become ServerError. Any other exception escapes answer().
        return nackReply(static_cast<std::int32_t>(NackCode::ServerError),
                         fmt::format("Job store failure: {}", failure.what()));
    }
}

Reply Service::hasQueue(Payload payload) {
    const auto id = parse<pb::JQ::QueueId>(payload, MessageType::JQ_HAS_QUEUE);
    switch (id.id_or_name_case()) {
        case pb::JQ::QueueId::kId:
            // Id 0 is the default queue and always counts as present. Unlike the other handlers, a
            // missing queue gives false instead of a refusal.
            return result(id.id() == 0 || store_->queueById(id.id()).has_value());
        case pb::JQ::QueueId::kName:
            return result(store_->queueByName(id.name()).has_value());
        default:
            refuse(NackCode::InvalidArgument, "No queue given");
    }
}

Reply Service::getQueues(Payload payload) {
    const auto ids = parse<pb::JQ::QueueIdList>(payload, MessageType::JQ_GET_QUEUES);
    pb::JQ::QueueList list;
    // An empty list returns every queue in id order. Otherwise the queues come back in request
    // order, a repeated id appears twice, and one unknown id refuses the whole request.
    if (ids.ids().empty()) {
        for (const auto& row : store_->queues())
            *list.add_queues() = queueMessage(row);
    }
    for (const auto& id : ids.ids())
        *list.add_queues() = queueMessage(findQueue(*store_, id));
    return reply(MessageType::JQ_QUEUES, list);
}

Reply Service::createQueue(Payload payload) {
    const auto attributes = parse<pb::JQ::AttrList>(payload, MessageType::JQ_CREATE_QUEUE);
    const auto spec = unwrap(decodeQueue(attributes));
    if (spec.name.empty()) refuse(NackCode::InvalidArgument, "The queue has no name");
    // Checking first gives a clear refusal instead of a StoreError from the UNIQUE name column.
    if (store_->queueByName(spec.name))
        refuse(NackCode::InvalidArgument, fmt::format("Queue '{}' already exists", spec.name));
    // A missing priority falls back to kPriorityNormal.
    const auto row = store_->addQueue(spec.name, spec.priority.value_or(kPriorityNormal),
                                      queueDefinition(attributes).SerializeAsString());
    events_({{"event", "QUEUE_CREATED"}, {"queue_id", row.id}, {"queue", row.name}});
    return reply(MessageType::JQ_QUEUE, queueMessage(row));
}

// Finds the queue by name and replaces its priority and definition as a whole. An omitted priority
// resets to normal instead of keeping the old value, and the name and status are untouched.
Reply Service::modifyQueue(Payload payload) {
    const auto attributes = parse<pb::JQ::AttrList>(payload, MessageType::JQ_MODIFY_QUEUE);
    const auto spec = unwrap(decodeQueue(attributes));
    if (spec.name.empty()) refuse(NackCode::InvalidArgument, "The queue has no name");
    auto row = store_->queueByName(spec.name);
    if (!row) refuse(NackCode::InvalidArgument, fmt::format("Queue '{}' does not exist", spec.name));
    row->priority = spec.priority.value_or(kPriorityNormal);
    row->definition = queueDefinition(attributes).SerializeAsString();
    store_->updateQueue(row->id, row->priority, row->definition);
    events_({{"event", "QUEUE_MODIFIED"}, {"queue_id", row->id}, {"queue", row->name}});
    return reply(MessageType::JQ_QUEUE, queueMessage(*row));
}

Reply Service::deleteQueue(Payload payload) {
    const auto row = findQueue(*store_, parse<pb::JQ::QueueId>(payload, MessageType::JQ_DELETE_QUEUE));
    // The default queue is refused with InvalidMethod, not InvalidArgument. Other queues are
    // handed to the scheduler to remove.
    if (row.isDefault) refuse(NackCode::InvalidMethod, "The default queue cannot be deleted");
    scheduler_->removeQueue(row.id);
    events_({{"event", "QUEUE_DELETED"}, {"queue_id", row.id}, {"queue", row.name}});
    return done();
}

Reply Service::isQueueSuspended(Payload payload) {
    const auto row = findQueue(*store_, parse<pb::JQ::QueueId>(payload, MessageType::JQ_IS_QUEUE_SUSPENDED));
    return result(row.status == QueueStatus::Suspended);
}

Reply Service::setQueueStatus(Payload payload, QueueStatus status) {
    // The message type is derived only so that a parse failure names the right request.
    const auto type =
        status == QueueStatus::Suspended ? MessageType::JQ_SUSPEND_QUEUE : MessageType::JQ_RESUME_QUEUE;
    changeQueueStatus(findQueue(*store_, parse<pb::JQ::QueueId>(payload, type)), status);
    return done();
}

void Service::changeQueueStatus(const QueueRow& queue, QueueStatus status) {
    store_->setQueueStatus(queue.id, status);
    events_({{"event", status == QueueStatus::Suspended ? "QUEUE_SUSPENDED" : "QUEUE_RESUMED"},
             {"queue_id", queue.id},
             {"queue", queue.name}});
    // Only resuming wakes the scheduler, since dueJobs picks jobs only from Running queues and a
    // resume can make waiting jobs due.
    if (status == QueueStatus::Running) scheduler_->wake();
}

Reply Service::queueJob(Payload payload) {
    const auto attributes = parse<pb::JQ::AttrList>(payload, MessageType::JQ_QUEUE_JOB);
    const auto spec = unwrap(decodeJob(attributes));
    // HTTP jobs are checked against the HTTP policy and every other type against the command
    // policy. A non-empty refusal text is nacked as ServerError.
    const std::string refusal = spec.type == JobType::Http
                                    ? httpRefusal(spec, settings_.policy.http)
                                    : checkCommand(spec, settings_.policy.command).refusal;
    if (!refusal.empty()) refuse(NackCode::ServerError, refusal);
    // spec.queueId of 0 places the job in the default queue.
    const auto queue = findQueue(*store_, spec.queueId);
    const KTime now = clock_->now();

    JobRow job;
    job.queueId = queue.id;
    job.queueName = queue.name;
    job.queueStatus = queue.status;
    job.name = spec.name;
    job.type = spec.type;
    job.attributes = attributes.SerializeAsString();
    job.body = spec.type == JobType::Http ? httpBody(spec) : std::string();
    job.created = now;
    // A cron expression takes precedence over an explicit scheduled time and yields the next
    // firing after now. An expression that never fires is refused before anything is stored.
    if (spec.cron) {
        job.scheduled = nextCronTime(*spec.cron, now);
        if (!job.scheduled)
            refuse(NackCode::InvalidArgument,
                   fmt::format("The cron expression '{}' never fires", *spec.cron));
    } else if (spec.scheduledTime) {
        job.scheduled = spec.scheduledTime;
    }
    // Scheduled when a time exists, otherwise Created. Both are the states dueJobs looks for.
    job.status = job.scheduled ? JobStatus::Scheduled : JobStatus::Created;
    // A time already past runs at once.
    job.nextRun = job.scheduled ? std::max(*job.scheduled, now) : now;
    // The queue's default options are decoded from its stored definition, the job's own options
    // are laid over them, and the priority comes from the merged result.
    korva::protobuf::JQ::AttrList definition;
    definition.ParseFromString(queue.definition);
    const auto defaults = unwrap(decodeQueue(definition)).defaults;
    job.priority = EffectiveOptions::from(spec.options.over(defaults)).priority;
    // addJob returns the row with its new id, which the event and the reply use.
    job = store_->addJob(std::move(job));

    nlohmann::json event = {{"event", "JOB_QUEUED"},
                            {"job_id", job.id},
                            {"queue_id", job.queueId},
                            {"queue", job.queueName},
                            {"type", typeName(job.type)},
                            {"target", spec.target},
                            {"status", statusName(reportedStatus(job))}};
    if (!job.name.empty()) event["name"] = job.name;
    if (job.scheduled) event["scheduled_time"] = job.scheduled->sec;
    if (spec.cron) event["cron"] = *spec.cron;
    events_(event);
    // Woken so that the new job, when already due, need not wait for the next tick.
    scheduler_->wake();

    pb::JQ::Job answer;
    fillJob(answer, job);
    return reply(MessageType::JQ_JOB, answer);
}

// An empty list returns every job. Each JobId then adds one job by id, the jobs with a given name,
// or every job of its queue. Results are appended in request order and duplicates are not merged.
Reply Service::getJobs(Payload payload) {
    const auto ids = parse<pb::JQ::JobIdList>(payload, MessageType::JQ_GET_JOBS);
    pb::JQ::JobList list;
    const auto add = [&list](const JobRow& row) { fillJob(*list.add_jobs(), row); };
    if (ids.ids().empty())
        for (const auto& row : store_->jobs(std::nullopt, std::nullopt))
            add(row);
    for (const auto& id : ids.ids()) {
        const auto queue = queueOf(*store_, id);
        // A JobId that names no queue leaves the filter empty, and the store then searches every
        // queue.
        const auto queueId = queue ? std::optional<std::int64_t>(queue->id) : std::nullopt;
        switch (id.job_id_or_name_case()) {
            case pb::JQ::JobId::kJobId:
                add(findJob(*store_, id.job_id(), queue));
                break;
            case pb::JQ::JobId::kJobName:
                for (const auto& row : store_->jobs(queueId, id.job_name()))
                    add(row);
                break;
            default:
                for (const auto& row : store_->jobs(queueId, std::nullopt))
                    add(row);
        }
    }
    return reply(MessageType::JQ_JOBS, list);
}

Reply Service::deleteJob(Payload payload) {
    const auto id = parse<pb::JQ::JobId>(payload, MessageType::JQ_DELETE_JOB);
    // Only a numeric job id is accepted. A name, which could match several jobs, is refused.
    if (id.job_id_or_name_case() != pb::JQ::JobId::kJobId)
        refuse(NackCode::InvalidArgument, "No job id given");
    const auto job = findJob(*store_, id.job_id(), queueOf(*store_, id));
    // The removal itself is left to the scheduler.
    scheduler_->removeJob(job.id);
    return done();
}

std::vector<QueueRow> Service::queues() {
    return store_->queues();
}

std::vector<JobRow> Service::jobs(std::size_t limit) {
    return store_->newestJobs(limit);
}

std::optional<JobRow> Service::job(std::int64_t id) {
    return store_->job(id);
}

// Console counterpart of the request handler: an unknown queue gives false instead of a nack, and
// the same events and wake follow.
bool Service::setQueueStatus(std::int64_t queueId, QueueStatus status) {
    const auto queue = store_->queueById(queueId);
    if (!queue) return false;
    changeQueueStatus(*queue, status);
    return true;
}

bool Service::removeJob(std::int64_t jobId) {
    // The existence check returns false for an unknown id before the scheduler is asked to remove
    // anything.
    if (!store_->job(jobId)) return false;
    scheduler_->removeJob(jobId);
    return true;
}

}  // namespace Devd::Jobs
