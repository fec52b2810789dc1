/*
 * Exercises KLogger through the KLOG macro: fmt-style formatting, a fallback line when formatting
 * throws, the cutting of long quoted texts, per-sink levels and a file sink. Most tests install a
 * LogCapture, which starts a fresh logger with one in-memory sink. Others call
 * KLogger::destroyInstance themselves, so each test works on its own logger. The Counted formatter
 * makes formatting observable, so tests can show that disabled levels and a logger without sinks
 * never format their arguments.
 */
#include "support/klogger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "log_capture.h"

namespace {

// Counts how often fmt formats it, to prove that disabled levels format nothing.
struct Counted {
    // Counter owned by the test and shared with every copy of the argument.
    int* calls;
};

}  // namespace

// Reuses the int formatter but prints the call count after incrementing it, so the first
// formatting prints 1 and the second prints 2.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
    template <typename Context>
    auto format(const Counted& counted, Context& context) const {
        ++*counted.calls;
        return fmt::formatter<int>::format(*counted.calls, context);
    }
};

namespace {

TEST(KLoggerTest, FormatsPlaceholdersAndKeepsTheLevel) {
    LogCapture log(5);
    KLOG(2, "Request {} took {:.3f} msec, flags 0x{:X}", 7, 1.5, 255);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, 2);
    EXPECT_EQ(log.lines()[0].message, "Request 7 took 1.500 msec, flags 0xFF");
}

TEST(KLoggerTest, BadFormatFallsBackToAnErrorLine) {
    LogCapture log(5);
    // One argument for two placeholders, and a string under an integer spec: both fail at run
    // time. Each must still produce a line, made of the error prefix followed by a non-empty
    // description.
    KLOG(1, "missing {} and {}", 1);
    KLOG(1, "broken {:d}", "text");
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 2u);
    for (const auto& message : messages) {
        // rfind at position 0 is a prefix test.
        EXPECT_EQ(message.rfind("Failed to format message: ", 0), 0u) << message;
        EXPECT_GT(message.size(), std::string("Failed to format message: ").size());
    }
}

TEST(KLoggerTest, QuotedTextsAreCutWithTheirFullLengthNoted) {
    LogCapture log(5);
    const std::string huge(1 << 20, 'n');
    const std::string atLimit(1024, 'a');
    // A two-byte character across the limit goes whole or not at all.
    const std::string accented = std::string(1023, 'e') + "\xc3\xa9" + "tail";
    const char* missing = nullptr;
    // 1 << 20 is 1048576 bytes. The message keeps the first 1024, then appends an ellipsis and the
    // full length in bytes.
    KLOG(5, "Rule '{}' matched", huge);
    // Exactly 1024 bytes pass unchanged, so the limit is inclusive.
    KLOG(5, "{}", atLimit);
    // 1023 + 2 + 4 = 1029 bytes. A cut at 1024 would split the two-byte character, so it falls at
    // 1023; the short literal is not touched.
    KLOG(5, "{}|{}", std::string_view(accented), "literal");
    KLOG(5, "[{}]", missing);
    // LogWhole exempts an argument from the cut, so all 1048576 bytes arrive.
    KLOG(5, "{}", LogWhole{huge});
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0], "Rule '" + std::string(1024, 'n') + "\u2026 (1048576 bytes)' matched");
    EXPECT_EQ(messages[1], atLimit);
    EXPECT_EQ(messages[2], std::string(1023, 'e') + "\u2026 (1029 bytes)|literal");
    EXPECT_EQ(messages[3], "[(null)]");
    EXPECT_EQ(messages[4].size(), huge.size());
}

TEST(KLoggerTest, NothingIsFormattedAboveTheLevel) {
    LogCapture log(2);
    int calls = 0;
    KLOG(3, "{}", Counted{&calls});
    KLOG(5, "{}", Counted{&calls});
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(log.lines().empty());
    KLOG(2, "{}", Counted{&calls});
    // Level -1 lies below any threshold, so it is written even at level 2. The second formatting
    // therefore prints 2.
    KLOG(-1, "{}", Counted{&calls});
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"1", "2"}));
}

TEST(KLoggerTest, NothingIsFormattedWithoutSinks) {
    KLogger::destroyInstance();
    int calls = 0;
    // With no sinks, no level is enabled, not even -1.
    EXPECT_FALSE(KLogger::enabled(-1));
    KLOG(-1, "{}", Counted{&calls});
    // Calling printf directly, bypassing the macro's level check, still formats nothing.
    KLogger::instance().printf(0, __FILE__, __LINE__, "{}", Counted{&calls});
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(KLogger::instance().hasSinks());
    KLogger::destroyInstance();
}

TEST(KLoggerTest, EachSinkGetsOnlyItsLevels) {
    LogCapture all(5);  // installs a level-5 sink; add a second one at level 1
    auto quietLines = std::make_shared<std::vector<int>>();
    struct LevelSink : KLogger::Sink {
        explicit LevelSink(std::shared_ptr<std::vector<int>> seen) : Sink("levels"), seen_(std::move(seen)) {}
        bool valid() const override { return true; }
        void print(int level, const char*, int, std::string_view, std::string_view) override {
            seen_->push_back(level);
        }
        std::shared_ptr<std::vector<int>> seen_;
    };
    KLogger::instance().addSink(std::make_unique<LevelSink>(quietLines), 1);
    // With sinks at 5 and 1 the logger stays at level 5; each sink then keeps only the levels up
    // to its own.
    EXPECT_EQ(KLogger::instance().currentLevel(), 5);
    for (int level = -1; level <= 5; ++level)
        KLOG(level, "level {}", level);
    // Of levels -1 to 5, only -1, 0 and 1 reach the level-1 sink, while all seven reach the
    // capture.
    EXPECT_EQ(*quietLines, (std::vector<int>{-1, 0, 1}));
    EXPECT_EQ(all.lines().size(), 7u);
}

TEST(KLoggerTest, FileSinkAppendsWholeLines) {
    char directory[] = "/tmp/klogger_test.XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string path = std::string(directory) + "/quorix.log";
    KLogger::destroyInstance();
    KLogger::instance().addSink(std::make_unique<KLogger::FileSink>(path), 3);
    const std::string longText(10000, 'x');  // longer than any stdio buffer
    KLOG(2, "first {}", 1);
    // Level 4 is above the file sink's level 3, so it is not written.
    KLOG(4, "not written");
    KLOG(3, "{}", LogWhole{longText});
    // The logger, and with it the file sink, is destroyed before the file is read back.
    KLogger::destroyInstance();

    std::ifstream file(path);
    std::string first, second, rest;
    ASSERT_TRUE(std::getline(file, first));
    ASSERT_TRUE(std::getline(file, second));
    EXPECT_FALSE(std::getline(file, rest));
    // Level 2 is written with the label INFO.
    EXPECT_NE(first.find(" INFO "), std::string::npos) << first;
    EXPECT_TRUE(first.ends_with(" first 1")) << first;
    // The 10000-byte message ends up whole on the second line.
    EXPECT_TRUE(second.ends_with(" " + longText));
    std::remove(path.c_str());
    rmdir(directory);
}

TEST(KLoggerTest, FileSinkOnAnUnwritablePathIsInvalid) {
    // The directory does not exist, so the file cannot be opened and the sink reports itself
    // invalid.
    KLogger::FileSink sink("/nonexistent-directory/quorix.log");
    EXPECT_FALSE(sink.valid());
}

}  // namespace
