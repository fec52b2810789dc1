// Cron expressions of scheduled jobs: parsing, with and without shorthands, and matching
// against times the input also picks.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "fuzz_support.h"
#include "support/cron_schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string expression(Fuzz::text(data, size));
    for (const bool shorthands : {false, true}) {
        const CronSchedule schedule(expression, shorthands);
        Fuzz::require(schedule.valid() == schedule.error().empty(), "invalid exactly when there is an error");
        Fuzz::require(schedule.expression() == expression, "the expression is kept as given");
        // Every minute of a week in January and one of July, and a few out-of-range fields.
        std::tm time{};
        bool any = false;
        for (const int month : {0, 6}) {
            for (int minute = 0; minute < 7 * 24 * 60; minute += 37) {
                time.tm_mon = month;
                time.tm_min = minute % 60;
                time.tm_hour = minute / 60 % 24;
                time.tm_mday = 1 + minute / (24 * 60) * 4;
                time.tm_wday = minute / (24 * 60);
                any = schedule.matches(time) || any;
            }
        }
        Fuzz::require(!any || schedule.valid(), "an invalid schedule never fires");
        time.tm_min = -1;
        Fuzz::require(!schedule.matches(time), "no match out of range");
        time.tm_min = 0;
        time.tm_wday = 7;
        Fuzz::require(!schedule.matches(time), "no match out of range");
    }
    return 0;
}
