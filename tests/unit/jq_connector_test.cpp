// The Job Queue connector against the development daemon, whose Job Queue requests are
// answered here by canned replies: every exchange's request, the reply checks, the
// failure texts, and that each failure leaves the connector ready for the next call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devd/devd_daemon.h"
#include "jq/jq_cli_job.h"
#include "jq/jq_job_options.h"
#include "jq/jq_scheduled_time.h"
#include "jq/jq_zmq.h"
#include "korvaphp.pb.h"
#include "log_capture.h"

namespace {

namespace pb = korva::protobuf;
using namespace KorvaPHP::JQ;
using Quorix::MessageType;

// Connector timeout in milliseconds, used by settings() and by the fault cases; a reply delayed by
// twice this, 800 ms, must surface as a timeout.
constexpr int kTimeoutMs = 400;

// Serializes a QueueList holding one queue, the payload returned for JQ_GET_QUEUES; the int status
// is cast straight to the protobuf enum, so the default 0 is that enum's zero value.
std::string one_queue(std::int64_t id, const std::string& name, int status = 0) {
    pb::JQ::QueueList list;
    auto* queue = list.add_queues();
    queue->set_id(id);
    queue->set_name(name);
    queue->set_status(static_cast<pb::JQ::Queue::Status>(status));
    return list.SerializeAsString();
}

// Serializes count CLI jobs in queue 5 with ids counting up from 40, so jobs(2) gives ids 40 and
// 41; jobs(1) is the stock JQ_GET_JOBS reply and jobs(2) is used to make a single-job lookup fail.
std::string jobs(int count) {
    pb::JQ::JobList list;
    for (int index = 0; index < count; ++index) {
        auto* job = list.add_jobs();
        job->set_id(40 + index);
        job->set_queue_id(5);
        job->set_type(pb::JQ::Job::TYPE_CLI);
    }
    return list.SerializeAsString();
}

// Serializes a Result with one boolean, the reply body for JQ_IS_QUEUE_SUSPENDED.
std::string result(bool value) {
    pb::JQ::Result answer;
    answer.set_value(value);
    return answer.SerializeAsString();
}

// Fixture that starts a fresh daemon with canned replies for each test, hands out connectors
// through one ConnectorHandler, and counts what the daemon received.
class JqConnectorTest : public testing::Test {
  protected:
    void SetUp() override {
        Devd::Options options;
        // The '*' port lets the daemon pick a free port; tests read the chosen address back
        // through endpoint().
        options.endpoint = "tcp://127.0.0.1:*";
        options.publish = false;
        daemon_ = std::make_unique<Devd::Daemon>(std::move(options));
        // Stock answers: one queue with id 5 named default, one job, a not-suspended state, and
        // empty JQ_DONE acknowledgements for suspend and delete.
        answer(MessageType::JQ_GET_QUEUES, MessageType::JQ_QUEUES, one_queue(5, "default"));
        answer(MessageType::JQ_GET_JOBS, MessageType::JQ_JOBS, jobs(1));
        answer(MessageType::JQ_IS_QUEUE_SUSPENDED, MessageType::JQ_RESULT, result(false));
        answer(MessageType::JQ_SUSPEND_QUEUE, MessageType::JQ_DONE, "");
        answer(MessageType::JQ_DELETE_JOB, MessageType::JQ_DONE, "");
        // Queueing a job echoes the sent attributes back inside job 77 of queue 5 and stores them
        // in lastJobAttributes_ under mutex_, which the test takes again before reading them.
        daemon_->handle(MessageType::JQ_QUEUE_JOB, [this](const Quorix::Message& request) {
            pb::JQ::AttrList attributes;
            request.parsePayload(attributes);
            std::lock_guard<std::mutex> guard(mutex_);
            lastJobAttributes_ = attributes;
            pb::JQ::Job job;
            job.set_id(77);
            job.set_queue_id(5);
            job.set_type(pb::JQ::Job::TYPE_CLI);
            *job.mutable_attributes() = attributes;
            return Devd::Reply{MessageType::JQ_JOB, job.SerializeAsString()};
        });
        // ASSERT in SetUp stops the test at once if the daemon cannot start, printing the daemon's
        // own error text.
        ASSERT_TRUE(daemon_->start()) << daemon_->error();
    }

