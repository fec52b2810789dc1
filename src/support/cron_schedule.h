#pragma once

#include <bitset>
#include <ctime>
#include <string>

// A cron expression in the standard five-field form
//     minute hour day-of-month month day-of-week
// Each field is "*" or a comma-separated list of values and ranges ("1-5"), each of
// which may carry a step ("*/15", "1-10/2"). Months may be given as JAN..DEC and
// weekdays as SUN..SAT (any case); weekdays 0 and 7 are both Sunday. The shorthands
// @yearly, @annually, @monthly, @weekly, @daily, @midnight and @hourly stand for the
// expressions they name when `allowShorthands` is true.
//
// When both day fields are restricted, a day matches if either matches (as cron does).
class CronSchedule {
  public:
    CronSchedule(std::string expression, bool allowShorthands);

    bool valid() const { return error_.empty(); }
    // What is wrong with the expression, naming the field; empty when valid.
    const std::string& error() const { return error_; }
    // The expression as given.
    const std::string& expression() const { return expression_; }

    // Whether the broken-down time (minute, hour, day, month and weekday are read) is one
    // at which the schedule fires. Never true for an invalid schedule.
    bool matches(const std::tm& time) const;

  private:
    struct Fields {
        std::bitset<60> minutes;
        std::bitset<24> hours;
        std::bitset<32> days;     // 1..31
        std::bitset<13> months;   // 1..12
        std::bitset<7> weekdays;  // 0..6, Sunday first
        bool anyDay = false;      // day-of-month was "*"
        bool anyWeekday = false;  // day-of-week was "*"
    };

    std::string parse(const std::string& text, bool allowShorthands);

    std::string expression_;
    std::string error_;
    Fields fields_;
};
