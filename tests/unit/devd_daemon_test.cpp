// The development daemon as a peer: every exchange, faults, configuration reloads and
// broadcasts, and its record file, driven through plain REQ and SUB sockets.
#include <gtest/gtest.h>

#include <ctime>

#include <atomic>
#include <chrono>
#include <mutex>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cache_file_bytes.h"
#include "config.pb.h"
#include "devd_client.h"
#include "devd/devd_daemon.h"
#include "devd/devd_intake.h"
#include "korvaphp.pb.h"
#include "login.pb.h"

namespace {

using Quorix::MessageType;
using namespace std::chrono_literals;

using Client = DevdClient;

// Drives a development daemon over loopback TCP through a DevdClient on a REQ socket and, for
// configuration broadcasts, a SUB socket, then checks the replies, the messages the daemon keeps,
// its JSON-lines record file and its intake queue. The DevdDaemonTest fixture starts one daemon
// per test on ports the system picks and connects client_ to it; tests that need other options
// build their own daemon or client. DevdConfigReloadTest writes a configuration file before each
// test and subscribes only after the daemon is up, waiting until the daemon counts the
// subscription. Helpers parse request-id and configuration replies and poll the record file, which
// fills in batches.
std::uint32_t requestIdOf(const Quorix::Message& reply) {
    EXPECT_EQ(reply.type(), MessageType::REQUEST_ID);
    EXPECT_EQ(reply.payload().size(), 4u);
    return reply.payload().size() == 4 ? Quorix::loadBigEndian32(reply.payload().data()) : 0;
}

// The lines of the record file once it holds `count` of them: the daemon writes its records
// out when its clients pause, not one by one.
std::vector<std::string> recordLines(const std::string& path, size_t count) {
    std::vector<std::string> lines;
    // Polls for up to five seconds, rereading the whole file from the start on each pass; if fewer
    // than count lines appear by the deadline it returns what it has, and the caller's size
    // assertion reports the shortfall.
    for (const auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
        lines.clear();
        std::ifstream file(path);
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
        if (lines.size() >= count) break;
    }
    return lines;
}

korva::protobuf::Config::Set setOf(const Quorix::Message& reply) {
    korva::protobuf::Config::Set set;
    // A payload that fails to parse is reported here and yields a default Set, whose id is 0.
    EXPECT_TRUE(reply.parsePayload(set));
    return set;
}

class DevdDaemonTest : public testing::Test {
  protected:
    void start(Devd::Options options = {}) {
        // Whatever endpoints the caller passed are replaced: loopback with port * lets the system
        // pick a free port, and the daemon's endpoint() and pubEndpoint() report the port it
        // chose, which is how client_ and subscribers find it.
        options.endpoint = "tcp://127.0.0.1:*";
        options.pubEndpoint = "tcp://127.0.0.1:*";
        daemon_ = std::make_unique<Devd::Daemon>(std::move(options));
        ASSERT_TRUE(daemon_->start()) << daemon_->error();
        client_ = std::make_unique<Client>(context_, daemon_->endpoint());
    }
    void TearDown() override {
        // The client goes before the daemon, the reverse of the order in start(), so its socket is
        // closed while the daemon still runs.
        client_.reset();
        daemon_.reset();
    }
    // A per-request message under external id `id`.
    static Quorix::Message perRequest(MessageType type, std::uint32_t id) {
        // Built with internal id 0 and then given an external id, so the daemon records requestId
        // as id itself; without setExternalId the id is reported in its internal form with bit 31
        // set, as the decode tests show.
        Quorix::ScryMessageWithId message(type, 0, 0);
        message.setExternalId(id);
        return message;
    }

