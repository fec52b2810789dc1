/*
 * Chooses the concrete schedule of a job the daemon returned from the attributes it carries.
 */
#include "jq/jq_schedule.h"

#include "jq/jq_recurring_schedule.h"
#include "jq/jq_scheduled_time.h"

namespace KorvaPHP::JQ {

using Attr = korva::protobuf::JQ::AttrList;

std::unique_ptr<Schedule> Schedule::create(const AttrList& attributes,
                                           const std::optional<Timestamp>& scheduledTime) {
    // An explicit time wins over a cron expression, and both win over the fallback time.
    if (auto time = attr::get_time(attributes, Attr::JOB_SCHEDULED_TIME)) {
        return std::make_unique<ScheduledTime>(*time);
    }
    if (auto cron = attr::get_string(attributes, Attr::JOB_CRON)) {
        auto recurring = std::make_unique<RecurringSchedule>();
        // This uses set_cron rather than the throwing constructor, so an invalid expression from
        // the daemon is kept and yields no expression() instead of an exception.
        recurring->set_cron(*cron);
        return recurring;
    }
    if (scheduledTime) return std::make_unique<ScheduledTime>(*scheduledTime);
    return nullptr;
}

}  // namespace KorvaPHP::JQ
