// The worker against the development daemon: login, request ids, forwarding ahead of the
// acknowledgements, NACKs and messages of unknown requests.
#include "message_queue_harness.h"

#include "login.pb.h"

namespace {

using namespace MessageQueueHarness;

class MessageQueueForwardingTest : public WorkerTest {};

TEST_F(MessageQueueForwardingTest, LogsInWithTheHostNameAndSubscribes) {
    startDaemon();
    startQueue();
    waitForLogin();
    const auto logins = ofType(daemon_->received(), MessageType::LOGIN);
    ASSERT_EQ(logins.size(), 1u);
    korva::protobuf::Login::Login login;
    ASSERT_TRUE(login.ParseFromString(logins[0].payload));
    EXPECT_EQ(login.host_name(), "testhost");
    EXPECT_EQ(logins[0].json["payload"]["host_name"], "testhost");
    EXPECT_TRUE(log_.contains(3, "Daemon SUB endpoint: " + daemon_->pubEndpoint()));
    EXPECT_TRUE(log_.contains(3, "connecting daemon SUB socket to " + daemon_->pubEndpoint()));
    EXPECT_TRUE(log_.contains(3, "connecting daemon REQ/REP socket to " + daemon_->endpoint()));
    EXPECT_TRUE(eventually([&] { return daemon_->subscriptions() >= 1; }));
    // Every login is followed by the configuration check.
    waitForReceived(MessageType::GET_CONF_ID);
}

TEST_F(MessageQueueForwardingTest, ForwardsEachRequestUnderTheDaemonsId) {
    startDaemon();
    startQueue();
    sendRequest(5);
    sendRequest(6);
    waitForReceived(MessageType::RSHUTDOWN, 2);

    // The daemon numbers requests from 1; every message of a request carries its number.
    for (MessageType type : kRequestSequence)
        EXPECT_EQ(idsOf(type), (std::vector<std::uint32_t>{1, 2})) << Quorix::messageTypeName(type);
    EXPECT_TRUE(log_.contains(4, "Mapped internal request ID 5 to external request ID 1"));
    EXPECT_TRUE(log_.contains(4, "Mapped internal request ID 6 to external request ID 2"));
    EXPECT_EQ(countOf(daemon_->received(), MessageType::GET_REQUEST_ID), 2u);

    // In the order the request sent them, each with its body intact.
    std::vector<MessageType> order;
    for (const auto& message : daemon_->received())
        if (message.requestId == 1u) order.push_back(message.type);
    EXPECT_EQ(order, kRequestSequence);
    const auto data = ofType(daemon_->received(), MessageType::RINIT_DATA);
    EXPECT_EQ(data[0].json["payload"]["url"], "http://example.test/request/5");
    EXPECT_EQ(data[0].json["request_id"], 1);
}

TEST_F(MessageQueueForwardingTest, SendsAheadOfTheAcknowledgementsInOrder) {
    // An acknowledgement held far longer than the test waits: the messages after it can only
    // arrive if they went out before it came.
    Devd::Options options;
    options.faults.set(MessageType::RINIT_DATA, Devd::ReplyFault{.delay = std::chrono::minutes(10)});
    startDaemon(std::move(options));
    auto queueSettings = settings();
    queueSettings.replyTimeout = KTime(3600, 0);
    startQueue(std::move(queueSettings));
    sendRequest(3);
    waitForReceived(MessageType::RSHUTDOWN);
    std::vector<MessageType> order;
    for (const auto& message : daemon_->received())
        if (message.requestId == 1u) order.push_back(message.type);
    EXPECT_EQ(order, kRequestSequence);
    const auto lines = log_.messages();
    EXPECT_LE(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.rfind("Reply received", 0) == 0; }),
              1)
        << "at most the RINIT's, which came before the held one";
}

TEST_F(MessageQueueForwardingTest, MessagesWithoutAnswerAreNotSentAgain) {
    Devd::Options options;
    options.faults.set(MessageType::RINIT_DATA, Devd::ReplyFault{.swallow = true});
    startDaemon(std::move(options));
    startQueue();
    // The request still runs when the ACK times out: an ended one would be dropped.
    sendAll({MessageType::RINIT, MessageType::RINIT_DATA, MessageType::MON_SLOW_REQUEST}, 3);
    waitForLog("Timed out waiting for ACK from the daemon");
    daemon_->clearFaults();
    // Ended before the worker is back, the request would be dropped at the clean-up.
    waitForLogin(2);
    sendAll({MessageType::RSHUTDOWN_DATA, MessageType::RSHUTDOWN}, 3);
    waitForReceived(MessageType::RSHUTDOWN);

    const auto received = daemon_->received();
    const auto position = [&](MessageType type, std::size_t nth = 0) {
        std::size_t seen = 0;
        for (std::size_t i = 0; i < received.size(); ++i)
            if (received[i].type == type && seen++ == nth) return i;
        return received.size();
    };
    // What was on its way when the answers stopped is not sent again; the rest follows a
    // new login, and the request keeps its id.
    EXPECT_LT(position(MessageType::RINIT_DATA), position(MessageType::LOGIN, 1));
    EXPECT_LT(position(MessageType::LOGIN, 1), position(MessageType::RSHUTDOWN_DATA));
    for (MessageType type : kRequestSequence)
        EXPECT_EQ(countOf(received, type), 1u) << Quorix::messageTypeName(type);
    EXPECT_EQ(idsOf(MessageType::RSHUTDOWN), std::vector<std::uint32_t>{1});
    EXPECT_TRUE(log_.contains(3, "Reconnecting (this message will not be repeated)"));
}