    // Declared before daemon_ and client_, so it is destroyed after them and outlives every socket
    // the client opens on it.
    ZMQ::Context context_;
    std::unique_ptr<Devd::Daemon> daemon_;
    std::unique_ptr<Client> client_;
};

TEST_F(DevdDaemonTest, AnswersTheWorkersExchanges) {
    start();
    korva::protobuf::Login::Login login;
    login.set_host_name("web1");
    const auto ack = client_->exchange(Quorix::Message::fromProto(MessageType::LOGIN, login));
    ASSERT_EQ(ack.type(), MessageType::LOGIN_ACK);
    EXPECT_EQ(ack.version(), Quorix::kEnvelopeVersion);
    EXPECT_EQ(ack.apiNumber(), Quorix::kProtocolApi);
    korva::protobuf::Login::Config announced;
    ASSERT_TRUE(ack.parsePayload(announced));
    // The LOGIN_ACK announces the publisher endpoint the daemon actually bound, port included.
    EXPECT_EQ(announced.pub_endpoint(), daemon_->pubEndpoint());
    EXPECT_NE(daemon_->pubEndpoint().find("tcp://127.0.0.1:"), std::string::npos);

    // Request ids count up from 1, big-endian with bit 31 clear.
    EXPECT_EQ(requestIdOf(client_->ask(MessageType::GET_REQUEST_ID)), 1u);
    EXPECT_EQ(requestIdOf(client_->ask(MessageType::GET_REQUEST_ID)), 2u);

    const auto confId = client_->ask(MessageType::GET_CONF_ID);
    ASSERT_EQ(confId.type(), MessageType::CONF_ID);
    EXPECT_EQ(setOf(confId).id(), 1u);  // no file: an empty configuration with id 1
    EXPECT_EQ(setOf(confId).namespaces_size(), 0);
    EXPECT_EQ(client_->ask(MessageType::GET_CONF).type(), MessageType::CONF);

    // Each per-request type is sent under external request id 1 and answered with a plain ACK.
    for (MessageType type : {MessageType::RINIT, MessageType::CT_DATA, MessageType::JQ_JOB_SCHEDULED_EVENT})
        EXPECT_EQ(client_->exchange(perRequest(type, 1)).type(), MessageType::ACK)
            << Quorix::messageTypeName(type);

    const auto received = daemon_->received();
    // Eight messages in arrival order: LOGIN, two GET_REQUEST_ID, GET_CONF_ID, GET_CONF and the
    // three per-request ones, so index 5 is the RINIT with its external id 1.
    ASSERT_EQ(received.size(), 8u);
    EXPECT_EQ(received[0].json["payload"]["host_name"], "web1");
    EXPECT_EQ(received[5].type, MessageType::RINIT);
    EXPECT_EQ(received[5].requestId, 1u);
}

TEST_F(DevdDaemonTest, RefusesWhatItDoesNotServe) {
    start();
    // A reply type: nothing the daemon is asked.
    const auto reply = client_->ask(MessageType::JQ_QUEUES);
    // No handler serves this type, so the daemon answers NACK with code 1 and names the type by
    // its number.
    ASSERT_EQ(reply.type(), MessageType::NACK);
    korva::protobuf::KorvaPHP::Error error;
    ASSERT_TRUE(reply.parsePayload(error));
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.message(), "unsupported message type 38");

    Quorix::Message badEnvelope(MessageType::LOGIN, 0);
    // An envelope whose version the daemon does not accept is answered with NACK rather than left
    // without a reply.
    badEnvelope.data()[0] = 0x20;  // version 2
    EXPECT_EQ(client_->exchange(std::move(badEnvelope)).type(), MessageType::NACK);
}

TEST_F(DevdDaemonTest, OtherServicesPlugInTheirHandlers) {
    // Built by hand instead of through start(), so the handler is registered before start() and
    // publish = false stays in force; client_ stays empty, so the test uses a local client.
    daemon_ =
        std::make_unique<Devd::Daemon>(Devd::Options{.endpoint = "tcp://127.0.0.1:*", .publish = false});
    daemon_->handle(MessageType::JQ_HAS_QUEUE, [](const Quorix::Message&) {
        return Devd::Reply{MessageType::JQ_RESULT, {}};
    });
    ASSERT_TRUE(daemon_->start()) << daemon_->error();
    Client client(context_, daemon_->endpoint());
    EXPECT_EQ(client.ask(MessageType::JQ_HAS_QUEUE).type(), MessageType::JQ_RESULT);
    // With publishing off no publisher is bound, so the endpoint is empty and LOGIN_ACK announces
    // an empty pub_endpoint.
    EXPECT_TRUE(daemon_->pubEndpoint().empty());
    korva::protobuf::Login::Config announced;
    ASSERT_TRUE(client.ask(MessageType::LOGIN).parsePayload(announced));
    EXPECT_EQ(announced.pub_endpoint(), "");
}

