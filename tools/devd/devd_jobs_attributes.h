#pragma once

#include <variant>

#include "devd/devd_jobs_model.h"
#include "jq.pb.h"

// Reads the attribute lists of JQ_QUEUE_JOB, JQ_CREATE_QUEUE and JQ_MODIFY_QUEUE. The
// daemon is strict where a client is lenient: a value of the wrong kind or out of range,
// or an attribute it does not know, refuses the request, so that a client's mistake shows.
namespace Devd::Jobs {

template <typename T>
using Decoded = std::variant<T, Refusal>;

Decoded<JobSpec> decodeJob(const korva::protobuf::JQ::AttrList& attributes);
// A queue's name, priority and default job options; the name may be missing (a stored
// definition has none).
Decoded<QueueSpec> decodeQueue(const korva::protobuf::JQ::AttrList& attributes);

// The queue-level part of a queue's attributes (the name removed), as replies carry it.
korva::protobuf::JQ::AttrList queueDefinition(const korva::protobuf::JQ::AttrList& attributes);

}  // namespace Devd::Jobs
