// The worker's backlog when memory runs short: what goes first, and what never goes.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "transport/korvaphp_message_queue_backlog.h"

namespace {

using KorvaPHP::RequestBacklog;
using Quorix::MessageType;
using Sent = std::pair<std::uint32_t, MessageType>;  // internal request id, type

// Every added message totals 100 bytes, so the default bound of 2000 holds 20 of them.
constexpr std::size_t kMessageSize = 100;

class RequestBacklogTest : public testing::Test {
  protected:
    explicit RequestBacklogTest(std::size_t limit = 2000) : backlog_(limit) {}

    // The body is size minus kBodyOffset, so the whole message, reference included, comes to size
    // bytes.
    bool add(std::uint32_t id, MessageType type, std::size_t size = kMessageSize) {
        return backlog_.accept(
            Quorix::ScryMessageWithId(type, id, size - Quorix::ScryMessageWithId::kBodyOffset));
    }
    bool addAll(std::uint32_t id, const std::vector<MessageType>& types) {
        bool roomy = true;
        for (const MessageType type : types)
            roomy = add(id, type) && roomy;
        return roomy;
    }
    // Sends the oldest message, as the worker does once the daemon gave its request an id.
    Sent forwardOldest() {
        // The id is recorded as the daemon's and marked known before the message is taken, so the
        // backlog treats the request as under way from then on.
        const std::uint32_t id = backlog_.oldestId();
        if (auto* request = backlog_.entry(id)) {
            request->externalId = id;
            request->flags |= RequestBacklog::RqstId::kIdKnown;
        }
        const MessageType type = backlog_.takeOldest().type();
        backlog_.settleInFlight();
        return {id, type};
    }
    // Everything still pending, in order.
    std::vector<Sent> forwardAll() {
        std::vector<Sent> sent;
        while (!backlog_.empty())
            sent.push_back(forwardOldest());
        return sent;
    }
    static std::vector<Sent> of(std::uint32_t id, const std::vector<MessageType>& types) {
        std::vector<Sent> sent;
        for (const MessageType type : types)
            sent.emplace_back(id, type);
        return sent;
    }

