// Quorix\JobQueue\JobQueue, QueueDefinition, Queue and Job.
#include <string>

#include "core/korvaphp_globals.h"
#include "core/korvaphp_settings.h"
#include "engine/korvaphp_request.h"
#include "engine/korvaphp_utils.h"
#include "jq/jq_zmq.h"
#include "jq/php/jq_php_classes.h"
#include "jq/php/jq_php_object.h"
#include "support/klogger.h"
#include "transport/korvaphp_message_queue.h"

namespace KorvaPHP::JQ::Php {
namespace {

// The native side of a JobQueue object: its connection, once the constructor has run.
struct JobQueueState {
    // Stays null until __construct succeeds. Every other JobQueue method goes through
    // connector_of, which throws NotInitialized while it is null.
    std::shared_ptr<Connector> connector;
};

using JobQueueClass = PhpClass<ValueTraits<JobQueueState>>;
using QueueDefinitionClass = PhpClass<ValueTraits<QueueDefinition>>;
using QueueClass = PhpClass<ValueTraits<Queue>>;
using JobClass = PhpClass<ValueTraits<Job>>;

// Copies exactly ZSTR_LEN bytes, so a PHP string with embedded NUL bytes keeps its full content
// instead of stopping at the first NUL.
std::string text_of(const zend_string* text) {
    return std::string(ZSTR_VAL(text), ZSTR_LEN(text));
}

// Ties a queued job to the request that queued it, through the worker's connection.
void send_job_scheduled_event(std::int64_t queueId, std::int64_t jobId) {
    Globals* globals = Globals::instance();
    Request* request = globals ? globals->request() : nullptr;
    // Outside a request, or without the message queue, the event is only logged at level 3 and
    // dropped. Queueing the job itself is not affected.
    if (!request) {
        KLOG(3, "No KorvaPHP request instance, JQ_JOB_SCHEDULED_EVENT will be not sent");
        return;
    }
    if (!MessageQueue::instance()) {
        KLOG(3, "No zmq instance, JQ_JOB_SCHEDULED_EVENT will be not sent");
        return;
    }
    // The request id goes with the queue and job ids, so the daemon can match this job to the
    // request that scheduled it.
    korva::protobuf::JQ::JobId id;
    id.set_queue_id(queueId);
    id.set_job_id(jobId);
    send_to_daemon(Quorix::MessageType::JQ_JOB_SCHEDULED_EVENT, request->id(), &id);
}

// Throws when __construct threw before assigning the connector or was never run on this object.
Connector& connector_of(JobQueueState& state) {
    if (!state.connector) throw Exception(Error::NotInitialized, "The JobQueue has no Job Queue connection");
    return *state.connector;
}

// Throws instead of dereferencing a null pointer when the Queue's native object holds no
// connector.
Connector& connector_of(const Queue& queue) {
    if (!queue.connector()) throw Exception(Error::NotInitialized, "The Queue has no Job Queue connection");
    return *queue.connector();
}

// The class's create handler first builds a default native object, and wrap replaces it with the
// moved-in queue.
void new_queue(zval* out, Queue queue) {
    QueueClass::wrap(out, std::make_unique<Queue>(std::move(queue)));
}

void new_job(zval* out, Job job) {
    JobClass::wrap(out, std::make_unique<Job>(std::move(job)));
}

// Builds a list keyed 0..n-1 in the order the connector returned the jobs. An empty vector gives
// an empty array. The jobs are moved out, so the vector is unusable afterwards.
void return_jobs(zval* return_value, std::vector<Job> jobs) {
    array_init_size(return_value, static_cast<uint32_t>(jobs.size()));
    for (Job& job : jobs) {
        zval entry;
        new_job(&entry, std::move(job));
        add_next_index_zval(return_value, &entry);
    }
}

// When the optional is empty, return_value is left untouched and PHP receives null.
void return_time(zval* return_value, const std::optional<Timestamp>& time) {
    if (time) new_date_time(return_value, *time);
}

}  // namespace

// These class entries stay null until register_queue_classes binds the classes.
zend_class_entry* queue_definition_class() {
    return QueueDefinitionClass::entry();
}
zend_class_entry* queue_class() {
    return QueueClass::entry();
}
zend_class_entry* job_class() {
    return JobClass::entry();
}

}  // namespace KorvaPHP::JQ::Php

