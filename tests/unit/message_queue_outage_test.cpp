// The worker when the daemon goes away and comes back: it notices at once, logs in again
// as soon as the daemon is back, keeps what it still has to forward within its memory
// bound, and stays usable however long the outage lasts.
#include "message_queue_harness.h"

#include <set>

namespace {

using namespace MessageQueueHarness;

class MessageQueueOutageTest : public WorkerTest {
  protected:
    void restartDaemon() {
        daemon_->stop();
        startAgain();
    }
    // ZeroMQ closes the old listening socket in the background: its port may take a moment.
    void startAgain() {
        ASSERT_TRUE(eventually([&] { return daemon_->start(); })) << daemon_->error();
    }
    // Whether the daemon received the RINIT_DATA of internal request `id` (built by send()).
    bool receivedRequest(std::uint32_t id) const {
        const std::string url = "http://example.test/request/" + std::to_string(id);
        for (const auto& message : ofType(daemon_->received(), MessageType::RINIT_DATA))
            if (message.json["payload"]["url"] == url) return true;
        return false;
    }
    std::size_t timeOutWarnings() const {
        std::size_t found = 0;
        for (const auto& line : log_.messages())
            found += line.rfind("Timed out waiting for ", 0) == 0;
        return found;
    }
};

TEST_F(MessageQueueOutageTest, MessagesQueuedWhenTheDaemonGoesAwayArriveOnceItIsBack) {
    Devd::Options options;
    // Slow answers keep a backlog of ended requests in the worker when the daemon goes.
    options.faults.set(std::nullopt, Devd::ReplyFault{.delay = std::chrono::milliseconds(50)});
    startDaemon(std::move(options));
    auto queueSettings = settings();
    // The product's time-out: the worker must not need it to notice that the daemon went.
    queueSettings.replyTimeout = KTime(5, 0);
    startQueue(std::move(queueSettings));
    waitForLogin();
    for (std::uint32_t id = 1; id <= 4; ++id)
        sendRequest(id);
    waitForReceived(MessageType::RINIT_DATA);
    restartDaemon();

    // Each message of each request arrives; those on their way when the daemon went may
    // come twice.
    ASSERT_TRUE(eventually([&] {
        const auto ended = idsOf(MessageType::RSHUTDOWN);
        return std::set<std::uint32_t>(ended.begin(), ended.end()).size() >= 4;
    })) << log_.text();
    for (std::uint32_t id = 1; id <= 4; ++id)
        EXPECT_TRUE(receivedRequest(id)) << id;
    for (MessageType type : kRequestSequence)
        EXPECT_GE(countOf(daemon_->received(), type), 4u) << Quorix::messageTypeName(type);
    EXPECT_EQ(log_.count("message with id 4 dropped"), 0u);
    EXPECT_EQ(timeOutWarnings(), 0u) << log_.text();
    EXPECT_TRUE(log_.contains(2, "Lost the connection to the Quorix daemon"));
    waitForLogin(2);
}

TEST_F(MessageQueueOutageTest, AnIdleWorkerLogsInAgainWhenTheDaemonIsBack) {
    startDaemon();
    auto queueSettings = settings();
    queueSettings.replyTimeout = KTime(5, 0);
    startQueue(std::move(queueSettings));
    waitForLogin();
    waitForReceived(MessageType::GET_CONF_ID);
    restartDaemon();
    // The daemon that came back hears from the worker before any request: a login and
    // the configuration check.
    waitForReceived(MessageType::LOGIN, 2);
    waitForReceived(MessageType::GET_CONF_ID, 2);
    sendRequest(1);
    waitForReceived(MessageType::RSHUTDOWN);
    EXPECT_TRUE(receivedRequest(1));
    EXPECT_EQ(timeOutWarnings(), 0u) << log_.text();
}

TEST_F(MessageQueueOutageTest, ConnectionEventsOfALongOutageNeverStopTheWorker) {
    startDaemon();
    auto queueSettings = settings();
    // Many reconnect attempts in little time: ZeroMQ reports each of them.
    queueSettings.reconnectIntervalMs = 1;
    startQueue(std::move(queueSettings));
    waitForLogin();
    daemon_->stop();
    // Thousands of attempts (a few hundred a second on a busy machine); unread, their
    // events would block ZeroMQ's I/O thread after about two thousand.
    std::this_thread::sleep_for(std::chrono::seconds(25));
    startAgain();
    sendRequest(1);
    waitForReceived(MessageType::RSHUTDOWN);
    EXPECT_TRUE(receivedRequest(1));
    // Closing the sockets waits for that thread as well.
    queue_->done();
}

// A socket can connect to itself: TCP lets a connection to a free local port do that, and
// a long daemon outage makes thousands of attempts. The login then comes back as its own
// answer, which is no LOGIN_ACK, and the worker replaces the socket.
TEST_F(MessageQueueOutageTest, ASocketConnectedToItselfIsReplaced) {
    const std::string port = std::to_string(freePort());
    // Source and destination the same port: the connection is the socket's own.
    const std::string endpoint = "tcp://127.0.0.1:" + port + ";127.0.0.1:" + port;
    const KorvaPHP::MessageQueueSettings sessionSettings{endpoint, std::nullopt, std::string("testhost")};
    KorvaPHP::LogOnce logOnce;
    KorvaPHP::DaemonSession session(context_, sessionSettings, logOnce);
    ASSERT_TRUE(session.createReqSocket());
    ASSERT_TRUE(eventually([&] { return session.peer() == ZMQ::ConnectionWatch::Peer::Connected; }));
    KorvaPHP::WorkerState state = session.sendLogin();
    ASSERT_TRUE(eventually([&] {
        zmq_pollitem_t reply{session.reqHandle(), 0, ZMQ_POLLIN, 0};
        session.setReplyReady(zmq_poll(&reply, 1, 0) > 0);
        if (state == KorvaPHP::WorkerState::AwaitLoginAck) state = session.recvLoginAck();
        return state != KorvaPHP::WorkerState::AwaitLoginAck;
    })) << log_.text();
    EXPECT_EQ(state, KorvaPHP::WorkerState::Reconnect);
    EXPECT_TRUE(log_.contains(1, "Received invalid message type 0 (expected 1)")) << log_.text();
}

TEST_F(MessageQueueOutageTest, TheBacklogKeepsTheNewestRequestsWithinItsBound) {
    startDaemon();
    daemon_->stop();
    auto queueSettings = settings();
    // About three requests' worth (each sends about 150 bytes).
    queueSettings.backlogLimit = 500;
    startQueue(std::move(queueSettings));
    for (std::uint32_t id = 1; id <= 10; ++id)
        sendRequest(id);
    waitForLog("message with id 1 dropped", kRequestSequence.size());
    startAgain();
    waitForReceived(MessageType::RSHUTDOWN);
    ASSERT_TRUE(eventually([&] { return receivedRequest(10); })) << log_.text();
    EXPECT_FALSE(receivedRequest(1));
    EXPECT_LT(countOf(daemon_->received(), MessageType::RSHUTDOWN), 10u);
    EXPECT_TRUE(log_.contains(
        1, "Message backlog over 500 bytes: dropping repeated events, then the oldest requests"));
}

}  // namespace
