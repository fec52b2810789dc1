// The worker when the daemon stops answering, answers wrongly or refuses a request id:
// time-outs, reconnects, warnings logged once per request, and what happens to the
// queued messages meanwhile.
#include "message_queue_harness.h"

namespace {

using namespace MessageQueueHarness;

// Every test here starts the development daemon with faults set on its replies and drives the
// worker through the shared harness; `settings()` gives each exchange only the 0.3 s reply
// time-out, so each failed exchange ends in a reconnect within a second or so.
class MessageQueueReconnectTest : public WorkerTest {
  protected:
    // Exact log texts: the tests count them to check that a warning appears once per request and
    // not once per reconnect cycle.
    static constexpr const char* kLoginTimeout = "Timed out waiting for login ACK from the daemon";
    static constexpr const char* kReconnecting = "Reconnecting (this message will not be repeated)";

    // The daemon receives each LOGIN but never answers it, so each login on each new socket times
    // out and the worker keeps reconnecting until `clearFaults()`.
    void startSwallowingLogins() {
        Devd::Options options;
        options.faults.set(MessageType::LOGIN, Devd::ReplyFault{.swallow = true});
        startDaemon(std::move(options));
        startQueue();
    }
    // Counts LOGIN messages over all of the worker's sockets, since the daemon keeps everything it
    // received across reconnects.
    std::size_t logins() const { return countOf(daemon_->received(), MessageType::LOGIN); }
};

// Checks that the warning state resets when a request begins, and that messages of a request still
// running are held rather than dropped.
TEST_F(MessageQueueReconnectTest, SilentDaemonWarnsOncePerRequestAndQueuedMessagesFollowTheRecovery) {
    startSwallowingLogins();
    waitForLog(kLoginTimeout);
    // Each cycle logs in again on a new socket, but warns only once.
    waitForReceived(MessageType::LOGIN, 3);
    // Three logins have timed out by now, yet the time-out warning was logged once.
    EXPECT_EQ(log_.count(kLoginTimeout, 1), 1u);
    EXPECT_EQ(log_.count(kReconnecting, 3), 1u);
    EXPECT_EQ(log_.count("Created new daemon REQ socket (this message will not be repeated)", 3), 1u);
    // Created at start and once more before the first reconnect silenced it.
    EXPECT_EQ(log_.count("Creating daemon REQ/REP socket", 3), 2u);

    // A new request (its RINIT_DATA) makes the warnings due again.
    sendAll({MessageType::RINIT, MessageType::RINIT_DATA}, 1);
    // The second warning proves the new RINIT_DATA made it due again.
    waitForLog(kLoginTimeout, 2);
    // Snapshot taken after the second warning, so the wait below needs two more logins beyond
    // those already counted.
    const std::size_t loginsThen = logins();
    waitForReceived(MessageType::LOGIN, loginsThen + 2);
    EXPECT_EQ(log_.count(kLoginTimeout, 1), 2u);
    EXPECT_EQ(log_.count(kReconnecting, 3), 2u);

    // The request still runs, so its messages waited for the daemon to come back.
    daemon_->clearFaults();
    waitForLogin();
    // RSHUTDOWN is sent only after the login, so request 1 had not ended while the worker was
    // disconnected, which is why nothing of it was dropped.
    send(MessageType::RSHUTDOWN, 1);
    waitForReceived(MessageType::RSHUTDOWN);
    // Exactly one RINIT under id 1: the held messages went out once after recovery, not once per
    // failed cycle.
    EXPECT_EQ(idsOf(MessageType::RINIT), std::vector<std::uint32_t>{1});
    EXPECT_EQ(idsOf(MessageType::RINIT_DATA), std::vector<std::uint32_t>{1});
    EXPECT_EQ(log_.count("message with id 1 dropped"), 0u);
}

// Request 1 sends its whole sequence while no login can succeed; being ended, all five of its
// messages are dropped, and the dropped line is awaited once per message.
TEST_F(MessageQueueReconnectTest, EndedRequestsAreDroppedWhileDisconnected) {
    startSwallowingLogins();
    sendRequest(1);
    waitForLog("message with id 1 dropped", kRequestSequence.size());
    daemon_->clearFaults();
    sendRequest(2);
    waitForReceived(MessageType::RSHUTDOWN);
    const auto received = daemon_->received();
    // A single RINIT and RINIT_DATA, and that one carrying request 2's URL, show nothing of
    // request 1 reached the daemon after recovery.
    EXPECT_EQ(countOf(received, MessageType::RINIT), 1u);
    EXPECT_EQ(countOf(received, MessageType::RINIT_DATA), 1u);
    EXPECT_EQ(ofType(received, MessageType::RINIT_DATA)[0].json["payload"]["url"],
              "http://example.test/request/2");
    EXPECT_EQ(log_.count("message with id 2 dropped"), 0u);
}

// The daemon answers GET_REQUEST_ID unusably, so no RINIT can go out; the worker logs in again and
// asks anew, seen as a second GET_REQUEST_ID and a second LOGIN.
TEST_F(MessageQueueReconnectTest, InvalidRequestIdIsAskedAgainAfterTheNextLogin) {
    Devd::Options options;
    options.faults.invalidRequestId = true;
    startDaemon(std::move(options));
    startQueue();
    sendAll({MessageType::RINIT, MessageType::RINIT_DATA}, 3);
    waitForReceived(MessageType::GET_REQUEST_ID, 2);
    EXPECT_EQ(countOf(daemon_->received(), MessageType::RINIT), 0u);
    EXPECT_GE(countOf(daemon_->received(), MessageType::LOGIN), 2u);
    EXPECT_TRUE(log_.contains(3, kReconnecting));

    // From here the daemon hands out a usable id, and the held RINIT_DATA follows.
    daemon_->setInvalidRequestId(false);
    waitForReceived(MessageType::RINIT_DATA);
    send(MessageType::RSHUTDOWN, 3);
    waitForReceived(MessageType::RSHUTDOWN);
    const auto rinit = ofType(daemon_->received(), MessageType::RINIT);
    ASSERT_EQ(rinit.size(), 1u);
    ASSERT_TRUE(rinit[0].requestId);
    // The id the daemon assigned must have its highest bit clear.
    EXPECT_EQ(*rinit[0].requestId & 0x80000000u, 0u);
    // RSHUTDOWN is sent under internal id 3 yet arrives under the daemon's id, the same one RINIT
    // carried.
    EXPECT_EQ(idsOf(MessageType::RSHUTDOWN), std::vector<std::uint32_t>{*rinit[0].requestId});
}

// With no request id ever obtained, a request that has ended cannot wait: all five of its messages
// are dropped and no RINIT is forwarded.
TEST_F(MessageQueueReconnectTest, EndedRequestWithoutIdIsDropped) {
    Devd::Options options;
    options.faults.invalidRequestId = true;
    startDaemon(std::move(options));
    startQueue();
    sendRequest(4);
    waitForLog("message with id 4 dropped", kRequestSequence.size());
    EXPECT_EQ(countOf(daemon_->received(), MessageType::RINIT), 0u);
}

// An ACK where the id reply was expected is a failed exchange like a bad id: the type mismatch is
// logged, the id is asked for again, and RINIT stays held.
TEST_F(MessageQueueReconnectTest, WrongRequestIdReplyCountsAsFailure) {
    Devd::Options options;
    options.faults.set(MessageType::GET_REQUEST_ID, Devd::ReplyFault{.replyType = MessageType::ACK});
    startDaemon(std::move(options));
    startQueue();
    send(MessageType::RINIT, 6);
    waitForReceived(MessageType::GET_REQUEST_ID, 2);
    EXPECT_TRUE(log_.contains(1, "Received invalid message type 2 (expected 5)"));
    EXPECT_EQ(countOf(daemon_->received(), MessageType::RINIT), 0u);
}

// One bad LOGIN reply: `name` becomes the test name, `fault` shapes the daemon's answer, and
// `logged` is the line the worker must write.
struct LoginFaultCase {
    const char* name;
    Devd::ReplyFault fault;
    const char* logged;
    // False only for the Payload case, where the test does not require the line to appear just
    // once.
    bool loggedOnce = true;  // until a login succeeds
};

class MessageQueueLoginFaultTest : public WorkerTest, public testing::WithParamInterface<LoginFaultCase> {};

// Each kind of bad reply must fail the login: three LOGINs arrive and nothing is logged as
// connected, and once the faults are cleared a login succeeds.
TEST_P(MessageQueueLoginFaultTest, BadLoginReplyLeadsToAFreshLogin) {
    Devd::Options options;
    options.faults.set(MessageType::LOGIN, GetParam().fault);
    startDaemon(std::move(options));
    startQueue();
    waitForLog(GetParam().logged);
    waitForReceived(MessageType::LOGIN, 3);
    if (GetParam().loggedOnce) {
        EXPECT_EQ(log_.count(GetParam().logged, 1), 1u);
    }
    EXPECT_EQ(log_.count("Connected to the Quorix daemon"), 0u);

    daemon_->clearFaults();
    waitForLogin();
    EXPECT_TRUE(log_.contains(3, "Reconnecting (this message will not be repeated)"));
}

// Each case covers a different check on the LOGIN reply: version, API version, NACK, unparsable
// NACK, reply type, unparsable payload.
INSTANTIATE_TEST_SUITE_P(
    Replies, MessageQueueLoginFaultTest,
    testing::Values(LoginFaultCase{"Version", Devd::ReplyFault{.badVersion = true},
                                   "Received invalid message version 4 (expected 3)"},
                    LoginFaultCase{"Api", Devd::ReplyFault{.badApi = true},
                                   "Received invalid message API version 20250604 (expected 20250603)"},
                    LoginFaultCase{"Nack", Devd::ReplyFault{.nack = Devd::Nack{9, "go away"}},
                                   "Daemon responded to our LOGIN request with NACK 9 : go away"},
                    LoginFaultCase{"UnreadableNack",
                                   Devd::ReplyFault{.replyType = MessageType::NACK,
                                                    .payload = std::string("\xff\xff", 2)},
                                   "Failed to parse NACK message from the daemon"},
                    LoginFaultCase{"Type", Devd::ReplyFault{.replyType = MessageType::ACK},
                                   "Received invalid message type 2 (expected 1)"},
                    LoginFaultCase{"Payload", Devd::ReplyFault{.payload = std::string("\xff\xff", 2)},
                                   "Failed to parse LOGIN ACK message from the daemon", false}),
    [](const testing::TestParamInfo<LoginFaultCase>& info) { return std::string(info.param.name); });

// A 2000 ms delay is far past the 0.3 s reply time-out, so the CONF ID exchange times out; after
// the faults are cleared the worker asks again and takes the daemon's configuration id 1 over its
// own 0 as newer.
TEST_F(MessageQueueReconnectTest, LateReplyIsATimeOut) {
    Devd::Options options;
    options.faults.set(MessageType::GET_CONF_ID, Devd::ReplyFault{.delay = std::chrono::milliseconds(2000)});
    startDaemon(std::move(options));
    startQueue();
    waitForLog("Timed out waiting for CONF ID from the daemon");
    daemon_->clearFaults();
    waitForReceived(MessageType::GET_CONF_ID, 2);
    waitForLog("Current CONF ID: 0, new CONF ID: 1; new CONF is newer");
}

}  // namespace

