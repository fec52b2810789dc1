/*
 * Builds a Queue from a daemon reply, clamping an out-of-range status to Unknown.
 */
#include "jq/jq_queue.h"

namespace KorvaPHP::JQ {

// A status such as -1 or 7 becomes Unknown; only this constructor marks the queue valid.
Queue::Queue(const korva::protobuf::JQ::Queue& reply, std::shared_ptr<Connector> connector)
    : connector_(std::move(connector)),
      valid_(true),
      status_(reply.status() < 0 || reply.status() > static_cast<int>(Status::Unknown)
                  ? Status::Unknown
                  : static_cast<Status>(reply.status())),
      name_(reply.name()),
      id_(reply.id()),
      definition_(QueueDefinition::from_protobuf(reply.definition())) {}

}  // namespace KorvaPHP::JQ
