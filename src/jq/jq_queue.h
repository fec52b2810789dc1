#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "jq/jq_queue_definition.h"

namespace KorvaPHP::JQ {

class Connector;

// One job queue as the daemon last described it.
class Queue {
  public:
    enum class Status : std::uint8_t { Running = 0, Suspended = 1, Deleted = 2, Unknown = 3 };

    Queue() = default;
    // Built from a daemon reply: usable with the connector that received it.
    Queue(const korva::protobuf::JQ::Queue& reply, std::shared_ptr<Connector> connector);

    const std::shared_ptr<Connector>& connector() const { return connector_; }
    bool valid() const { return valid_; }
    Status status() const { return status_; }
    void set_status(Status status) { status_ = status; }
    const std::string& name() const { return name_; }
    std::int64_t id() const { return id_; }
    const QueueDefinition& definition() const { return definition_; }

  private:
    std::shared_ptr<Connector> connector_;
    bool valid_ = false;
    Status status_ = Status::Unknown;
    std::string name_;
    std::int64_t id_ = -1;
    QueueDefinition definition_;
};

}  // namespace KorvaPHP::JQ