using namespace KorvaPHP;
using namespace KorvaPHP::JQ;
using namespace KorvaPHP::JQ::Php;

// ---- JobQueue ---------------------------------------------------------------------------

ZEND_METHOD(Quorix_JobQueue_JobQueue, __construct) {
    // When the endpoint is omitted or null, an empty string goes to get_connector next to the
    // daemon_uri setting.
    zend_string* endpoint = nullptr;
    ZEND_PARSE_PARAMETERS_START(0, 1)
    Z_PARAM_OPTIONAL
    Z_PARAM_STR_OR_NULL(endpoint)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        Globals* globals = Globals::instance();
        if (!globals) throw Exception(Error::NotInitialized, "The Job Queue is not initialized");
        ConnectorSettings settings;
        settings.context = Globals::zeromq_ctx();
        settings.hostName = Globals::host_name();
        // The setting is scaled by 1000 and truncated to int, so a value of 3 gives a timeoutMs of
        // 3000.
        settings.timeoutMs = static_cast<int>(KORVAPHP_G(jobqueue_daemon_connection_timeout) * 1000);
        settings.jobScheduled = send_job_scheduled_event;
        JobQueueClass::self(execute_data).connector = globals->jqConnectorHandler().get_connector(
            endpoint ? text_of(endpoint) : std::string(), std::string(setting_text(KORVAPHP_G(daemon_uri))),
            settings);
    });
}

// The result is keyed by queue id rather than by position. If two queues share an id,
// add_index_zval keeps the later one.
ZEND_METHOD(Quorix_JobQueue_JobQueue, getQueues) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] {
        std::vector<Queue> queues = connector_of(JobQueueClass::self(execute_data)).get_queues();
        array_init_size(return_value, static_cast<uint32_t>(queues.size()));
        for (Queue& queue : queues) {
            // The id is read before the move, because the queue is moved into its PHP wrapper on
            // the next line.
            const std::int64_t id = queue.id();
            zval entry;
            new_queue(&entry, std::move(queue));
            add_index_zval(return_value, static_cast<zend_ulong>(id), &entry);
        }
    });
}

ZEND_METHOD(Quorix_JobQueue_JobQueue, getDefaultQueue) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] {
        new_queue(return_value, connector_of(JobQueueClass::self(execute_data)).get_default_queue());
    });
}

ZEND_METHOD(Quorix_JobQueue_JobQueue, getQueue) {
    zend_string* name;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_STR(name)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        new_queue(return_value, connector_of(JobQueueClass::self(execute_data)).get_queue(text_of(name)));
    });
}

ZEND_METHOD(Quorix_JobQueue_JobQueue, hasQueue) {
    zend_string* name;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_STR(name)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data,
            [&] { RETVAL_BOOL(connector_of(JobQueueClass::self(execute_data)).has_queue(text_of(name))); });
}

ZEND_METHOD(Quorix_JobQueue_JobQueue, addQueue) {
    zend_string* name;
    zval* definition = nullptr;
    ZEND_PARSE_PARAMETERS_START(1, 2)
    Z_PARAM_STR(name)
    Z_PARAM_OPTIONAL
    Z_PARAM_OBJECT_OF_CLASS_OR_NULL(definition, queue_definition_class())
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        Connector& connector = connector_of(JobQueueClass::self(execute_data));
        // Passing nullptr lets create_queue work without a definition when the argument is omitted
        // or null.
        const QueueDefinition* native = definition ? &QueueDefinitionClass::native(definition) : nullptr;
        new_queue(return_value, connector.create_queue(text_of(name), native));
    });
}

