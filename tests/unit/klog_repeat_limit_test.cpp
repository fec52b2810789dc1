/*
 * Checks the per-request cap on one repeated log call. warn_about issues the same limited warning
 * at level 1 with a new frame number each time. Each test drives it through LogCapture and then
 * calls KLogRepeatLimit::end_request. That call is where the count of suppressed messages is
 * reported and a new allowance begins.
 */
#include "support/klog_repeat_limit.h"

#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"

namespace {

void warn_about(int frame) {
    KLOG_LIMITED(1, "frame {} is odd", frame);
}

TEST(KLogRepeatLimitTest, WritesTheFirstFewOfARequestAndCountsTheRest) {
    LogCapture log(5);
    // Only the first three of the 1000 calls are written; the other 997 are only counted.
    for (int frame = 0; frame < 1000; ++frame)
        warn_about(frame);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"frame 0 is odd", "frame 1 is odd", "frame 2 is odd"}));
    KLogRepeatLimit::end_request();
    // The fourth line is the summary from end_request: 1000 calls minus the 3 written leaves 997.
    // It is logged at the warning's own level and quotes the unformatted text with its
    // placeholder.
    ASSERT_EQ(log.lines().size(), 4u);
    EXPECT_EQ(log.lines().back().level, 1);
    EXPECT_EQ(log.lines().back().message, "Not logged 997 more times in this request: frame {} is odd");

    // The next request has its own allowance.
    log.clear();
    for (int frame = 0; frame < 2; ++frame)
        warn_about(frame);
    KLogRepeatLimit::end_request();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"frame 0 is odd", "frame 1 is odd"}));
}

TEST(KLogRepeatLimitTest, ARequestWithinTheAllowanceEndsWithoutASummary) {
    LogCapture log(5);
    for (int frame = 0; frame < 3; ++frame)
        warn_about(frame);
    KLogRepeatLimit::end_request();
    // Three calls use up the allowance exactly, so end_request adds nothing.
    EXPECT_EQ(log.lines().size(), 3u) << log.text();
}

TEST(KLogRepeatLimitTest, NothingIsCountedBelowTheLoggersLevel) {
    {
        // At level 0 the level-1 warning is disabled, so neither the messages nor any summary
        // reach this sink.
        LogCapture quiet(0);
        for (int frame = 0; frame < 10; ++frame)
            warn_about(frame);
        KLogRepeatLimit::end_request();
        EXPECT_TRUE(quiet.lines().empty());
    }
    LogCapture log(5);
    warn_about(7);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"frame 7 is odd"});
    KLogRepeatLimit::end_request();
}

}  // namespace
