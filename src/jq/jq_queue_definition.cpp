/*
 * Converts a queue's priority and default job options to and from attribute lists, keeping the
 * priority within 0..3.
 */
#include "jq/jq_queue_definition.h"

#include "jq/jq_exception.h"
#include "support/klogger.h"

namespace KorvaPHP::JQ {

namespace {
using Attr = korva::protobuf::JQ::AttrList;
// Queue-level numbers end with the last default job option.
constexpr int kLastQueueAttribute = Attr::QUEUE_JOB_MAX_RETRY_WAIT_TIME;
}  // namespace

void QueueDefinition::set_priority(std::int64_t priority) {
    if (priority < 0 || priority > kMaxPriority)
        throw Exception(Error::InvalidArgument, "Invalid $priority value");
    // The range check above guarantees the value fits in uint8_t.
    priority_ = static_cast<std::uint8_t>(priority);
}

void QueueDefinition::to_protobuf(AttrList& attributes) const {
    // An engaged priority of 0 is still written; only an unset priority is omitted.
    if (priority_) attr::put_int(attributes, Attr::QUEUE_PRIORITY, *priority_);
    if (defaultOptions_) defaultOptions_->to_protobuf(attributes, JobOptions::Level::Queue);
}

QueueDefinition QueueDefinition::from_protobuf(const AttrList& attributes) {
    QueueDefinition definition;
    for (const auto& [number, value] : attributes.attributes()) {
        // Attributes past the queue-level range are only logged, never rejected.
        if (number > kLastQueueAttribute) KLOG(1, "Invalid queue attribute {}", number);
    }
    if (attributes.attributes().contains(Attr::QUEUE_PRIORITY)) {
        const auto priority = attr::get_int(attributes, Attr::QUEUE_PRIORITY);
        // An unreadable or out-of-range priority, such as 5, is logged and left unset instead of
        // failing the whole definition.
        if (priority && *priority >= 0 && *priority <= kMaxPriority) {
            definition.priority_ = static_cast<std::uint8_t>(*priority);
        } else {
            KLOG(1, "Invalid queue priority value");
        }
    }
    // Default options are always created, even when the list carries no job-option attributes.
    definition.defaultOptions_.emplace().from_protobuf(attributes, JobOptions::Level::Queue);
    return definition;
}

}  // namespace KorvaPHP::JQ