    RequestBacklog backlog_;
};

const std::vector<MessageType> kOpen = {MessageType::RINIT, MessageType::RINIT_DATA};
const std::vector<MessageType> kClose = {MessageType::RSHUTDOWN_DATA, MessageType::RSHUTDOWN};

template <typename T>
std::vector<T> operator+(std::vector<T> first, const std::vector<T>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::vector<MessageType> events(std::size_t count) {
    return std::vector<MessageType>(count, MessageType::MON_FUNCTION_ERROR);
}

TEST_F(RequestBacklogTest, RepeatedEventsGoFirstOldestFirstAndEveryRequestKeepsItsFrame) {
    ASSERT_TRUE(addAll(1, kOpen + events(10) + kClose));
    // The running request floods: 26 messages of 100 bytes against a bound of 2000.
    EXPECT_FALSE(addAll(2, kOpen + events(10) + kClose));
    // Twice down to 7/8 of the bound, four events each time, the oldest.
    EXPECT_EQ(backlog_.dropped(), 8u);
    // At the 21st message, 2100 bytes exceed the bound and 4 events go, leaving 1700 within 1750;
    // four messages later the same happens again. Both trims hit request 1, which keeps its
    // opening, 2 events and its close, while request 2 arrives whole.
    EXPECT_EQ(forwardAll(), of(1, kOpen + events(2) + kClose) + of(2, kOpen + events(10) + kClose));
}

TEST_F(RequestBacklogTest, PlainRequestsGoBeforeThoseADeveloperAskedFor) {
    ASSERT_TRUE(addAll(1, {MessageType::RINIT, MessageType::SCRY_FUNCTIONS, MessageType::SCRY_SQL_QUERIES,
                           MessageType::RSHUTDOWN}));
    // Requests 2 and 4 hold only kOpen, MON_SLOW_REQUEST and kClose, while requests 1 and 3 carry
    // SCRY_ and CT_ messages.
    ASSERT_TRUE(addAll(2, kOpen + std::vector{MessageType::MON_SLOW_REQUEST} + kClose));
    ASSERT_TRUE(addAll(
        3, {MessageType::RINIT, MessageType::CT_HEADER, MessageType::CT_DATA, MessageType::RSHUTDOWN}));
    ASSERT_TRUE(addAll(4, kOpen + std::vector{MessageType::MON_SLOW_REQUEST} + kClose));
    // The running request needs room for 8 messages more than the bound.
    EXPECT_FALSE(addAll(5, kOpen + std::vector<MessageType>(8, MessageType::SCRY_STORAGE)));
    // 18 messages were stored and request 5 brings 10, 28 against 20 places. Requests 2 and 4 go
    // whole, 5 messages each, and nothing else is touched.
    EXPECT_EQ(backlog_.dropped(), 10u) << "the two plain requests, whole";
    EXPECT_EQ(forwardAll(), of(1, {MessageType::RINIT, MessageType::SCRY_FUNCTIONS,
                                   MessageType::SCRY_SQL_QUERIES, MessageType::RSHUTDOWN}) +
                                of(3, {MessageType::RINIT, MessageType::CT_HEADER, MessageType::CT_DATA,
                                       MessageType::RSHUTDOWN}) +
                                of(5, kOpen + std::vector<MessageType>(8, MessageType::SCRY_STORAGE)));
}

TEST_F(RequestBacklogTest, ARequestUnderWayLosesItsBodyButKeepsItsEnd) {
    ASSERT_TRUE(addAll(1, kOpen + std::vector<MessageType>(6, MessageType::SCRY_STORAGE) + kClose));
    // Its RINIT reached the daemon: dropping the rest whole would leave it open there.
    EXPECT_EQ(forwardOldest(), Sent(1, MessageType::RINIT));
    // After RINIT leaves, request 1 holds 9 messages. Twelve of request 2's bring 21, over the
    // bound, and 4 of request 1's SCRY_STORAGE messages go, while its RINIT_DATA and closing pair
    // stay.
    EXPECT_FALSE(addAll(2, kOpen + std::vector<MessageType>(12, MessageType::SCRY_STORAGE)));
    EXPECT_EQ(forwardAll(),
              of(1, {MessageType::RINIT_DATA, MessageType::SCRY_STORAGE, MessageType::SCRY_STORAGE,
                     MessageType::RSHUTDOWN_DATA, MessageType::RSHUTDOWN}) +
                  of(2, kOpen + std::vector<MessageType>(12, MessageType::SCRY_STORAGE)));
    EXPECT_EQ(backlog_.dropped(), 4u);
}

TEST_F(RequestBacklogTest, OutOfTimeOnlyTheEndsOfRequestsUnderWayStay) {
    ASSERT_TRUE(addAll(1, kOpen + events(3) + std::vector{MessageType::SCRY_FUNCTIONS} + kClose));
    EXPECT_EQ(forwardOldest(), Sent(1, MessageType::RINIT));
    ASSERT_TRUE(addAll(2, kOpen + std::vector{MessageType::SCRY_FUNCTIONS} + kClose));
    // Request 1 is under way, so it keeps RINIT_DATA and its closing pair and loses 4 messages.
    // Request 2 never started and goes whole, 5 messages, for 9 in all. The return of 1 matches
    // the single request under way.
    EXPECT_EQ(backlog_.keepOnlyEnds(), 1u);
    EXPECT_EQ(backlog_.dropped(), 9u);
    EXPECT_EQ(forwardAll(), of(1, std::vector{MessageType::RINIT_DATA} + kClose));
    // Request 2's entry is removed as well.
    EXPECT_EQ(backlog_.entry(2), nullptr);
}

TEST_F(RequestBacklogTest, TheRequestBeingAddedIsNeverCut) {
    const auto sent = kOpen + std::vector<MessageType>(30, MessageType::SCRY_SQL_QUERIES) + kClose;
    // 34 messages make 3400 bytes and accept reports the excess, yet with only this request
    // present nothing is dropped and all 34 are forwarded in order.
    EXPECT_FALSE(addAll(1, sent));
    EXPECT_EQ(backlog_.dropped(), 0u);
    EXPECT_EQ(forwardAll(), of(1, sent));
}

}  // namespace
