#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jq/jq_exception.h"
#include "jq/jq_job.h"
#include "jq/jq_queue.h"
#include "transport/quorix_message.h"
#include "transport/zmq_owners.h"

namespace google::protobuf {
class MessageLite;
}

namespace KorvaPHP::JQ {

class JobDefinition;
class JobOptions;
class Schedule;

// What a connector takes from its process: the ZeroMQ context, the host name it
// logs in with, the reply time-out, and where to report a queued job.
struct ConnectorSettings {
    const ZMQ::Context* context = nullptr;
    std::optional<std::string> hostName;
    int timeoutMs = 3000;
    // Told about every job the daemon accepted (queue id, job id).
    std::function<void(std::int64_t, std::int64_t)> jobScheduled;
};

// One request/reply connection to the daemon's job service on the PHP thread.
// Every operation is one exchange that waits at most the time-out for its reply and
// throws JQ::Exception on any failure, after closing the socket so that the next
// request starts on a fresh one.
class Connector {
  public:
    explicit Connector(ConnectorSettings settings);
    ~Connector();
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // Connects and logs in; `self` is the shared pointer that queues and jobs will hold.
    void init(const std::string& uri, const std::weak_ptr<Connector>& self);
    bool initialized() const { return initialized_; }
    bool connected() const { return connected_; }
    bool logged_in() const { return loggedIn_; }
    const std::string& endpoint() const { return endpoint_; }

    std::vector<Queue> get_queues();
    Queue get_queue(const std::string& name);
    Queue get_default_queue();
    // Overwrites `queue` with the daemon's view of it (asked by its id as it stands).
    void refresh_queue(Queue& queue);
    bool has_queue(const std::string& name);
    Queue create_queue(const std::string& name, const QueueDefinition* definition);
    Queue modify_queue(const std::string& name, const QueueDefinition& definition);
    void delete_queue(const std::string& name);
    void delete_queue(std::int64_t id);
    // Validates the queue, deletes it and marks the object deleted.
    void delete_queue(Queue& queue);
    bool is_queue_suspended(const Queue& queue);
    // With a positive time-out, waits until the daemon reports the new state or the
    // time-out has elapsed (wall time, exchanges included).
    void suspend_queue(Queue& queue, long timeoutSeconds);
    void resume_queue(Queue& queue, long timeoutSeconds);
    Job queue_job(const Queue& queue, const JobDefinition& definition, const JobOptions* options,
                  const Schedule* schedule);
    Job get_job(std::int64_t id, const Queue* queue);
    std::vector<Job> get_jobs(const Queue& queue);
    std::vector<Job> get_jobs_by_name(const Queue& queue, const std::string& name);
    void delete_job(const Queue& queue, std::int64_t id);

    void validate_queue(const Queue& queue) const;

  private:
    void connect();
    void disconnect();
    void login();
    // One exchange: sends `type` with `payload`, returns the reply of `expected` type.
    Quorix::Message exchange(Quorix::MessageType type, const google::protobuf::MessageLite& payload,
                             Quorix::MessageType expected);
    void send_msg(Quorix::Message& message);
    Quorix::Message recv_msg(Quorix::MessageType expected);
    void done_exchange(Quorix::MessageType type, const google::protobuf::MessageLite& payload);
    korva::protobuf::JQ::QueueList fetch_queues(const korva::protobuf::JQ::QueueIdList& ids, Error parseKind,
                                                const char* parseText);
    korva::protobuf::JQ::JobList fetch_jobs(const korva::protobuf::JQ::JobId& id);
    Queue one_queue(const korva::protobuf::JQ::QueueIdList& ids, Error parseKind, const char* sizeText);
    bool result_exchange(Quorix::MessageType type, const google::protobuf::MessageLite& payload);
    Queue queue_exchange(Quorix::MessageType type, const AttrList& attributes, const char* parseText);
    void wait_for_state(Queue& queue, bool suspended, long timeoutSeconds);
    std::vector<Job> jobs_of(const korva::protobuf::JQ::JobList& list);

    std::weak_ptr<Connector> self_;
    bool initialized_ = false;
    bool connected_ = false;
    bool loggedIn_ = false;
    ConnectorSettings settings_;
    std::unique_ptr<ZMQ::Socket> socket_;
    std::string endpoint_;
    std::string hostName_;
};

// The process's connectors, one per endpoint text, kept for the life of the process.
class ConnectorHandler {
  public:
    // The connector of `uri` (`defaultUri` when empty). A new one is kept only when it
    // connected and logged in; otherwise the failure is thrown and nothing is kept.
    std::shared_ptr<Connector> get_connector(const std::string& uri, const std::string& defaultUri,
                                             const ConnectorSettings& settings);

  private:
    std::map<std::string, std::shared_ptr<Connector>> connectors_;
};

}  // namespace KorvaPHP::JQ
