#pragma once

#include <optional>
#include <string>

#include "jq/jq_schedule.h"

namespace KorvaPHP::JQ {

// A job that recurs by a cron expression.
class RecurringSchedule final : public Schedule {
  public:
    RecurringSchedule() = default;
    // Throws InvalidArgument with the cron parser's text when the expression is not valid.
    explicit RecurringSchedule(const std::string& expression);

    Kind kind() const override { return Kind::Recurring; }
    std::unique_ptr<Schedule> get_clone() const override {
        return std::make_unique<RecurringSchedule>(*this);
    }
    void to_protobuf(AttrList& attributes) const override;

    // The expression of a valid cron schedule, or nothing.
    std::optional<std::string> expression() const;
};

}  // namespace KorvaPHP::JQ
