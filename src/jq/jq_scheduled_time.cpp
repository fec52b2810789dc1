/*
 * Writes a one-time schedule's moment as the job's scheduled-time attribute, when set.
 */
#include "jq/jq_scheduled_time.h"

namespace KorvaPHP::JQ {

void ScheduledTime::to_protobuf(AttrList& attributes) const {
    if (time_) attr::put_time(attributes, korva::protobuf::JQ::AttrList::JOB_SCHEDULED_TIME, *time_);
}

}  // namespace KorvaPHP::JQ
