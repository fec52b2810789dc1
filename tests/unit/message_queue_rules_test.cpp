// The worker's decision rules, without a daemon: id sequence, configuration id order,
// reply time-out, value conversion, and the PHP side before the worker runs.
#include <gtest/gtest.h>

#include <cerrno>

#include "config.pb.h"
#include "log_capture.h"
#include "transport/korvaphp_message_queue.h"

namespace {

using korva::protobuf::Config::Value;
using KorvaPHP::MessageQueue;

// Ids run 1, 2, … up to 2147483647; the next one after that is 1, so 0 and values with the top bit
// set never come out.
TEST(MessageQueueIds, CountUpFromOneAndWrapAfterTheLargestPositiveValue) {
    MessageQueue::IdSequence fresh;
    EXPECT_EQ(fresh.next(), 1u);
    EXPECT_EQ(fresh.next(), 2u);

    // Starting at 2147483646 shows the wrap within three calls: 2147483646, 2147483647, then 1.
    MessageQueue::IdSequence nearEnd(2147483646);
    EXPECT_EQ(nearEnd.next(), 2147483646u);
    EXPECT_EQ(nearEnd.next(), 2147483647u);
    EXPECT_EQ(nearEnd.next(), 1u);
}

// A queue built but not initialized already hands out ids from 1, from the same sequence.
TEST(MessageQueueIds, QueueHandsOutTheSequence) {
    ZMQ::Context context;
    MessageQueue queue(context, {"tcp://127.0.0.1:1", std::nullopt, std::string("host")});
    EXPECT_EQ(queue.nextRequestId(), 1u);
    EXPECT_EQ(queue.nextRequestId(), 2u);
}

// The table expects a current id of 0 to be overtaken by any id, even 4294967295; otherwise
// received counts as newer only if received minus current, taken modulo 2^32, lies in 1 to
// 2147483647, so current 1 with 2147483648 is newer but with 2147483649 it is not.
TEST(MessageQueueConfId, NewerWhenAheadModuloTwoToThe32) {
    struct Case {
        std::uint32_t current, received;
        bool newer;
    };
    const Case cases[] = {
        {0, 1, true},
        {0, 4294967295u, true},
        {5, 6, true},
        {5, 5, false},
        {6, 5, false},
        {4294967295u, 1, true},
        {1, 4294967295u, false},
        {1, 2147483648u, true},
        {1, 2147483649u, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MessageQueue::confIsNewer(c.current, c.received), c.newer)
            << "current " << c.current << ", received " << c.received;
}

// Timed out means at least `limit` has elapsed, seconds and nanoseconds together; 10.5 s to
// 15.499999999 s is 4.999999999 s, the nanoseconds borrowing a second, so still early.
TEST(MessageQueueTimeout, FiveSecondsOrMoreIsATimeOut) {
    const KTime limit(5, 0);
    struct Case {
        KTime sentAt, now;
        bool timedOut;
    };
    const Case cases[] = {
        {KTime(10, 0), KTime(14, 999'999'999), false},
        {KTime(10, 0), KTime(15, 0), true},
        {KTime(10, 0), KTime(15, 1), true},
        // The nanoseconds count: 4.9999999 s with a borrow is still early.
        {KTime(10, 500'000'000), KTime(15, 499'999'999), false},
        {KTime(10, 500'000'000), KTime(15, 500'000'000), true},
        {KTime(10, 999'999'999), KTime(15, 999'999'998), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MessageQueue::replyTimedOut(c.sentAt, c.now, limit), c.timedOut)
            << c.sentAt.sec << "." << c.sentAt.nsec << " -> " << c.now.sec << "." << c.now.nsec;
    // The default Settings carry the 5-second time-out.
    EXPECT_EQ(MessageQueue::Settings{}.replyTimeout, limit);
}

// Each case sets the kind from a raw number and fills one member, then converts, so the kinds are
// mapped by their number and values outside them can be tried.
TEST(MessageQueueConversion, EachKindBecomesItsVariant) {
    const auto make = [](int kind, auto&& fill) {
        Value value;
        value.set_kind(static_cast<Value::Kind>(kind));
        fill(value);
        return MessageQueue::kvariant_from_protobuf(value);
    };
    const auto nothing = [](Value&) {};

    // Kind 0, kind 7 and kind -1 all yield an empty KVariant whatever member is set.
    EXPECT_EQ(make(0, [](Value& v) { v.set_bool_value(true); }), KVariant());
    EXPECT_EQ(make(1, [](Value& v) { v.set_bool_value(true); }), KVariant(true));
    EXPECT_EQ(make(2, [](Value& v) { v.set_int64_value(-7); }), KVariant(std::int64_t{-7}));
    EXPECT_EQ(make(3, [](Value& v) { v.set_uint64_value(18446744073709551615u); }),
              KVariant(std::uint64_t{18446744073709551615u}));
    EXPECT_EQ(make(4, [](Value& v) { v.set_double_value(1.5); }), KVariant(1.5));
    EXPECT_EQ(make(5, [](Value& v) { v.set_string_value("text"); }), KVariant(std::string("text")));
    EXPECT_EQ(make(6, [](Value& v) { v.set_json_value("[1,2]"); }), KVariant::createJson("[1,2]"));
    EXPECT_EQ(make(7, [](Value& v) { v.set_string_value("x"); }), KVariant());
    EXPECT_EQ(make(-1, nothing), KVariant());

    // A kind whose member is not the one set reads as that kind's zero value.
    EXPECT_EQ(make(1, [](Value& v) { v.set_int64_value(1); }), KVariant(false));
    EXPECT_EQ(make(2, nothing), KVariant(std::int64_t{0}));
    EXPECT_EQ(make(3, [](Value& v) { v.set_double_value(2.0); }), KVariant(std::uint64_t{0}));
    EXPECT_EQ(make(4, nothing), KVariant(0.0));
    EXPECT_EQ(make(5, [](Value& v) { v.set_json_value("{}"); }), KVariant(std::string()));
    // A JSON kind with only string_value set gives a JSON variant of the empty string, not an
    // empty variant.
    EXPECT_EQ(make(6, [](Value& v) { v.set_string_value("{}"); }), KVariant::createJson(""));
}

// Before init() there is no socket, so send() fails with ENOTSOCK instead of queueing.
TEST(MessageQueuePhpSide, SendBeforeInitFailsWithNotSocket) {
    ZMQ::Context context;
    MessageQueue queue(context, {"tcp://127.0.0.1:1", std::nullopt, std::string("host")});
    EXPECT_FALSE(queue.initialized());
    const auto result = queue.send(Quorix::ScryMessageWithId(Quorix::MessageType::RINIT, 1, 0));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, ENOTSOCK);
}

TEST(MessageQueuePhpSide, InitNeedsTheHostName) {
    LogCapture log;
    ZMQ::Context context;
    // An absent host name and an empty one both make init() fail, each logging the failure once,
    // hence two log lines in total.
    for (const auto& hostName : {std::optional<std::string>(), std::optional<std::string>("")}) {
        MessageQueue queue(context, {"tcp://127.0.0.1:1", std::nullopt, hostName});
        EXPECT_FALSE(queue.init());
        EXPECT_FALSE(queue.initialized());
    }
    EXPECT_EQ(log.count("Failed to get host name", 0), 2u);
    // init() gives up before it creates any socket.
    EXPECT_EQ(log.count("creating inproc client socket"), 0u);
}

TEST(MessageQueuePhpSide, SingletonIsCreatedOnceAndDestroyed) {
    ZMQ::Context context;
    EXPECT_EQ(MessageQueue::instance(), nullptr);
    MessageQueue* created =
        MessageQueue::createInstance(context, {"tcp://127.0.0.1:1", {}, std::string("h")});
    EXPECT_EQ(MessageQueue::instance(), created);
    // A second createInstance with another endpoint returns the first instance and ignores the new
    // settings.
    EXPECT_EQ(MessageQueue::createInstance(context, {"tcp://127.0.0.1:2", {}, std::string("h")}), created);
    MessageQueue::destroyInstance();
    EXPECT_EQ(MessageQueue::instance(), nullptr);
}

}  // namespace