    // A stopped daemon starts again on its port, which ZeroMQ lets go of a moment after the stop.
    void startAgain() {
        // Retrying every 10 ms for up to 30 seconds covers the time the old port stays held.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool started = false;
        // started is assigned inside the condition, so the assertion below sees its last value
        // whether the loop ended on success or on the deadline.
        while (!(started = daemon_->start()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(started) << daemon_->error();
    }

    // Registers a handler that ignores the request and returns a fixed reply type and payload;
    // both are captured by value, so the handler keeps its own copies after this call returns.
    void answer(MessageType request, MessageType reply, std::string payload) {
        daemon_->handle(request, [reply, payload](const Quorix::Message&) {
            return Devd::Reply{reply, payload};
        });
    }

    // Settings for every connector: the fixture's ZeroMQ context, a fixed host name, the short
    // timeout, and a jobScheduled callback that records each (queue id, job id) pair in
    // scheduled_.
    ConnectorSettings settings() {
        ConnectorSettings settings;
        settings.context = &context_;
        settings.hostName = "jq-host";
        settings.timeoutMs = kTimeoutMs;
        settings.jobScheduled = [this](std::int64_t queueId, std::int64_t jobId) {
            scheduled_.push_back({queueId, jobId});
        };
        return settings;
    }

    // The handler keys connectors by the endpoint text, so an empty uri and the daemon's own
    // endpoint give the same connector, as the first test checks.
    std::shared_ptr<Connector> connector(const std::string& uri = "") {
        return handler_.get_connector(uri, daemon_->endpoint(), settings());
    }

    // Counts messages of one type in the daemon's record; each match adds 1 through the
    // bool-to-size conversion.
    std::size_t received(MessageType type) const {
        std::size_t count = 0;
        for (const auto& message : daemon_->received())
            count += message.type == type;
        return count;
    }

    // The daemon's endpoint written differently.
    std::string elsewhere() const {
        std::string endpoint = daemon_->endpoint();
        return endpoint.replace(endpoint.find("127.0.0.1"), 9, "localhost");
    }

    // The fault stays in place for that request type until clearFaults() removes it.
    void fault(MessageType request, Devd::ReplyFault fault) { daemon_->setFault(request, std::move(fault)); }

    // Builds a fault that answers with a NACK of the given code and text in place of the normal
    // reply.
    static Devd::ReplyFault nack(std::int32_t code, std::string text) {
        Devd::ReplyFault fault;
        fault.nack = Devd::Nack{code, std::move(text)};
        return fault;
    }

    // context_ is declared before daemon_ and handler_, so it is destroyed after both; settings()
    // hands its address to each connector.
    ZMQ::Context context_;
    std::unique_ptr<Devd::Daemon> daemon_;
    ConnectorHandler handler_;
    std::mutex mutex_;
    pb::JQ::AttrList lastJobAttributes_;
    std::vector<std::pair<std::int64_t, std::int64_t>> scheduled_;
};

// Runs action and, if it throws an Exception, checks the kind and returns the text; if nothing is
// thrown it returns "<nothing thrown>", so the caller's EXPECT_EQ on the text fails with a
// readable value. Exceptions of other types are not caught here.
std::string failure(const std::function<void()>& action, Error expectedKind) {
    try {
        action();
    } catch (const Exception& error) {
        EXPECT_EQ(error.kind(), expectedKind) << error.what();
        return error.what();
    }
    return "<nothing thrown>";
}

TEST_F(JqConnectorTest, OneConnectorPerEndpointTextWithOneLogin) {
    const auto first = connector();
    const auto second = connector(daemon_->endpoint());
    // Both endpoint texts yield the same shared_ptr, and only one LOGIN exchange took place.
    EXPECT_EQ(first, second);
    EXPECT_TRUE(first->initialized() && first->logged_in());
    EXPECT_EQ(received(MessageType::LOGIN), 1u);
    const auto other = connector(elsewhere());
    EXPECT_NE(other, first) << "an endpoint written differently gets its own connector";
}

TEST_F(JqConnectorTest, FailedInitKeepsNothingAndNeedsAHostName) {
    ConnectorSettings noHost = settings();
    // hostName is optional; with it reset, initialization fails before any message is sent.
    noHost.hostName.reset();
    EXPECT_EQ(
        failure([&] { handler_.get_connector("", daemon_->endpoint(), noHost); }, Error::NotInitialized),
        "Failed to get host name");
    // rfind(prefix, 0) == 0 checks only that the message starts with the prefix; the rest of the
    // text is not compared.
    EXPECT_EQ(failure([&] { connector("bogus://x"); }, Error::NetworkError)
                  .rfind("Failed to connect the Job Queue daemon socket to 'bogus://x': ", 0),
              0u);
    // Neither failed attempt reached the login, and the next line shows failed connectors are not
    // kept: a later good call still initializes.
    EXPECT_EQ(received(MessageType::LOGIN), 0u);
    EXPECT_TRUE(connector()->initialized());
}

TEST_F(JqConnectorTest, DaemonDownTimesOut) {
    // With the daemon stopped, the login request gets no answer within kTimeoutMs.
    daemon_->stop();
    EXPECT_EQ(failure([&] { connector(); }, Error::Timeout),
              "Timed out waiting for a response from the job Queue Daemon");
    startAgain();
    EXPECT_TRUE(connector()->initialized()) << "the failed connector was not kept";
}

struct FaultCase {
    const char* name;
    Devd::ReplyFault fault;
    Error kind;
    std::string text;
    bool closesSocket = true;  // a failed exchange does; a reply that came in but does not parse does not
};

TEST_F(JqConnectorTest, EachReplyFaultThrowsItsKindAndTheNextCallWorksWithoutLogin) {
    Devd::ReplyFault late;
    // Twice the timeout, so the reply arrives only after the connector has given up.
    late.delay = std::chrono::milliseconds(kTimeoutMs * 2);
    Devd::ReplyFault silent;
    silent.swallow = true;
    Devd::ReplyFault retyped;
    retyped.replyType = MessageType::ACK;
    Devd::ReplyFault version;
    version.badVersion = true;
    Devd::ReplyFault api;
    api.badApi = true;
    Devd::ReplyFault garbled;
    garbled.payload = "\xff\xff";
    // A NACK whose payload is replaced by bytes that do not parse, so the connector cannot read
    // its code or text.
    Devd::ReplyFault badNack = nack(1, "");
    badNack.payload = "\xff";
    // NACK codes map onto Error kinds; code 5 falls outside the mapped ones and comes out as
    // static_cast<Error>(5) with its text unchanged.
    const std::vector<FaultCase> cases = {
        {"NACK code 1", nack(1, "x"), Error::InvalidArgument, "x"},
        {"NACK code 3", nack(3, "not now"), Error::NotInitialized, "not now"},
        {"NACK code 5 is outside the table", nack(5, "five"), static_cast<Error>(5), "five"},
        {"NACK code 12", nack(12, "busy"), Error::ServerError, "busy"},
        {"unparsable NACK", badNack, Error::NetworkError,
         "Failed to parse NACK message from the Job Queue daemon"},
        {"late answer", late, Error::Timeout, "Timed out waiting for a response from the job Queue Daemon"},
        {"no answer", silent, Error::Timeout, "Timed out waiting for a response from the job Queue Daemon"},
        {"wrong type", retyped, Error::ServerError,
         "Job Queue daemon responded with an invalid message 2 (expected 38"},
        {"wrong version", version, Error::NetworkError,
         "Received invalid message version 4 (expected 3) from the Job Queue daemon"},
        {"wrong API", api, Error::NetworkError,
         "Received invalid message API version 20250604 (expected 20250603) from the Job Queue daemon"},
        {"unparsable reply", garbled, Error::ServerError,
         "Failed to parse JQ_QUEUES message from the Job Queue daemon", false},
    };
    // Every case runs on the same connector: fault the queue lookup, check kind, text and whether
    // the socket was closed, clear the fault, then check the next lookup gets queue 5 back.
    const auto jq = connector();
    for (const auto& c : cases) {
        fault(MessageType::JQ_GET_QUEUES, c.fault);
        EXPECT_EQ(failure([&] { jq->get_queue("q"); }, c.kind), c.text) << c.name;
        EXPECT_EQ(jq->connected(), !c.closesSocket) << c.name;
        daemon_->clearFaults();
        EXPECT_EQ(jq->get_queue("q").id(), 5) << c.name << ": the next call works";
    }
    // The reconnects after closed sockets all reuse the first login.
    EXPECT_EQ(received(MessageType::LOGIN), 1u) << "reconnecting does not log in again";
}

TEST_F(JqConnectorTest, ParseFailuresAndCountsPerOperation) {
    const auto jq = connector();
    Devd::ReplyFault garbled;
    garbled.payload = "\xff\xff";
    // The same unparsable queue list fails both get_queues and get_default_queue with
    // NetworkError.
    fault(MessageType::JQ_GET_QUEUES, garbled);
    EXPECT_EQ(failure([&] { jq->get_queues(); }, Error::NetworkError),
              "Failed to parse JQ_QUEUES message from the Job Queue daemon");
    EXPECT_EQ(failure([&] { jq->get_default_queue(); }, Error::NetworkError),
              "Failed to parse JQ_QUEUES message from the Job Queue daemon");
    daemon_->clearFaults();

    // An empty payload parses as an empty queue list: get_queues returns nothing, while
    // get_default_queue, finding no queue, throws ServerError.
    Devd::ReplyFault empty;
    empty.payload = "";
    fault(MessageType::JQ_GET_QUEUES, empty);
    EXPECT_EQ(failure([&] { jq->get_default_queue(); }, Error::ServerError),
              "Failed to retrieve default queue from the Job Queue daemon");
    EXPECT_TRUE(jq->get_queues().empty());
    daemon_->clearFaults();

    const Queue queue = jq->get_default_queue();
    // Two jobs in the reply to a single-job lookup make get_job fail, while get_jobs returns both.
    Devd::ReplyFault twoJobs;
    twoJobs.payload = jobs(2);
    fault(MessageType::JQ_GET_JOBS, twoJobs);
    EXPECT_EQ(failure([&] { jq->get_job(40, &queue); }, Error::ServerError),
              "Failed to retrieve job from the Job Queue daemon");
    EXPECT_EQ(jq->get_jobs(queue).size(), 2u);
}

TEST_F(JqConnectorTest, QueueObjectsAreValidatedBeforeAnythingIsSent) {
    const auto jq = connector();
    const auto other = connector(elsewhere());
    Queue queue = jq->get_queue("q");
    // Baseline message count; each check below must throw before anything reaches the daemon, so
    // the count at the end is unchanged.
    const std::size_t before = daemon_->received().size();
    EXPECT_EQ(failure([&] { jq->get_jobs(Queue()); }, Error::InvalidArgument),
              "The Queue object is not valid (deleted or never added to the Job Queue)");
    // The queue came from jq, so the connector for the differently written endpoint rejects it.
    EXPECT_EQ(failure([&] { other->get_jobs(queue); }, Error::InvalidArgument),
              "The Queue object does not belong to this Job Queue connection");
    // A queue marked Deleted is refused like a default-constructed one.
    queue.set_status(Queue::Status::Deleted);
    EXPECT_EQ(
        failure([&] { jq->queue_job(queue, CliJob("true"), nullptr, nullptr); }, Error::InvalidArgument),
        "The Queue object is not valid (deleted or never added to the Job Queue)");
    EXPECT_EQ(daemon_->received().size(), before);
}

TEST_F(JqConnectorTest, QueueJobSendsTheAttributesInOrderAndReportsTheJob) {
    const auto jq = connector();
    const Queue queue = jq->get_default_queue();
    CliJob definition("/bin/echo hi");
    JobOptions options;
    options.set(JobOptions::Option::Priority, 2);
    const ScheduledTime schedule({1800000000, 0});
    const Job job = jq->queue_job(queue, definition, &options, &schedule);
    EXPECT_EQ(job.id(), 77);
    EXPECT_EQ(job.connector(), jq);
    std::lock_guard<std::mutex> guard(mutex_);
    // Attribute numbers are collected and sorted because protobuf map iteration order is
    // unspecified.
    std::vector<int> numbers;
    for (const auto& [number, value] : lastJobAttributes_.attributes())
        numbers.push_back(number);
    std::sort(numbers.begin(), numbers.end());
    // Exactly these five attribute numbers; attribute 2 must hold 5, the id SetUp gives the
    // default queue.
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 5, 6, 7}));
    EXPECT_EQ(lastJobAttributes_.attributes().at(2).long_value(), 5);
    // jobScheduled fired once, with queue 5 and the job id 77 that the handler returned.
    EXPECT_EQ(scheduled_, (std::vector<std::pair<std::int64_t, std::int64_t>>{{5, 77}}));
}