ZEND_METHOD(Quorix_JobQueue_JobQueue, modifyQueue) {
    zend_object* queue = nullptr;
    zend_string* name = nullptr;
    zval* definition;
    ZEND_PARSE_PARAMETERS_START(2, 2)
    Z_PARAM_OBJ_OF_CLASS_OR_STR(queue, queue_class(), name)
    Z_PARAM_OBJECT_OF_CLASS(definition, queue_definition_class())
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        Connector& connector = connector_of(JobQueueClass::self(execute_data));
        // Z_PARAM_OBJ_OF_CLASS_OR_STR fills exactly one of queue and name. For a Queue object only
        // its name is used, and the object itself is not updated: the result is a new Queue.
        const std::string queueName = queue ? QueueClass::native(queue).name() : text_of(name);
        new_queue(return_value, connector.modify_queue(queueName, QueueDefinitionClass::native(definition)));
    });
}

ZEND_METHOD(Quorix_JobQueue_JobQueue, deleteQueue) {
    zend_object* queue = nullptr;
    zend_string* name = nullptr;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_OBJ_OF_CLASS_OR_STR(queue, queue_class(), name)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        Connector& connector = connector_of(JobQueueClass::self(execute_data));
        // A Queue object is handed over whole; otherwise only the name string is.
        if (queue) {
            connector.delete_queue(QueueClass::native(queue));
        } else {
            connector.delete_queue(text_of(name));
        }
    });
}

// ---- QueueDefinition --------------------------------------------------------------------

ZEND_METHOD(Quorix_JobQueue_QueueDefinition, __construct) {
    zend_long priority = 0;
    bool priorityIsNull = true;
    zval* options = nullptr;
    ZEND_PARSE_PARAMETERS_START(0, 2)
    Z_PARAM_OPTIONAL
    Z_PARAM_LONG_OR_NULL(priority, priorityIsNull)
    Z_PARAM_OBJECT_OF_CLASS_OR_NULL(options, job_options_class())
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        QueueDefinition& definition = QueueDefinitionClass::self(execute_data);
        // An omitted or null priority becomes 0. Default options are set only when given, so
        // calling the constructor again does not clear options set earlier.
        definition.set_priority(priorityIsNull ? 0 : priority);
        if (options) definition.set_default_options(job_options_of(options));
    });
}

ZEND_METHOD(Quorix_JobQueue_QueueDefinition, getPriority) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data,
            [&] { return_long(return_value, QueueDefinitionClass::self(execute_data).priority()); });
}

ZEND_METHOD(Quorix_JobQueue_QueueDefinition, getDefaultJobOptions) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] {
        const auto& options = QueueDefinitionClass::self(execute_data).default_options();
        // Returns null when the definition has no default options; otherwise returns a new
        // JobOptions object holding a copy.
        if (options) new_job_options(return_value, *options);
    });
}

ZEND_METHOD(Quorix_JobQueue_QueueDefinition, setPriority) {
    zend_long priority;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_LONG(priority)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        QueueDefinitionClass::self(execute_data).set_priority(priority);
        // Returns $this with an added reference, so setters can be chained.
        RETVAL_OBJ_COPY(Z_OBJ(EX(This)));
    });
}

ZEND_METHOD(Quorix_JobQueue_QueueDefinition, setDefaultJobOptions) {
    zval* options;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_OBJECT_OF_CLASS(options, job_options_class())
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        QueueDefinitionClass::self(execute_data).set_default_options(job_options_of(options));
        RETVAL_OBJ_COPY(Z_OBJ(EX(This)));
    });
}

// ---- Queue ------------------------------------------------------------------------------

ZEND_METHOD(Quorix_JobQueue_Queue, getName) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] { return_text(return_value, QueueClass::self(execute_data).name()); });
}

ZEND_METHOD(Quorix_JobQueue_Queue, getId) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] { return_long(return_value, QueueClass::self(execute_data).id()); });
}

ZEND_METHOD(Quorix_JobQueue_Queue, getStatus) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] { return_long(return_value, QueueClass::self(execute_data).status()); });
}

ZEND_METHOD(Quorix_JobQueue_Queue, getDefinition) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] {
        // The definition is copied into a new object, so changing the result does not affect this
        // Queue.
        QueueDefinitionClass::wrap(
            return_value, std::make_unique<QueueDefinition>(QueueClass::self(execute_data).definition()));
    });
}