namespace {

using namespace MessageQueueHarness;

// A reply of several frames, to each kind of request the worker makes: the exchange fails
// like one with any other unusable reply, and later requests reach the daemon.
struct MultipartCase {
    // Used only as the name of the test instance.
    const char* name;
    // The request whose reply gets the extra frames.
    MessageType request;
};

class MessageQueueMultipartReplyTest : public WorkerTest,
                                       public testing::WithParamInterface<MultipartCase> {};

// Two extra frames make a three-frame reply, which the worker must reject like any other unusable
// reply without its worker thread stopping.
TEST_P(MessageQueueMultipartReplyTest, ExtraFramesFailTheExchangeAndTheWorkerGoesOn) {
    Devd::Options options;
    options.faults.set(GetParam().request, Devd::ReplyFault{.extraFrames = 2});
    startDaemon(std::move(options));
    startQueue();
    sendRequest(1);
    waitForLog("Received a reply of 3 frames from the daemon (expected 1)");
    daemon_->clearFaults();
    // An exchange the daemon took up before the faults were cleared may still fail and drop
    // the requests queued then: keep sending until one gets through.
    const auto later_request_arrived = [](const auto& received) {
        for (const auto& message : ofType(received, MessageType::RINIT_DATA))
            if (message.json["payload"]["url"] != "http://example.test/request/1") return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    bool arrived = false;
    // Each pass sends a full request under a new id and waits up to 2 s; the loop ends on arrival
    // or once kPatience has passed since the deadline was set.
    for (std::uint32_t id = 2; !arrived && std::chrono::steady_clock::now() < deadline; ++id) {
        sendRequest(id);
        arrived = daemon_->waitFor(later_request_arrived, std::chrono::seconds(2));
    }
    EXPECT_TRUE(arrived) << log_.text();
    // The worker thread must still be running after the failed exchange.
    EXPECT_FALSE(log_.contains("ZeroMQ worker is finished"));
}

// Covers login, id, configuration id, configuration and the reply to RINIT_DATA, so each exchange
// the worker makes meets the multipart reply.
INSTANTIATE_TEST_SUITE_P(Requests, MessageQueueMultipartReplyTest,
                         testing::Values(MultipartCase{"Login", MessageType::LOGIN},
                                         MultipartCase{"RequestId", MessageType::GET_REQUEST_ID},
                                         MultipartCase{"ConfId", MessageType::GET_CONF_ID},
                                         MultipartCase{"Conf", MessageType::GET_CONF},
                                         MultipartCase{"Ack", MessageType::RINIT_DATA}),
                         [](const testing::TestParamInfo<MultipartCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