TEST_F(DevdDaemonTest, FaultsSpoilReplies) {
    start();
    struct Case {
        Devd::ReplyFault fault;
        std::function<void(const Quorix::Message&)> check;
    };
    // Each setFault for LOGIN replaces the previous one rather than adding to it: right after the
    // CONF_ID case, the payload case still expects LOGIN_ACK.
    const Case cases[] = {
        {{.nack = Devd::Nack{5, "busy"}},
         [](const Quorix::Message& reply) {
             korva::protobuf::KorvaPHP::Error error;
             ASSERT_EQ(reply.type(), MessageType::NACK);
             ASSERT_TRUE(reply.parsePayload(error));
             EXPECT_EQ(error.code(), 5);
             EXPECT_EQ(error.message(), "busy");
         }},
        {{.replyType = MessageType::CONF_ID},
         [](const Quorix::Message& reply) { EXPECT_EQ(reply.type(), MessageType::CONF_ID); }},
        {{.payload = std::string("\x01\x02", 2)},
         [](const Quorix::Message& reply) {
             EXPECT_EQ(reply.type(), MessageType::LOGIN_ACK);
             EXPECT_EQ(reply.payload().size(), 2u);
         }},
        {{.badVersion = true}, [](const Quorix::Message& reply) { EXPECT_EQ(reply.version(), 4u); }},
        {{.badApi = true}, [](const Quorix::Message& reply) { EXPECT_EQ(reply.apiNumber(), 20250604); }},
        {{.delay = 50ms},
         [](const Quorix::Message& reply) { EXPECT_EQ(reply.type(), MessageType::LOGIN_ACK); }},
    };
    // Each case is checked against a fresh LOGIN after its fault is set; the last, a 50 ms delay,
    // still yields an ordinary LOGIN_ACK and stays set after the loop.
    for (const auto& c : cases) {
        daemon_->setFault(MessageType::LOGIN, c.fault);
        c.check(client_->ask(MessageType::LOGIN));
    }
    // A fault for one type leaves the others alone; one for every type reaches them all.
    EXPECT_EQ(client_->ask(MessageType::GET_CONF_ID).type(), MessageType::CONF_ID);
    // std::nullopt as the type sets one fault for all types, here rewriting every reply's type to
    // JQ_DONE.
    daemon_->setFault(std::nullopt, {.replyType = MessageType::JQ_DONE});
    EXPECT_EQ(client_->ask(MessageType::GET_CONF_ID).type(), MessageType::JQ_DONE);
    // The delay fault left on LOGIN takes precedence over the all-types one, so its reply is not
    // rewritten and keeps version 3.
    EXPECT_EQ(client_->ask(MessageType::LOGIN).version(), 3u);  // LOGIN keeps its own
    // Clears both the per-type and the all-types faults.
    daemon_->clearFaults();
    EXPECT_EQ(client_->ask(MessageType::GET_CONF_ID).type(), MessageType::CONF_ID);
}

TEST_F(DevdDaemonTest, SwallowedRequestLeavesOtherClientsServed) {
    start();
    daemon_->setFault(MessageType::LOGIN, {.swallow = true});
    // The swallowed LOGIN gets no reply, so ask gives up after its timeout of 200 and returns a
    // message of type INVALID, leaving that REQ socket waiting.
    EXPECT_EQ(client_->ask(MessageType::LOGIN, 200).type(), MessageType::INVALID);
    // A fresh connection (as after a reconnect) is served while the first still waits.
    daemon_->clearFaults();
    Client second(context_, daemon_->endpoint());
    EXPECT_EQ(second.ask(MessageType::LOGIN).type(), MessageType::LOGIN_ACK);
    // Both LOGINs are counted: the swallowed request was still received, only its reply was
    // withheld.
    EXPECT_EQ(daemon_->received().size(), 2u);
}

