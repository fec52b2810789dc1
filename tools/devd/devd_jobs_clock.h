#pragma once

#include "support/ktime.h"

namespace Devd::Jobs {

// The wall clock the job service schedules by: creation, scheduled and completion times,
// one-off and cron schedules, retry waits. Tests put in a clock of their own so that a
// schedule minutes ahead comes due at once. (Time-outs of running jobs use the real clock.)
class Clock {
  public:
    virtual ~Clock() = default;
    virtual KTime now() const = 0;
};

class SystemClock final : public Clock {
  public:
    KTime now() const override { return KTime::now(); }
};

}  // namespace Devd::Jobs
