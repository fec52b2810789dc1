/*
 * Checks KTime, a seconds-and-nanoseconds value. Its constructor and arithmetic keep nsec within
 * one second and give it the sign of sec. The table-driven suite feeds raw pairs and compares the
 * normalised fields. The other tests cover subtraction, addition, ordering, conversion to
 * milliseconds, the normalised() check, the two clocks and the Timer stopwatch.
 */
#include "support/ktime.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    int64_t sec;
    int64_t nsec;
    int64_t wantSec;
    int32_t wantNsec;
};

// Names each case in gtest output by its raw inputs.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.sec << "s_" << c.nsec << "ns";
}

class KTimeNormalisation : public testing::TestWithParam<Case> {};

TEST_P(KTimeNormalisation, NanosecondsCarryTheSignOfTheSeconds) {
    const Case& c = GetParam();
    const KTime time(c.sec, c.nsec);
    EXPECT_EQ(time.sec, c.wantSec);
    EXPECT_EQ(time.nsec, c.wantNsec);
    EXPECT_TRUE(time.normalised());
}

// Example: {2, -1'500'000'000} is 2 s minus 1.5 s, which gives sec 0 and nsec 500'000'000. {0,
// -1'000'000'001} becomes -1 s and -1 ns, both negative.
INSTANTIATE_TEST_SUITE_P(Table, KTimeNormalisation,
                         testing::Values(Case{0, 0, 0, 0}, Case{1, 999'999'999, 1, 999'999'999},
                                         Case{1, 1'000'000'000, 2, 0}, Case{0, 2'500'000'000, 2, 500'000'000},
                                         Case{1, -1, 0, 999'999'999}, Case{2, -1'500'000'000, 0, 500'000'000},
                                         Case{-1, 1, 0, -999'999'999},
                                         Case{-2, 1'500'000'000, 0, -500'000'000}, Case{0, -1, 0, -1},
                                         Case{0, -1'000'000'001, -1, -1},
                                         Case{-1, -999'999'999, -1, -999'999'999},
                                         Case{-1, -1'000'000'000, -2, 0}));

TEST(KTimeTest, DifferenceAndSumAreNormalised) {
    const KTime later(5, 100);
    const KTime earlier(3, 900'000'000);
    EXPECT_EQ(later - earlier, KTime(1, 100'000'100));
    // 3.9 s minus 5.0000001 s is -1.1000001 s. With sec at -1, the nanoseconds are negative too.
    EXPECT_EQ(earlier - later, KTime(-1, -100'000'100));
    EXPECT_EQ((later - earlier) + (earlier - later), KTime());
    KTime sum(0, 600'000'000);
    sum += KTime(0, 600'000'000);
    EXPECT_EQ(sum.sec, 1);
    EXPECT_EQ(sum.nsec, 200'000'000);
    // 1.2 s minus 2 s is -0.8 s: sec 0 with a negative nsec.
    sum -= KTime(2, 0);
    EXPECT_EQ(sum.sec, 0);
    EXPECT_EQ(sum.nsec, -800'000'000);
    // Ordering follows the signed value, including a negative nsec at zero seconds.
    EXPECT_TRUE(KTime(-1, -5) < KTime(0, -5));
    EXPECT_TRUE(KTime(0, -5) < KTime(0, 5));
}

TEST(KTimeTest, Milliseconds) {
    // 500'000 ns is 0.5 ms.
    EXPECT_DOUBLE_EQ(KTime(2, 500'000).milliseconds(), 2000.5);
    EXPECT_DOUBLE_EQ(KTime(0, -1'500'000).milliseconds(), -1.5);
}

TEST(KTimeTest, UnnormalisedValuesAreRecognised) {
    KTime time;
    time.sec = 1;
    // A positive sec with a negative nsec has mixed signs and fails the check.
    time.nsec = -1;
    EXPECT_FALSE(time.normalised());
    time.sec = 0;
    time.nsec = 1'000'000'000;
    EXPECT_FALSE(time.normalised());
}

TEST(KTimeTest, ClocksDeliverNormalisedValues) {
    const KTime wall = KTime::now();
    const KTime a = KTime::monotonicClock();
    const KTime b = KTime::monotonicClock();
    EXPECT_TRUE(wall.normalised());
    EXPECT_GT(wall.sec, 1'600'000'000);  // after 2020
    EXPECT_TRUE(a.normalised());
    EXPECT_LE(a, b);
}

TEST(KTimeTest, TimerMeasuresFromConstructionOrStart) {
    KTime::Timer timer;
    EXPECT_TRUE(timer.running());
    const KTime running = timer.elapsed();
    const KTime first = timer.stop();
    EXPECT_FALSE(timer.running());
    EXPECT_LE(running, first);
    EXPECT_GE(first, KTime());
    // Once stopped, elapsed returns the stopped reading rather than a fresh one.
    EXPECT_EQ(timer.elapsed(), first);
    EXPECT_EQ(timer.stop(), first);  // a stopped watch keeps its reading
    timer.start();
    EXPECT_TRUE(timer.running());
    EXPECT_GE(timer.stop(), KTime());
}

}  // namespace
