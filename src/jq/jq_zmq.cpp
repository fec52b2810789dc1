/*
 * Carries every Job Queue operation to the daemon over a single ZeroMQ REQ socket. init connects
 * and logs in; after that, each public method builds a protobuf payload and hands it to exchange,
 * which sends it, polls for the reply within the time-out, checks the envelope and turns a NACK
 * into a JQ::Exception of the matching kind. When an exchange throws, the socket is dropped, and
 * send_msg reconnects lazily on the next request. Queues and jobs returned hold the connector
 * through self_, and validate_queue uses that pointer to reject objects belonging to another
 * connection. ConnectorHandler keeps one connector per endpoint text.
 */
#include "jq/jq_zmq.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "jq/jq_job_definition.h"
#include "jq/jq_job_options.h"
#include "jq/jq_schedule.h"
#include "korvaphp.pb.h"
#include "login.pb.h"
#include "support/klogger.h"
#include "support/ktime.h"

namespace KorvaPHP::JQ {

namespace {

namespace pb = korva::protobuf;
using Quorix::MessageType;
using Attr = pb::JQ::AttrList;

// NACK codes 0 through 8 are cast straight to Error; any other code becomes ServerError.
constexpr std::uint8_t kHighestNackKind = 8;
// Pause between the state polls of wait_for_state.
constexpr auto kStatePollInterval = std::chrono::milliseconds(10);

// Logs at level 1, then throws; being noreturn, the switch cases in recv_msg that call it need no
// break.
[[noreturn]] void fail(Error kind, const std::string& text) {
    KLOG(1, "{}", text);
    throw Exception(kind, text);
}

// A queue identifier with only the id set; queue_by_name sets only the name.
pb::JQ::QueueId queue_by_id(std::int64_t id) {
    pb::JQ::QueueId queueId;
    queueId.set_id(id);
    return queueId;
}

pb::JQ::QueueId queue_by_name(const std::string& name) {
    pb::JQ::QueueId queueId;
    queueId.set_name(name);
    return queueId;
}

// Wraps a single identifier as the list form the queue requests take.
pb::JQ::QueueIdList list_of(pb::JQ::QueueId id) {
    pb::JQ::QueueIdList list;
    *list.add_ids() = std::move(id);
    return list;
}

// The kind a daemon's refusal selects: its code, where codes past the known ones mean a server error.
Error nack_kind(std::int32_t code) {
    // For example, code 3 becomes static_cast<Error>(3), while -1 or 12 becomes ServerError.
    if (code < 0 || code > kHighestNackKind) return Error::ServerError;
    return static_cast<Error>(code);
}

}  // namespace

// Nothing connects here; init must be called before any operation.
Connector::Connector(ConnectorSettings settings) : settings_(std::move(settings)) {
    KLOG(3, "Job Queue connector instance {} created", static_cast<const void*>(this));
}

Connector::~Connector() {
    // Closes the socket, if any, so that a destroyed connector leaves no open connection.
    disconnect();
    KLOG(3, "Job Queue connector instance {} destroyed", static_cast<const void*>(this));
}

void Connector::init(const std::string& uri, const std::weak_ptr<Connector>& self) {
    // The host name is checked first, so a missing one fails before any socket is created.
    if (!settings_.hostName) fail(Error::NotInitialized, "Failed to get host name");
    // self_ is stored before connecting, so every Queue or Job later built from a reply can hold
    // the shared connector.
    self_ = self;
    hostName_ = *settings_.hostName;
    endpoint_ = uri;
    connect();
    login();
    // Set only when both connect and login succeed, since each of them throws on failure.
    initialized_ = true;
}

void Connector::connect() {
    KLOG(4, "connecting to the Job Queue daemon socket {}", endpoint_);
    // The old socket goes first and connected_ stays false until every step succeeds, so a failure
    // part-way leaves no socket behind.
    socket_.reset();
    connected_ = false;
    if (!settings_.context)
        fail(Error::NetworkError, "Failed to create the Job Queue daemon socket: no context");
    auto socket = std::make_unique<ZMQ::Socket>(*settings_.context, ZMQ_REQ);
    if (!socket->valid()) {
        fail(Error::NetworkError, fmt::format("Failed to create the Job Queue daemon socket: {}",
                                              ZMQ::errnoAsString(socket->lastErrno())));
    }
    // With linger 0, closing the socket discards pending messages instead of blocking on them.
    if (!socket->setLinger(0)) {
        fail(Error::NetworkError,
             fmt::format("Failed to set the ZMQ_LINGER option: {}", ZMQ::errnoAsString(socket->lastErrno())));
    }
    if (!socket->connect(endpoint_)) {
        fail(Error::NetworkError, fmt::format("Failed to connect the Job Queue daemon socket to '{}': {}",
                                              endpoint_, ZMQ::errnoAsString(socket->lastErrno())));
    }
    // The socket is kept only after it has been created, configured and connected.
    socket_ = std::move(socket);
    connected_ = true;
    KLOG(3, "Connected to the Job Queue daemon socket {}", endpoint_);
}

void Connector::disconnect() {
    if (!socket_) return;
    KLOG(4, "closing the job queue daemon socket");
    if (connected_) {
        // A failed disconnect is only logged; the socket is still released below.
        if (!socket_->disconnect(endpoint_)) {
            KLOG(1, "Failed to disconnect the Job Queue daemon socket from {}: {}", endpoint_,
                 ZMQ::errnoAsString(socket_->lastErrno()));
        }
        connected_ = false;
    }
    socket_.reset();
    KLOG(3, "Disconnected from the Job Queue daemon socket {}", endpoint_);
}

void Connector::login() {
    pb::Login::Login request;
    request.set_host_name(hostName_);
    // Login is an ordinary exchange, so it fails on time-out, a NACK or a reply other than
    // LOGIN_ACK.
    exchange(MessageType::LOGIN, request, MessageType::LOGIN_ACK);
    loggedIn_ = true;
    KLOG(4, "Logged in to the Job Queue daemon");
}

Quorix::Message Connector::exchange(MessageType type, const google::protobuf::MessageLite& payload,
                                    MessageType expected) {
    Quorix::Message request = Quorix::Message::fromProto(type, payload);
    try {
        send_msg(request);
        return recv_msg(expected);
    } catch (const Exception&) {
        // A REQ socket that sent without receiving cannot send again: start over next time.
        disconnect();
        // Rethrowing keeps the original kind and text for the PHP layer.
        throw;
    }
}

void Connector::send_msg(Quorix::Message& message) {
    // Reconnects when an earlier failed exchange has dropped the socket.
    if (!connected_) connect();
    // A message that could not be built from its payload is reported as a network error, before
    // anything is sent.
    if (!message.valid())
        fail(Error::NetworkError, "Failed to send a request to the Job Queue daemon: no message");
    if (!socket_->send(message)) {
        fail(Error::NetworkError, fmt::format("Failed to send a request to the Job Queue daemon: {}",
                                              ZMQ::errnoAsString(socket_->lastErrno())));
    }
}

Quorix::Message Connector::recv_msg(MessageType expected) {
    // Waits at most settings_.timeoutMs (3000 ms by default) for the reply.
    switch (socket_->pollIn(settings_.timeoutMs)) {
        case ZMQ::Socket::PollResult::Failed:
            fail(Error::NetworkError,
                 fmt::format("0mq poll error: {}", ZMQ::errnoAsString(socket_->lastErrno())));
        case ZMQ::Socket::PollResult::TimedOut:
            fail(Error::Timeout, "Timed out waiting for a response from the job Queue Daemon");
        case ZMQ::Socket::PollResult::Readable:
            break;
    }
    Quorix::Message reply;
    if (!socket_->receive(reply)) {
        fail(Error::NetworkError, fmt::format("Failed to read response from the Job Queue daemon: {}",
                                              ZMQ::errnoAsString(socket_->lastErrno())));
    }
    // The envelope check reports at most one fault: version, API, NACK or an unexpected type.
    const Quorix::EnvelopeCheck check = Quorix::checkEnvelope(reply, expected);
    switch (check.fault) {
        case Quorix::EnvelopeFault::None:
            return reply;
        case Quorix::EnvelopeFault::Version:
            fail(Error::NetworkError,
                 fmt::format("Received invalid message version {} (expected {}) from the Job Queue daemon",
                             check.version, Quorix::kEnvelopeVersion));
        case Quorix::EnvelopeFault::Api:
            fail(
                Error::NetworkError,
                fmt::format("Received invalid message API version {} (expected {}) from the Job Queue daemon",
                            check.apiNumber, Quorix::kProtocolApi));
        case Quorix::EnvelopeFault::Nack: {
            pb::KorvaPHP::Error refusal;
            // A NACK carries an error payload; if it does not parse, the daemon's reason is lost
            // and a network error is raised instead.
            if (!reply.parsePayload(refusal)) {
                fail(Error::NetworkError, "Failed to parse NACK message from the Job Queue daemon");
            }
            // The daemon's code chooses the exception kind and its message becomes the exception
            // text, for example code 1 gives static_cast<Error>(1).
            fail(nack_kind(refusal.code()), refusal.message());
        }
        case Quorix::EnvelopeFault::Type:
            // A reply of the wrong type falls through to the server error below, which names both
            // types.
            break;
    }
    fail(Error::ServerError, fmt::format("Job Queue daemon responded with an invalid message {} (expected {}",
                                         check.type, expected));
}

void Connector::done_exchange(MessageType type, const google::protobuf::MessageLite& payload) {
    // Only the reply type matters here; a JQ_DONE reply has nothing to parse.
    exchange(type, payload, MessageType::JQ_DONE);
}

// Callers choose the error kind and text used when the queue list fails to parse.
pb::JQ::QueueList Connector::fetch_queues(const pb::JQ::QueueIdList& ids, Error parseKind,
                                          const char* parseText) {
    const Quorix::Message reply = exchange(MessageType::JQ_GET_QUEUES, ids, MessageType::JQ_QUEUES);
    pb::JQ::QueueList list;
    if (!reply.parsePayload(list)) fail(parseKind, parseText);
    return list;
}

Queue Connector::one_queue(const pb::JQ::QueueIdList& ids, Error parseKind, const char* sizeText) {
    const pb::JQ::QueueList list =
        fetch_queues(ids, parseKind, "Failed to parse JQ_QUEUES message from the Job Queue daemon");
    // Anything other than exactly one queue, none or several, is a server error carrying the
    // caller's text.
    if (list.queues_size() != 1) fail(Error::ServerError, sizeText);
    return Queue(list.queues(0), self_.lock());
}

std::vector<Queue> Connector::get_queues() {
    // Sends an empty id list and wraps every queue the daemon returns.
    const pb::JQ::QueueList list =
        fetch_queues(pb::JQ::QueueIdList(), Error::NetworkError,
                     "Failed to parse JQ_QUEUES message from the Job Queue daemon");
    std::vector<Queue> queues;
    queues.reserve(static_cast<std::size_t>(list.queues_size()));
    for (const auto& queue : list.queues())
        queues.emplace_back(queue, self_.lock());
    return queues;
}

Queue Connector::get_queue(const std::string& name) {
    return one_queue(list_of(queue_by_name(name)), Error::ServerError,
                     "Failed to retrieve queue from the Job Queue daemon");
}

Queue Connector::get_default_queue() {
    // The default queue is requested by id 0.
    return one_queue(list_of(queue_by_id(0)), Error::NetworkError,
                     "Failed to retrieve default queue from the Job Queue daemon");
}

void Connector::refresh_queue(Queue& queue) {
    // The request uses the id the object has now; on success the whole object, connector included,
    // is replaced.
    const pb::JQ::QueueList list = fetch_queues(list_of(queue_by_id(queue.id())), Error::ServerError,
                                                "Failed to parse JQ_QUEUES message from the daemon");
    if (list.queues_size() != 1) fail(Error::ServerError, "Failed to refresh queue from the daemon");
    queue = Queue(list.queues(0), self_.lock());
}

bool Connector::result_exchange(MessageType type, const google::protobuf::MessageLite& payload) {
    const Quorix::Message reply = exchange(type, payload, MessageType::JQ_RESULT);
    pb::JQ::Result result;
    if (!reply.parsePayload(result)) {
        fail(Error::ServerError, "Failed to parse JQ_RESULT message from the Job Queue daemon");
    }
    // The daemon's boolean answer, used by has_queue and is_queue_suspended.
    return result.value();
}

bool Connector::has_queue(const std::string& name) {
    return result_exchange(MessageType::JQ_HAS_QUEUE, queue_by_name(name));
}

Queue Connector::queue_exchange(MessageType type, const AttrList& attributes, const char* parseText) {
    const Quorix::Message reply = exchange(type, attributes, MessageType::JQ_QUEUE);
    pb::JQ::Queue queue;
    if (!reply.parsePayload(queue)) fail(Error::ServerError, parseText);
    return Queue(queue, self_.lock());
}

Queue Connector::create_queue(const std::string& name, const QueueDefinition* definition) {
    AttrList attributes;
    attr::put_string(attributes, Attr::QUEUE_NAME, name);
    // Without a definition, only the name is sent.
    if (definition) definition->to_protobuf(attributes);
    return queue_exchange(MessageType::JQ_CREATE_QUEUE, attributes,
                          "Failed to parse JQ_QUEUE_CREATED message from the Job Queue daemon");
}

Queue Connector::modify_queue(const std::string& name, const QueueDefinition& definition) {
    AttrList attributes;
    attr::put_string(attributes, Attr::QUEUE_NAME, name);
    definition.to_protobuf(attributes);
    return queue_exchange(MessageType::JQ_MODIFY_QUEUE, attributes,
                          "Failed to parse JQ_QUEUE_MODIFY message from the Job Queue daemon");
}

void Connector::delete_queue(const std::string& name) {
    done_exchange(MessageType::JQ_DELETE_QUEUE, queue_by_name(name));
}

void Connector::delete_queue(std::int64_t id) {
    done_exchange(MessageType::JQ_DELETE_QUEUE, queue_by_id(id));
}

void Connector::delete_queue(Queue& queue) {
    // Validation runs first, so an invalid or foreign Queue never reaches the daemon.
    validate_queue(queue);
    delete_queue(queue.id());
    // Reached only when the daemon answered JQ_DONE, because a failure throws before this line.
    queue.set_status(Queue::Status::Deleted);
}

bool Connector::is_queue_suspended(const Queue& queue) {
    validate_queue(queue);
    return result_exchange(MessageType::JQ_IS_QUEUE_SUSPENDED, queue_by_id(queue.id()));
}

void Connector::suspend_queue(Queue& queue, long timeoutSeconds) {
    validate_queue(queue);
    // The request is acknowledged first; the wait below then confirms that the state has changed.
    done_exchange(MessageType::JQ_SUSPEND_QUEUE, queue_by_id(queue.id()));
    wait_for_state(queue, true, timeoutSeconds);
}

void Connector::resume_queue(Queue& queue, long timeoutSeconds) {
    validate_queue(queue);
    done_exchange(MessageType::JQ_RESUME_QUEUE, queue_by_id(queue.id()));
    wait_for_state(queue, false, timeoutSeconds);
}

void Connector::wait_for_state(Queue& queue, bool suspended, long timeoutSeconds) {
    // A zero or negative time-out returns at once, without polling and without updating the
    // object's status.
    if (timeoutSeconds <= 0) return;
    // The budget is wall time: a slow daemon's exchanges count as much as the pauses between them.
    const KTime deadline = KTime::monotonicClock() + KTime(timeoutSeconds, 0);
    // Each round is one full exchange. The state is tested before the deadline, so a state reached
    // late still succeeds; with 2 s, polling runs every 10 ms plus the exchange time until about 2
    // s have passed.
    while (is_queue_suspended(queue) != suspended) {
        if (KTime::monotonicClock() >= deadline) {
            fail(Error::Timeout, suspended ? "Timed out waiting for the queue to be suspended"
                                           : "Timed out waiting for the queue to be resumed");
        }
        std::this_thread::sleep_for(kStatePollInterval);
    }
    // The local status changes only once the daemon has reported the new state.
    queue.set_status(suspended ? Queue::Status::Suspended : Queue::Status::Running);
}

Job Connector::queue_job(const Queue& queue, const JobDefinition& definition, const JobOptions* options,
                         const Schedule* schedule) {
    validate_queue(queue);
    AttrList attributes;
    // The queue id goes first, then the definition's attributes, then any options and schedule.
    attr::put_int(attributes, Attr::JOB_QUEUE_ID, queue.id());
    definition.to_protobuf(attributes);
    if (options) options->to_protobuf(attributes);
    if (schedule) schedule->to_protobuf(attributes);
    const Quorix::Message reply = exchange(MessageType::JQ_QUEUE_JOB, attributes, MessageType::JQ_JOB);
    pb::JQ::Job job;
    if (!reply.parsePayload(job)) {
        fail(Error::ServerError, "Failed to parse JQ_JOB_SCHEDULED message from the Job Queue daemon");
    }
    // The callback runs only after the reply has parsed, with the ids the daemon assigned.
    if (settings_.jobScheduled) settings_.jobScheduled(job.queue_id(), job.id());
    return Job(job, self_.lock());
}

pb::JQ::JobList Connector::fetch_jobs(const pb::JQ::JobId& id) {
    pb::JQ::JobIdList ids;
    *ids.add_ids() = id;
    const Quorix::Message reply = exchange(MessageType::JQ_GET_JOBS, ids, MessageType::JQ_JOBS);
    pb::JQ::JobList list;
    if (!reply.parsePayload(list))
        fail(Error::ServerError, "Failed to parse JQ_JOBS message from the Job Queue daemon");
    return list;
}

std::vector<Job> Connector::jobs_of(const pb::JQ::JobList& list) {
    std::vector<Job> jobs;
    jobs.reserve(static_cast<std::size_t>(list.jobs_size()));
    for (const auto& job : list.jobs())
        jobs.emplace_back(job, self_.lock());
    return jobs;
}

Job Connector::get_job(std::int64_t id, const Queue* queue) {
    pb::JQ::JobId jobId;
    // Without a queue, only the job id is sent.
    if (queue) {
        validate_queue(*queue);
        jobId.set_queue_id(queue->id());
    }
    jobId.set_job_id(id);
    const pb::JQ::JobList list = fetch_jobs(jobId);
    // Exactly one job must come back; none or several is a server error.
    if (list.jobs_size() != 1) fail(Error::ServerError, "Failed to retrieve job from the Job Queue daemon");
    return Job(list.jobs(0), self_.lock());
}

std::vector<Job> Connector::get_jobs(const Queue& queue) {
    validate_queue(queue);
    pb::JQ::JobId jobId;
    jobId.set_queue_id(queue.id());
    return jobs_of(fetch_jobs(jobId));
}

std::vector<Job> Connector::get_jobs_by_name(const Queue& queue, const std::string& name) {
    validate_queue(queue);
    pb::JQ::JobId jobId;
    jobId.set_queue_id(queue.id());
    // The name narrows the search to the jobs of this queue that carry it.
    jobId.set_job_name(name);
    return jobs_of(fetch_jobs(jobId));
}

void Connector::delete_job(const Queue& queue, std::int64_t id) {
    validate_queue(queue);
    pb::JQ::JobId jobId;
    jobId.set_queue_id(queue.id());
    jobId.set_job_id(id);
    done_exchange(MessageType::JQ_DELETE_JOB, jobId);
}

void Connector::validate_queue(const Queue& queue) const {
    // Rejects a default-constructed Queue (not valid), one marked deleted, and one with id 0.
    if (!queue.valid() || queue.status() == Queue::Status::Deleted || queue.id() == 0) {
        fail(Error::InvalidArgument,
             "The Queue object is not valid (deleted or never added to the Job Queue)");
    }
    // Ownership is a pointer comparison, so a Queue from another endpoint's connector is refused
    // even when the ids match.
    if (queue.connector().get() != this) {
        fail(Error::InvalidArgument, "The Queue object does not belong to this Job Queue connection");
    }
}

std::shared_ptr<Connector> ConnectorHandler::get_connector(const std::string& uri,
                                                           const std::string& defaultUri,
                                                           const ConnectorSettings& settings) {
    // An empty uri selects defaultUri; the map is keyed by this text, so two spellings of one
    // address give two connectors.
    const std::string& endpoint = uri.empty() ? defaultUri : uri;
    if (auto found = connectors_.find(endpoint); found != connectors_.end()) return found->second;
    auto connector = std::make_shared<Connector>(settings);
    // If init throws, nothing is stored, and the new connector is destroyed with its last shared
    // pointer, which also disconnects it.
    connector->init(endpoint, connector);
    connectors_.emplace(endpoint, connector);
    return connector;
}

}  // namespace KorvaPHP::JQ