TEST_F(DevdDaemonTest, InvalidRequestIdsAndUnconfigured) {
    Devd::Options options;
    options.faults.invalidRequestId = true;
    options.faults.unconfigured = true;
    start(std::move(options));
    // The first id, 1, comes back with bit 31 set, 0x80000000 | 1.
    EXPECT_EQ(requestIdOf(client_->ask(MessageType::GET_REQUEST_ID)), 0x80000001u);
    EXPECT_EQ(setOf(client_->ask(MessageType::GET_CONF_ID)).id(), 0u);
    daemon_->setInvalidRequestId(false);
    daemon_->setUnconfigured(false);
    // The counter kept running while the fault was on, so this request gets 2, not 1.
    EXPECT_EQ(requestIdOf(client_->ask(MessageType::GET_REQUEST_ID)), 2u);
    EXPECT_EQ(setOf(client_->ask(MessageType::GET_CONF_ID)).id(), 1u);
}

class DevdConfigReloadTest : public DevdDaemonTest {
  protected:
    void SetUp() override {
        // Written before any daemon starts, so start() finds a file with id 7 and one namespace.
        CacheFileBytes::writeFile(path_, R"({"id": 7, "namespaces": {"demo": {"n": {"int": 1}}}})");
    }

    // Subscribes and waits until the daemon has seen the subscription.
    void subscribe() {
        // A new socket on each call; linger 0 keeps its close from waiting on undelivered
        // messages.
        subscriber_ = ZMQ::Socket(context_, ZMQ_SUB);
        subscriber_.setLinger(0);
        ASSERT_TRUE(subscriber_.subscribe(""));
        ASSERT_TRUE(subscriber_.connect(daemon_->pubEndpoint()));
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // A SUB connection completes in the background and a publisher drops what it sends before
        // the subscription reaches it, so broadcasts are awaited only once the daemon reports one
        // subscriber.
        while (daemon_->subscriptions() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(daemon_->subscriptions(), 1u);
    }
    korva::protobuf::Config::Set nextBroadcast() {
        Quorix::Message message;
        // Waits up to 30000 for a broadcast, which must be a CONF message carrying a Config::Set.
        EXPECT_EQ(subscriber_.pollIn(30000), ZMQ::Socket::PollResult::Readable);
        EXPECT_TRUE(subscriber_.receive(message));
        EXPECT_EQ(message.type(), MessageType::CONF);
        return setOf(message);
    }

    CacheFileBytes::TempDirectory directory_;
    // Initialized after directory_, which is declared first, so the file lies in that temporary
    // directory.
    std::string path_ = directory_.file("conf.json");
    ZMQ::Socket subscriber_;
};

TEST_F(DevdConfigReloadTest, ServesTheFileAndBroadcastsEachChange) {
    Devd::Options options;
    options.configPath = path_;
    start(std::move(options));
    EXPECT_EQ(setOf(client_->ask(MessageType::GET_CONF_ID)).id(), 7u);
    const auto served = setOf(client_->ask(MessageType::GET_CONF));
    ASSERT_EQ(served.namespaces_size(), 1);
    EXPECT_EQ(served.namespaces(0).values(0).int64_value(), 1);
    subscribe();

    // An edit that keeps the id counts on from it.
    CacheFileBytes::writeFile(path_, R"({"id": 7, "namespaces": {"demo": {"n": {"int": 22}}}})");
    // Nothing calls reloadConfig here: the daemon picks up the rewritten file itself. The file
    // still says 7, the id already served, so the broadcast counts on to 8 and carries the new
    // value 22.
    auto broadcast = nextBroadcast();
    EXPECT_EQ(broadcast.id(), 8u);
    EXPECT_EQ(broadcast.namespaces(0).values(0).int64_value(), 22);
    EXPECT_EQ(setOf(client_->ask(MessageType::GET_CONF_ID)).id(), 8u);

    // A bad edit keeps what was served.
    CacheFileBytes::writeFile(path_, R"({"id": "nine"})");
    // SIGHUP (here: the call it triggers) reads the file again; a new id in it is taken.
    CacheFileBytes::writeFile(path_, R"({"id": 30})");
    // The file now names 30, unlike the 8 being served, so that id is taken as given.
    daemon_->reloadConfig();
    EXPECT_EQ(nextBroadcast().id(), 30u);
    // A second reload of the unchanged file still broadcasts, and since its id equals the one
    // served, the id moves on to 31.
    daemon_->reloadConfig();
    EXPECT_EQ(nextBroadcast().id(), 31u);
}

TEST_F(DevdConfigReloadTest, BadFileKeepsThePreviousConfiguration) {
    Devd::Options options;
    options.configPath = path_;
    start(std::move(options));
    CacheFileBytes::writeFile(path_, "{not json");
    daemon_->reloadConfig();
    subscribe();
    // setConfig takes the id as given, even 3, below the 7 served before, and broadcasts it.
    daemon_->setConfig(Devd::configFromJson(R"({"id": 3})"));
    // The bad reload broadcast nothing: the next broadcast is the one set here.
    EXPECT_EQ(nextBroadcast().id(), 3u);
    EXPECT_EQ(setOf(client_->ask(MessageType::GET_CONF_ID)).id(), 3u);
}

TEST_F(DevdConfigReloadTest, BadFileAtStartFails) {
    // Valid JSON whose namespaces is not an object, so start() fails on the configuration and the
    // error names both the file and the field.
    CacheFileBytes::writeFile(path_, R"({"namespaces": 1})");
    Devd::Daemon daemon(
        Devd::Options{.endpoint = "tcp://127.0.0.1:*", .publish = false, .configPath = path_});
    EXPECT_FALSE(daemon.start());
    EXPECT_EQ(daemon.error(), path_ + ": namespaces: expected an object of namespaces");
}

TEST_F(DevdDaemonTest, WritesOneJsonLinePerMessage) {
    // Taken before the daemon starts, so every record time must lie between it and the moment its
    // line is checked.
    const std::time_t started = std::time(nullptr);
    CacheFileBytes::TempDirectory directory;
    const std::string path = directory.file("records.jsonl");
    Devd::Options options;
    options.output = path;
    // record = false stops the daemon from keeping messages in received(), while output still
    // writes each one to the file.
    options.record = false;
    start(std::move(options));
    korva::protobuf::KorvaPHP::RInitData data;
    data.set_url("/x");
    auto message = Quorix::ScryMessageWithId::fromProto(MessageType::RINIT_DATA, 0, data);
    message.setExternalId(12);
    ASSERT_EQ(client_->exchange(std::move(message)).type(), MessageType::ACK);
    ASSERT_EQ(client_->ask(MessageType::GET_CONF_ID).type(), MessageType::CONF_ID);
    EXPECT_TRUE(daemon_->received().empty());  // not kept

    const auto lines = recordLines(path, 2);
    ASSERT_EQ(lines.size(), 2u);
    // Each line carries its arrival time (seconds since the epoch), which retention reads.
    std::vector<nlohmann::json> records;
    for (const std::string& line : lines) {
        nlohmann::json record = nlohmann::json::parse(line);
        // value() gives 0 when time is missing, which fails this bound.
        EXPECT_GE(record.value("time", 0), started) << line;
        EXPECT_LE(record.value("time", 0), std::time(nullptr)) << line;
        // Removed so the rest of each record can be compared exactly.
        record.erase("time");
        records.push_back(std::move(record));
    }
    EXPECT_EQ(records[0],
              nlohmann::json::parse(R"({"type": "RINIT_DATA", "request_id": 12, "payload": {"url": "/x"}})"));
    // GET_CONF_ID carries no request id, so its line has no request_id key, and its empty payload
    // is written as null.
    EXPECT_EQ(records[1], nlohmann::json::parse(R"({"type": "GET_CONF_ID", "payload": null})"));
}

TEST_F(DevdDaemonTest, StartsAgainAfterAStopAsARestartedDaemon) {
    CacheFileBytes::TempDirectory directory;
    const std::string path = directory.file("records.jsonl");
    Devd::Options options;
    options.output = path;
    start(std::move(options));
    // A copy of the served configuration with id 9, so the restart can show whether a changed
    // configuration survives.
    auto changed = daemon_->config();
    changed.set_id(9);
    daemon_->setConfig(changed);
    ASSERT_EQ(setOf(client_->ask(MessageType::GET_CONF_ID)).id(), 9u);

    const std::string endpoint = daemon_->endpoint();
    daemon_->stop();
    // ZeroMQ lets go of the port in its own thread, a moment after the stop.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool started = false;
    // start() is retried every 10 ms for up to 30 seconds until the port is free again.
    while (!(started = daemon_->start()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(started) << daemon_->error();
    EXPECT_EQ(daemon_->endpoint(), endpoint) << "the port the system chose at the first start";
    Client client(context_, daemon_->endpoint());
    EXPECT_EQ(setOf(client.ask(MessageType::GET_CONF_ID)).id(), 1u) << "the configuration of the options";
    // Kept messages survive the stop: the GET_CONF_ID before it and the one after it make two.
    EXPECT_EQ(daemon_->received().size(), 2u);
    EXPECT_EQ(recordLines(path, 2).size(), 2u) << "the record file goes on";
}

TEST_F(DevdDaemonTest, WaitForSeesMessagesAsTheyArrive) {
    start();
    // Sends from another thread with its own client, so waitFor is already watching when the
    // message arrives.
    std::thread sender([&] {
        Client client(context_, daemon_->endpoint());
        client.ask(MessageType::GET_CONF_ID);
    });
    // waitFor returns true as soon as the predicate holds on the received messages, within the
    // 30-second limit.
    EXPECT_TRUE(daemon_->waitFor([](const auto& received) { return !received.empty(); }, 30s));
    sender.join();
    // Only one message ever arrives, so this predicate stays false and waitFor gives up after 10
    // ms.
    EXPECT_FALSE(daemon_->waitFor([](const auto& received) { return received.size() > 1; }, 10ms));
}

// The daemon answers while its recorder is busy (a large trace being decoded, a slow disk):
// what arrives meanwhile waits in the intake up to its bound, and what goes beyond is dropped
// and counted, never waited for.
TEST(DevdIntake, QueuesWhileTheRecorderIsBusyAndDropsBeyondItsBound) {
    const auto message = [](std::uint32_t id) -> Quorix::Message {
        korva::protobuf::KorvaPHP::RInitData data;
        data.set_url("/page/" + std::to_string(id));
        return Quorix::ScryMessageWithId::fromProto(MessageType::RINIT_DATA, id, data);
    };
    // Ids 1 to 5 and urls /page/1 to /page/5 differ only in one digit, so every message has this
    // size and the bound below holds exactly three of them.
    const std::size_t size = message(1).size();
    Devd::Recorder recorder(true);
    std::mutex gate;
    // The test holds the gate from the start, so the sink blocks in its lock_guard on the first
    // record until closed is unlocked.
    std::unique_lock<std::mutex> closed(gate);
    std::atomic<int> entered{0};
    recorder.setSink([&](const nlohmann::json&) {
        ++entered;
        std::lock_guard<std::mutex> wait(gate);
    });
    Devd::Intake intake(recorder, 3 * size);
    ASSERT_TRUE(intake.push(message(1)));
    // Waits until the recorder has taken message 1 out of the intake and entered the sink; pushing
    // earlier would leave message 1 counted against the bound.
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         entered == 0 && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    }
    ASSERT_EQ(entered, 1);  // the recorder holds the first message and waits at the gate
    // Messages 2 to 4 fill the intake to exactly 3 * size.
    for (std::uint32_t id = 2; id <= 4; ++id)
        EXPECT_TRUE(intake.push(message(id))) << id;
    // A fifth would go past the bound, so push refuses it at once instead of waiting, and counts
    // it as dropped.
    EXPECT_FALSE(intake.push(message(5)));
    EXPECT_EQ(intake.dropped(), 1u);

    // Opening the gate lets the recorder finish message 1; after drain, received() holds messages
    // 1 to 4.
    closed.unlock();
    intake.drain();
    const auto received = recorder.received();
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received.back().json["payload"]["url"], "/page/4");
}

}  // namespace
