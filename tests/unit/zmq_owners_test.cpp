/*
 * Checks the owning wrappers around ZeroMQ contexts, sockets and messages: objects without a
 * handle, moved-from objects and closed or terminated ones report failure instead of working, each
 * socket keeps the errno of its last failing call in lastErrno, and close and terminate can be
 * called again after they succeed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "transport/zmq_owners.h"

namespace {

TEST(ZmqErrnoText, EmptyForNoError) {
    // Zero maps to an empty text; other codes give libzmq's own message.
    EXPECT_STREQ(ZMQ::errnoAsString(0), "");
    EXPECT_STREQ(ZMQ::errnoAsString(EAGAIN), zmq_strerror(EAGAIN));
}

TEST(ZmqSocket, OperationsWithoutSocketFailWithNotSocket) {
    ZMQ::Socket none;
    ZMQ::Message message(4);
    EXPECT_FALSE(none.valid());
    // The array makes every call run, in order, on a socket that has no handle; each must return
    // false.
    const bool results[] = {
        none.connect("inproc://x"), none.bind("inproc://x"), none.disconnect("inproc://x"),
        none.unbind("inproc://x"),  none.setLinger(0),       none.subscribe(""),
        none.send(message),         none.receive(message)};
    for (bool ok : results)
        EXPECT_FALSE(ok);
    // After the last of those calls, receive, lastErrno holds ENOTSOCK.
    EXPECT_EQ(none.lastErrno(), ENOTSOCK);
    EXPECT_EQ(none.pollIn(0), ZMQ::Socket::PollResult::Failed);
    // Closing a socket that holds nothing counts as success.
    EXPECT_TRUE(none.close());
}

TEST(ZmqSocket, MovedSocketKeepsHandleOnce) {
    ZMQ::Context context;
    ZMQ::Socket original(context, ZMQ_PUSH);
    ASSERT_TRUE(original.valid());
    void* handle = original.handle();
    ZMQ::Socket moved(std::move(original));
    EXPECT_EQ(moved.handle(), handle);
    // The handle now belongs to moved alone; original fails as a default-constructed socket would.
    EXPECT_FALSE(original.valid());
    EXPECT_FALSE(original.connect("inproc://moved"));
    EXPECT_EQ(original.lastErrno(), ENOTSOCK);
    EXPECT_TRUE(moved.setLinger(0));
}

TEST(ZmqSocket, NonBlockingSendWithoutPeerFailsFast) {
    ZMQ::Context context;
    // A PUSH socket without any peer has nowhere to queue the message.
    ZMQ::Socket push(context, ZMQ_PUSH);
    ZMQ::Message message(3);
    // ZMQ_DONTWAIT makes send return at once with EAGAIN instead of waiting for a peer.
    EXPECT_FALSE(push.send(message, ZMQ_DONTWAIT));
    EXPECT_EQ(push.lastErrno(), EAGAIN);
    // The unsent message is still the caller's.
    EXPECT_EQ(message.size(), 3u);
    ASSERT_TRUE(push.setLinger(0));
}

TEST(ZmqSocket, PollAndNonBlockingReceiveOnIdleSocket) {
    ZMQ::Context context;
    ZMQ::Socket pull(context, ZMQ_PULL);
    ASSERT_TRUE(pull.bind("inproc://idle"));
    // A time-out of 0 polls once and returns TimedOut when nothing is queued.
    EXPECT_EQ(pull.pollIn(0), ZMQ::Socket::PollResult::TimedOut);
    ZMQ::Message message;
    EXPECT_FALSE(pull.receive(message, ZMQ_DONTWAIT));
    EXPECT_EQ(pull.lastErrno(), EAGAIN);

    ZMQ::Socket push(context, ZMQ_PUSH);
    ASSERT_TRUE(push.connect("inproc://idle"));
    ZMQ::Message sent(1);
    ASSERT_TRUE(push.send(sent));
    // A time-out of -1 waits without limit; the message from push makes the socket readable, so
    // the non-blocking receive after it succeeds.
    EXPECT_EQ(pull.pollIn(-1), ZMQ::Socket::PollResult::Readable);
    EXPECT_TRUE(pull.receive(message, ZMQ_DONTWAIT));
    EXPECT_EQ(message.size(), 1u);
}

TEST(ZmqSocket, SendingAnInvalidMessageReportsItsError) {
    ZMQ::Context context;
    ZMQ::Socket push(context, ZMQ_PUSH);
    // No buffer of SIZE_MAX bytes can be allocated, so the message is left invalid and sending it
    // reports ENOMEM.
    ZMQ::Message tooLarge(SIZE_MAX);
    EXPECT_FALSE(tooLarge.valid());
    EXPECT_FALSE(push.send(tooLarge, ZMQ_DONTWAIT));
    EXPECT_EQ(push.lastErrno(), ENOMEM);
}

TEST(ZmqMessage, MoveHandsOverContent) {
    ZMQ::Message original(5);
    std::memcpy(original.data(), "hello", 5);
    ZMQ::Message moved(std::move(original));
    // A moved-from message reads as empty: invalid, size 0 and no data.
    EXPECT_FALSE(original.valid());
    EXPECT_EQ(original.size(), 0u);
    EXPECT_EQ(original.data(), nullptr);
    ASSERT_TRUE(moved.valid());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(moved.data()), moved.size()), "hello");
    // Large enough to live outside the zmq_msg_t: the bytes themselves are not copied.
    ZMQ::Message big(4096);
    const std::uint8_t* bigData = big.data();
    ZMQ::Message target;
    target = std::move(big);
    // Equal pointers show that the buffer changed owner.
    EXPECT_EQ(target.data(), bigData);
}

TEST(ZmqMessage, CloseInvalidates) {
    ZMQ::Message message(8);
    EXPECT_TRUE(message.close());
    EXPECT_FALSE(message.valid());
    EXPECT_EQ(message.size(), 0u);
    // A second close of an already closed message also returns true.
    EXPECT_TRUE(message.close());
}

TEST(ZmqContext, TerminateOnceAndMove) {
    ZMQ::Context context;
    ASSERT_TRUE(context.valid());
    ZMQ::Context moved(std::move(context));
    EXPECT_FALSE(context.valid());
    EXPECT_TRUE(moved.terminate());
    EXPECT_FALSE(moved.valid());
    // Terminating twice succeeds both times, and the context stays invalid.
    EXPECT_TRUE(moved.terminate());
    // Sockets cannot be made in a terminated context.
    ZMQ::Socket socket(moved, ZMQ_PUSH);
    EXPECT_FALSE(socket.valid());
    // Only a non-zero error is required; its exact code is not pinned.
    EXPECT_NE(socket.lastErrno(), 0);
}

}  // namespace