TEST_F(MessageQueueForwardingTest, NackedMessageIsNotResent) {
    Devd::Options options;
    options.faults.set(MessageType::RINIT_DATA, Devd::ReplyFault{.nack = Devd::Nack{7, "refused"}});
    startDaemon(std::move(options));
    startQueue();
    sendRequest(4);
    waitForReceived(MessageType::RSHUTDOWN);
    // Messages go ahead of the answers: the NACK may come after the daemon has the rest.
    waitForLog("Daemon responded to our request with NACK 7 : refused");
    EXPECT_TRUE(log_.contains(1, "Daemon responded to our request with NACK 7 : refused"));
    EXPECT_EQ(countOf(daemon_->received(), MessageType::RINIT_DATA), 1u);
    EXPECT_EQ(countOf(daemon_->received(), MessageType::LOGIN), 1u);
}

TEST_F(MessageQueueForwardingTest, OddAcknowledgementsEndTheExchangeWithoutStoppingTheWorker) {
    struct Case {
        Devd::ReplyFault fault;
        const char* logged;
    };
    const Case cases[] = {
        {Devd::ReplyFault{.replyType = MessageType::CONF}, "Received invalid message type 9 (expected 2)"},
        // A NACK whose payload does not parse.
        {Devd::ReplyFault{.replyType = MessageType::NACK, .payload = std::string("\xff\xff", 2)},
         "Failed to parse NACK message from the daemon"},
    };
    startDaemon();
    startQueue();
    std::uint32_t id = 10;
    for (const auto& c : cases) {
        daemon_->setFault(MessageType::RINIT_DATA, c.fault);
        sendRequest(++id);
        waitForReceived(MessageType::RSHUTDOWN, id - 10);
        waitForLog(c.logged);
        EXPECT_TRUE(log_.contains(1, c.logged)) << c.logged;
    }
    EXPECT_EQ(countOf(daemon_->received(), MessageType::RINIT_DATA), 2u);
    EXPECT_EQ(countOf(daemon_->received(), MessageType::LOGIN), 1u);
}

TEST_F(MessageQueueForwardingTest, MessagesOfUnknownRequestsAreIgnored) {
    startDaemon();
    startQueue();
    send(MessageType::RINIT_DATA, 9);  // its RINIT was never sent
    send(MessageType::RSHUTDOWN, 9);
    sendRequest(10);
    waitForReceived(MessageType::RSHUTDOWN);
    EXPECT_TRUE(log_.contains(3, "Message 11 with id 9 ignored"));
    EXPECT_TRUE(log_.contains(3, "Message 13 with id 9 ignored"));
    EXPECT_EQ(countOf(daemon_->received(), MessageType::RINIT_DATA), 1u);
    EXPECT_EQ(idsOf(MessageType::RSHUTDOWN), std::vector<std::uint32_t>{1});
}

TEST_F(MessageQueueForwardingTest, MessagesAfterTheRequestEndedAreIgnored) {
    startDaemon();
    startQueue();
    sendRequest(2);
    waitForReceived(MessageType::RSHUTDOWN);
    send(MessageType::MON_CUSTOM_EVENT, 2);
    sendRequest(3);
    waitForReceived(MessageType::RSHUTDOWN, 2);
    EXPECT_TRUE(log_.contains(3, "Message 31 with id 2 ignored"));
    EXPECT_EQ(countOf(daemon_->received(), MessageType::MON_CUSTOM_EVENT), 0u);
}

TEST_F(MessageQueueForwardingTest, LogsEveryHandOverAndEveryStateChange) {
    startDaemon();
    startQueue();
    send(MessageType::RINIT, 8);
    waitForLog("STATE: 10 -> 9");
    const auto lines = log_.messages();
    const auto startsWith = [&](const std::string& prefix) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(startsWith("SEND msg 10 id=8 0x"));
    EXPECT_TRUE(startsWith("RECV msg 10 id=8 0x"));
    EXPECT_TRUE(log_.contains(5, "STATE: 0"));
    for (const char* change : {"STATE: 0 -> 1", "STATE: 1 -> 2", "STATE: 2 -> 5", "STATE: 9 -> 3",
                               "STATE: 3 -> 4", "STATE: 4 -> 9", "STATE: 9 -> 10", "STATE: 10 -> 9"})
        EXPECT_TRUE(log_.contains(5, change)) << change;
    EXPECT_TRUE(log_.contains(3, "running ZeroMQ worker"));
}

}  // namespace
