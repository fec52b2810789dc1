#pragma once

#include <memory>
#include <optional>
#include <string>

#include "jq/jq_attr_list.h"
#include "support/cron_schedule.h"

namespace KorvaPHP::JQ {

// When a job runs: once at a time, or repeatedly by a cron expression.
class Schedule {
  public:
    enum class Kind : std::uint8_t { ScheduledTime, Recurring };

    virtual ~Schedule() = default;

    // The schedule of a returned job: attribute 7 (a time), else attribute 8 (a cron
    // expression), else the job's scheduled time; null when none of them is there.
    static std::unique_ptr<Schedule> create(const AttrList& attributes,
                                            const std::optional<Timestamp>& scheduledTime);

    virtual Kind kind() const = 0;
    virtual std::unique_ptr<Schedule> get_clone() const = 0;
    // Adds this schedule's attribute, if it has one to give.
    virtual void to_protobuf(AttrList& attributes) const = 0;

    const std::optional<Timestamp>& time() const { return time_; }
    void set_time(const Timestamp& time) { time_ = time; }
    // Replaces the cron schedule; kept even when the expression is not valid.
    void set_cron(const std::string& expression) { cron_.emplace(expression, true); }
    const std::optional<CronSchedule>& cron() const { return cron_; }

  protected:
    Schedule() = default;
    Schedule(const Schedule&) = default;
    Schedule& operator=(const Schedule&) = default;

    std::optional<Timestamp> time_;
    std::optional<CronSchedule> cron_;
};

}  // namespace KorvaPHP::JQ