ZEND_METHOD(Quorix_JobQueue_Queue, refresh) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] {
        Queue& queue = QueueClass::self(execute_data);
        // The connector receives this object's own native Queue by mutable reference, so whatever
        // it refreshes is seen through this PHP object.
        connector_of(queue).refresh_queue(queue);
    });
}

ZEND_METHOD(Quorix_JobQueue_Queue, suspend) {
    // An omitted timeout passes 0 to the connector.
    zend_long timeout = 0;
    ZEND_PARSE_PARAMETERS_START(0, 1)
    Z_PARAM_OPTIONAL
    Z_PARAM_LONG(timeout)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        Queue& queue = QueueClass::self(execute_data);
        connector_of(queue).suspend_queue(queue, timeout);
    });
}

ZEND_METHOD(Quorix_JobQueue_Queue, resume) {
    zend_long timeout = 0;
    ZEND_PARSE_PARAMETERS_START(0, 1)
    Z_PARAM_OPTIONAL
    Z_PARAM_LONG(timeout)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        Queue& queue = QueueClass::self(execute_data);
        connector_of(queue).resume_queue(queue, timeout);
    });
}

ZEND_METHOD(Quorix_JobQueue_Queue, getJobs) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] {
        const Queue& queue = QueueClass::self(execute_data);
        return_jobs(return_value, connector_of(queue).get_jobs(queue));
    });
}

ZEND_METHOD(Quorix_JobQueue_Queue, getJobsByName) {
    zend_string* name;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_STR(name)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        const Queue& queue = QueueClass::self(execute_data);
        return_jobs(return_value, connector_of(queue).get_jobs_by_name(queue, text_of(name)));
    });
}

ZEND_METHOD(Quorix_JobQueue_Queue, getJob) {
    zend_long id;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_LONG(id)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        const Queue& queue = QueueClass::self(execute_data);
        // The queue is passed so the connector can look the job up in this queue; Job::refresh
        // passes nullptr instead.
        new_job(return_value, connector_of(queue).get_job(id, &queue));
    });
}

ZEND_METHOD(Quorix_JobQueue_Queue, scheduleJob) {
    zval* definition;
    zval* schedule = nullptr;
    zval* options = nullptr;
    ZEND_PARSE_PARAMETERS_START(1, 3)
    Z_PARAM_OBJECT_OF_CLASS(definition, job_definition_interface())
    Z_PARAM_OPTIONAL
    Z_PARAM_OBJECT_OF_CLASS_OR_NULL(schedule, schedule_interface())
    Z_PARAM_OBJECT_OF_CLASS_OR_NULL(options, job_options_class())
    ZEND_PARSE_PARAMETERS_END();
    // PHP takes the schedule before the options, but queue_job takes options first. Omitted or
    // null arguments become nullptr.
    jq_call(execute_data, [&] {
        const Queue& queue = QueueClass::self(execute_data);
        Connector& connector = connector_of(queue);
        new_job(return_value, connector.queue_job(queue, job_definition_of(definition),
                                                  options ? &job_options_of(options) : nullptr,
                                                  schedule ? &schedule_of(schedule) : nullptr));
    });
}

ZEND_METHOD(Quorix_JobQueue_Queue, cancelJob) {
    zend_object* job = nullptr;
    zend_long id = 0;
    ZEND_PARSE_PARAMETERS_START(1, 1)
    Z_PARAM_OBJ_OF_CLASS_OR_LONG(job, job_class(), id)
    ZEND_PARSE_PARAMETERS_END();
    jq_call(execute_data, [&] {
        // A Job object supplies its own id, and its queue is not compared with this one. An
        // integer must not be negative: 0 is accepted, -1 throws InvalidArgument before any
        // connector call.
        if (job) {
            id = JobClass::native(job).id();
        } else if (id < 0) {
            throw Exception(Error::InvalidArgument, "Invalid $job value");
        }
        const Queue& queue = QueueClass::self(execute_data);
        connector_of(queue).delete_job(queue, id);
    });
}