TEST_F(JqConnectorTest, SuspendWithoutTimeoutLeavesTheStatus) {
    const auto jq = connector();
    Queue queue = jq->get_default_queue();
    // Timeout 0 sends the suspend request without polling the daemon's state, and the local Queue
    // status stays as it was.
    jq->suspend_queue(queue, 0);
    EXPECT_EQ(queue.status(), Queue::Status::Running);
    EXPECT_EQ(received(MessageType::JQ_IS_QUEUE_SUSPENDED), 0u);
}

TEST_F(JqConnectorTest, SuspendTimeoutCountsTheExchangesToo) {
    // Each state query takes 300 ms: a one-second budget allows only a handful of them
    // (counting only the pauses between them would allow a hundred).
    const auto jq = connector();
    Queue queue = jq->get_default_queue();
    Devd::ReplyFault slow;
    // 300 ms is under kTimeoutMs, so each query succeeds, only slowly.
    slow.delay = std::chrono::milliseconds(300);
    fault(MessageType::JQ_IS_QUEUE_SUSPENDED, slow);
    EXPECT_EQ(failure([&] { jq->suspend_queue(queue, 1); }, Error::Timeout),
              "Timed out waiting for the queue to be suspended");
    // With a one-second budget and 300 ms per exchange about three queries fit; the bound of five
    // leaves room for timing slack.
    EXPECT_LE(received(MessageType::JQ_IS_QUEUE_SUSPENDED), 5u);
    // The failed wait leaves the Queue marked Running.
    EXPECT_EQ(queue.status(), Queue::Status::Running);
}

TEST_F(JqConnectorTest, SuspendWaitsForTheDaemonsState) {
    std::atomic<int> asked{0};
    // The state-query handler is replaced while the daemon is stopped, then the daemon is started
    // again.
    daemon_->stop();
    daemon_->handle(MessageType::JQ_IS_QUEUE_SUSPENDED, [&asked](const Quorix::Message&) {
        // Answers false twice and true from the third query on; asked counts the queries.
        return Devd::Reply{MessageType::JQ_RESULT, result(++asked >= 3)};
    });
    startAgain();
    const auto jq = connector();
    Queue queue = jq->get_default_queue();
    jq->suspend_queue(queue, 5);
    EXPECT_EQ(queue.status(), Queue::Status::Suspended);
    // Polling stops at the first true answer, so exactly three queries were sent.
    EXPECT_EQ(asked.load(), 3);
}

}  // namespace
