/*
 * Tests CronSchedule, which parses five-field cron expressions and @ shorthands and reports the
 * outcome through valid(), error() and expression(), and through matches() on broken-down UTC
 * times. CronValid pairs each expression with one time it must match and one it must not.
 * CronInvalid pairs each bad expression with its exact error text and checks that such a schedule
 * matches nothing. The second constructor argument decides whether shorthands are accepted, and
 * the last test checks that copies and moves carry the text and the verdict.
 */
#include "support/cron_schedule.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <utility>
#include "param_names.h"

namespace {

// Takes a full year and a month from 1 to 12 and stores them the way tm does; for example,
// at(2024, 1, 7, 12, 0) gives tm_year 124 and tm_mon 0, and after the round trip tm_wday 0, which
// day-of-week matching reads.
std::tm at(int year, int month, int day, int hour, int minute) {
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    const std::time_t seconds = timegm(&time);  // fills in the weekday
    gmtime_r(&seconds, &time);
    return time;
}

struct ValidCase {
    const char* expression;
    std::tm matching;
    std::tm other;
};

// Gives gtest a readable label built from the expression for each case, instead of a byte dump of
// the struct.
void PrintTo(const ValidCase& c, std::ostream* os) {
    *os << paramLabel(c.expression);
}

class CronValid : public testing::TestWithParam<ValidCase> {};

// The second time guards against a schedule that would match every minute.
TEST_P(CronValid, ParsesAndMatches) {
    const ValidCase& c = GetParam();
    // true lets shorthands such as @daily through; ShorthandsCanBeRefused covers false.
    const CronSchedule schedule(c.expression, true);
    ASSERT_TRUE(schedule.valid()) << c.expression << ": " << schedule.error();
    EXPECT_EQ(schedule.error(), "");
    EXPECT_EQ(schedule.expression(), c.expression);
    EXPECT_TRUE(schedule.matches(c.matching)) << c.expression;
    EXPECT_FALSE(schedule.matches(c.other)) << c.expression;
}

// 2024-01-07 is a Sunday.
INSTANTIATE_TEST_SUITE_P(
    Table, CronValid,
    testing::Values(ValidCase{"*/15 * * * *", at(2024, 3, 5, 13, 45), at(2024, 3, 5, 13, 46)},
                    ValidCase{"1-10/3 * * * *", at(2024, 3, 5, 0, 10), at(2024, 3, 5, 0, 9)},
                    ValidCase{"0,30 8-18 * * MON-FRI", at(2024, 1, 8, 8, 30), at(2024, 1, 7, 8, 30)},
                    ValidCase{"0 0 1 jan,Jul *", at(2024, 7, 1, 0, 0), at(2024, 6, 1, 0, 0)},
                    ValidCase{"0 12 * * 7", at(2024, 1, 7, 12, 0), at(2024, 1, 8, 12, 0)},
                    ValidCase{"0 12 * * 0", at(2024, 1, 14, 12, 0), at(2024, 1, 13, 12, 0)},
                    ValidCase{"0 12 * * 5-7", at(2024, 1, 7, 12, 0), at(2024, 1, 11, 12, 0)},
                    ValidCase{"59 23 31 12 *", at(2024, 12, 31, 23, 59), at(2024, 12, 30, 23, 59)},
                    // Both day fields restricted: either one is enough.
                    ValidCase{"0 0 13 * FRI", at(2024, 1, 5, 0, 0), at(2024, 1, 4, 0, 0)},
                    ValidCase{"0 0 13 * FRI", at(2024, 2, 13, 0, 0), at(2024, 2, 14, 0, 0)},
                    // One day field is '*': the other one decides alone.
                    ValidCase{"0 0 */2 * 1", at(2024, 1, 1, 0, 0), at(2024, 1, 8, 0, 0)},
                    ValidCase{"  5\t4  * *   sun ", at(2024, 1, 7, 4, 5), at(2024, 1, 7, 4, 6)},
                    ValidCase{"@yearly", at(2025, 1, 1, 0, 0), at(2025, 1, 2, 0, 0)},
                    ValidCase{"@annually", at(2025, 1, 1, 0, 0), at(2025, 2, 1, 0, 0)},
                    ValidCase{"@monthly", at(2025, 5, 1, 0, 0), at(2025, 5, 1, 1, 0)},
                    ValidCase{"@weekly", at(2024, 1, 7, 0, 0), at(2024, 1, 8, 0, 0)},
                    ValidCase{"@daily", at(2024, 1, 9, 0, 0), at(2024, 1, 9, 0, 1)},
                    ValidCase{"@MIDNIGHT", at(2024, 1, 9, 0, 0), at(2024, 1, 9, 12, 0)},
                    ValidCase{"@hourly", at(2024, 1, 9, 17, 0), at(2024, 1, 9, 17, 30)}));

// A schedule of five '*' fields matches both a leap-day minute and a time in 1999.
TEST(CronScheduleTest, EveryMinuteMatchesAnyTime) {
    const CronSchedule schedule("* * * * *", true);
    EXPECT_TRUE(schedule.matches(at(2024, 2, 29, 23, 59)));
    EXPECT_TRUE(schedule.matches(at(1999, 1, 1, 0, 0)));
}

struct InvalidCase {
    const char* expression;
    const char* error;
};

void PrintTo(const InvalidCase& c, std::ostream* os) {
    *os << paramLabel(c.expression);
}

class CronInvalid : public testing::TestWithParam<InvalidCase> {};

// A rejected expression still reports its text unchanged through expression() and never matches,
// here at midnight on 2024-01-01.
TEST_P(CronInvalid, NamesTheFieldAndTheProblem) {
    const CronSchedule schedule(GetParam().expression, true);
    EXPECT_FALSE(schedule.valid());
    EXPECT_EQ(schedule.error(), GetParam().error);
    EXPECT_EQ(schedule.expression(), GetParam().expression);
    EXPECT_FALSE(schedule.matches(at(2024, 1, 1, 0, 0)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CronInvalid,
    testing::Values(
        InvalidCase{"", "empty cron expression"}, InvalidCase{"   ", "empty cron expression"},
        InvalidCase{"* * * *", "expected 5 fields (minute hour day-of-month month day-of-week) but got 4"},
        InvalidCase{"* * * * * *",
                    "expected 5 fields (minute hour day-of-month month day-of-week) but got 6"},
        InvalidCase{"61 * * * *", "invalid value 61 in the minute field (0-59)"},
        InvalidCase{"* 24 * * *", "invalid value 24 in the hour field (0-23)"},
        InvalidCase{"* * 0 * *", "invalid value 0 in the day-of-month field (1-31)"},
        InvalidCase{"* * 32 * *", "invalid value 32 in the day-of-month field (1-31)"},
        InvalidCase{"* * * 13 *", "invalid value 13 in the month field (1-12 or JAN-DEC)"},
        InvalidCase{"* * * * 8", "invalid value 8 in the day-of-week field (0-7 or SUN-SAT)"},
        InvalidCase{"* * * FOO *", "invalid value 'FOO' in the month field (1-12 or JAN-DEC)"},
        InvalidCase{"* * * * MONDAY", "invalid value 'MONDAY' in the day-of-week field (0-7 or SUN-SAT)"},
        InvalidCase{"MON * * * *", "invalid value 'MON' in the minute field (0-59)"},
        InvalidCase{"-5 * * * *", "invalid value '' in the minute field (0-59)"},
        InvalidCase{"1- * * * *", "invalid value '' in the minute field (0-59)"},
        InvalidCase{"99999999999 * * * *", "invalid value '99999999999' in the minute field (0-59)"},
        InvalidCase{"* 10-5 * * *", "invalid range 10-5 in the hour field"},
        InvalidCase{"* * * * FRI-MON", "invalid range FRI-MON in the day-of-week field"},
        InvalidCase{"*/0 * * * *", "invalid step '0' in the minute field (1-60)"},
        InvalidCase{"*/61 * * * *", "invalid step '61' in the minute field (1-60)"},
        InvalidCase{"* */x * * *", "invalid step 'x' in the hour field (1-24)"},
        InvalidCase{"* */ * * *", "invalid step '' in the hour field (1-24)"},
        InvalidCase{"*/2/3 * * * *", "invalid step '2/3' in the minute field (1-60)"},
        InvalidCase{"5/10 * * * *", "a step needs '*' or a range in the minute field ('5/10')"},
        InvalidCase{"1,,2 * * * *", "empty list element in the minute field"},
        InvalidCase{"* * * 1, *", "empty list element in the month field"},
        InvalidCase{"@reboot", "unknown shorthand '@reboot'"},
        InvalidCase{"@daily extra", "unexpected text after the shorthand '@daily'"}));

// With shorthands refused, @daily gets its own error, while the equivalent five-field expression
// stays valid.
TEST(CronScheduleTest, ShorthandsCanBeRefused) {
    const CronSchedule schedule("@daily", false);
    EXPECT_FALSE(schedule.valid());
    EXPECT_EQ(schedule.error(), "shorthand '@daily' is not allowed here");
    EXPECT_TRUE(CronSchedule("0 0 * * *", false).valid());
}

// Covers copy construction, move construction, copy assignment and move assignment. Assigning an
// invalid schedule over a valid one also brings over its error text.
TEST(CronScheduleTest, CopiesAndMovesKeepTextAndVerdict) {
    const CronSchedule original("*/5 * * * *", true);
    CronSchedule copy = original;
    EXPECT_EQ(copy.expression(), "*/5 * * * *");
    EXPECT_TRUE(copy.valid());
    CronSchedule moved = std::move(copy);
    EXPECT_TRUE(moved.matches(at(2024, 1, 1, 0, 5)));
    CronSchedule assigned("bad", true);
    EXPECT_FALSE(assigned.valid());
    assigned = moved;
    EXPECT_TRUE(assigned.valid());
    EXPECT_EQ(assigned.expression(), "*/5 * * * *");
    assigned = CronSchedule("61 * * * *", true);
    EXPECT_FALSE(assigned.valid());
    EXPECT_EQ(assigned.error(), "invalid value 61 in the minute field (0-59)");
}

}  // namespace
