/*
 * Builds and serializes cron-based schedules, writing the cron attribute only for a valid
 * expression.
 */
#include "jq/jq_recurring_schedule.h"

#include "jq/jq_exception.h"

namespace KorvaPHP::JQ {

RecurringSchedule::RecurringSchedule(const std::string& expression) {
    set_cron(expression);
    // set_cron keeps invalid expressions, so only this constructor turns one into an exception.
    if (!cron_->valid()) throw Exception(Error::InvalidArgument, cron_->error());
}

void RecurringSchedule::to_protobuf(AttrList& attributes) const {
    // A missing or invalid cron writes no attribute at all.
    if (auto text = expression())
        attr::put_string(attributes, korva::protobuf::JQ::AttrList::JOB_CRON, *text);
}

std::optional<std::string> RecurringSchedule::expression() const {
    if (!cron_ || !cron_->valid()) return std::nullopt;
    return cron_->expression();
}

}  // namespace KorvaPHP::JQ