// ---- Job --------------------------------------------------------------------------------

ZEND_METHOD(Quorix_JobQueue_Job, getQueueName) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] { return_text(return_value, JobClass::self(execute_data).queue_name()); });
}

ZEND_METHOD(Quorix_JobQueue_Job, getId) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] { return_long(return_value, JobClass::self(execute_data).id()); });
}

ZEND_METHOD(Quorix_JobQueue_Job, getRetryCount) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] { return_long(return_value, JobClass::self(execute_data).retry_count()); });
}

ZEND_METHOD(Quorix_JobQueue_Job, getStatus) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] {
        const Job::Status status = JobClass::self(execute_data).status();
        // An Unset status returns null instead of a number.
        if (status != Job::Status::Unset) return_long(return_value, status);
    });
}

ZEND_METHOD(Quorix_JobQueue_Job, getJobDefinition) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] {
        // Returns null when the job carries no definition.
        if (const JobDefinition* definition = JobClass::self(execute_data).definition()) {
            new_job_definition(return_value, *definition);
        }
    });
}

ZEND_METHOD(Quorix_JobQueue_Job, getSchedule) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] {
        const Schedule* schedule = JobClass::self(execute_data).schedule();
        // Unlike the other getters, a missing schedule throws NotInitialized instead of returning
        // null.
        if (!schedule) throw Exception(Error::NotInitialized, "The Job is not properly initialized");
        new_schedule(return_value, *schedule);
    });
}

ZEND_METHOD(Quorix_JobQueue_Job, getJobOptions) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] { new_job_options(return_value, JobClass::self(execute_data).options()); });
}

ZEND_METHOD(Quorix_JobQueue_Job, getOutput) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] { return_text(return_value, JobClass::self(execute_data).output()); });
}

ZEND_METHOD(Quorix_JobQueue_Job, getCreationTime) {
    ZEND_PARSE_PARAMETERS_NONE();
    // new_date_time gives null for the zero time.
    jq_call(execute_data, [&] { new_date_time(return_value, JobClass::self(execute_data).creation_time()); });
}

ZEND_METHOD(Quorix_JobQueue_Job, getScheduledTime) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] { return_time(return_value, JobClass::self(execute_data).scheduled_time()); });
}

ZEND_METHOD(Quorix_JobQueue_Job, getCompletionTime) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] { return_time(return_value, JobClass::self(execute_data).completion_time()); });
}

ZEND_METHOD(Quorix_JobQueue_Job, refresh) {
    ZEND_PARSE_PARAMETERS_NONE();
    jq_call(execute_data, [&] {
        Job& job = JobClass::self(execute_data);
        // The connector is checked first, because a default-built Job has nothing to fetch
        // through.
        if (!job.connector()) throw Exception(Error::NotInitialized, "The Job has no Job Queue connection");
        // Overwrites the whole native Job with the one fetched by id without a queue. This PHP
        // object keeps its identity but takes every field of the fresh copy.
        job = job.connector()->get_job(job.id(), nullptr);
    });
}

#include "jq/php/jq_job_queue_arginfo.h"

namespace KorvaPHP::JQ::Php {

bool register_job_queue_class() {
    // On failure nothing is bound, and false stops minit's chain.
    zend_class_entry* entry = register_class_Quorix_JobQueue_JobQueue();
    if (!entry) return false;
    // A connection is not copied: cloning a JobQueue is refused by the engine.
    JobQueueClass::bind(entry, false);
    return true;
}

bool register_queue_classes() {
    zend_class_entry* definition = register_class_Quorix_JobQueue_QueueDefinition();
    zend_class_entry* queue = register_class_Quorix_JobQueue_Queue();
    zend_class_entry* job = register_class_Quorix_JobQueue_Job();
    // Binding happens only after all three classes are registered. If one fails, the others are
    // left without native handlers and false is returned.
    if (!definition || !queue || !job) return false;
    QueueDefinitionClass::bind(definition);
    QueueClass::bind(queue);
    JobClass::bind(job);
    return true;
}

}  // namespace KorvaPHP::JQ::Php
