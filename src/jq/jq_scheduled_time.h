#pragma once

#include "jq/jq_schedule.h"

namespace KorvaPHP::JQ {

// A job that runs once, at a given moment.
class ScheduledTime final : public Schedule {
  public:
    ScheduledTime() = default;
    explicit ScheduledTime(const Timestamp& time) { set_time(time); }

    Kind kind() const override { return Kind::ScheduledTime; }
    std::unique_ptr<Schedule> get_clone() const override { return std::make_unique<ScheduledTime>(*this); }
    void to_protobuf(AttrList& attributes) const override;
};

}  // namespace KorvaPHP::JQ
