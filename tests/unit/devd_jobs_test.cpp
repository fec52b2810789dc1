// The development daemon's job service through the Job Queue exchanges, as the extension
// sends them: queues, HTTP and command-line jobs, time-outs, retries, suspension,
// schedules on a clock the tests move, limits, persistence and every refusal.
#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>
#include <functional>

#include "child_process.h"
#include "devd/devd_daemon.h"
#include "devd_client.h"
#include "devd_jobs_support.h"
#include "support/cron_schedule.h"

namespace {

using namespace devd_jobs_test;
using namespace std::chrono_literals;
using Quorix::MessageType;
namespace pb = korva::protobuf;
using Status = pb::JQ::Job::Status;

// 2027-01-15 08:00:30 UTC: half a minute past a whole minute in every time zone.
constexpr KTime kStart(1800000030, 0);

// Fixture for the job tests. Each test starts a real daemon with a manual clock that both the test
// and the job service hold, then talks to it through a DevdClient using the Job Queue message
// types. Jobs run for real, so waits poll the job's state, and the daemon's record lines
// (events()) are read afterwards.
class DevdJobsTest : public testing::Test {
  protected:
    // The clock exists before any daemon does, so start() can hand the same object to the job
    // service. From then on, advance() and set() on clock_ move the time the scheduler sees.
    DevdJobsTest() : clock_(std::make_shared<ManualClock>(kStart)) {}

    // Every command is allowed unless the test gives a policy of its own.
    void start(Devd::Jobs::Settings settings = {},
               Devd::Jobs::Policy policy = {.command = {.enabled = true, .allowed = {"*"}}}) {
        // These three assignments overwrite whatever the caller put in `settings`. Every test
        // therefore gets this tick, the given policy and the shared clock, and passes only the
        // other fields (limits, database path).
        settings.tick = 20ms;
        settings.policy = std::move(policy);
        settings.clock = clock_;
        Devd::Options options;
        // Port "*" lets the daemon bind any free port. That is why the client is built from
        // daemon_->endpoint() after start() rather than from this string.
        options.endpoint = "tcp://127.0.0.1:*";
        options.publish = false;
        options.jobs = std::move(settings);
        daemon_ = std::make_unique<Devd::Daemon>(std::move(options));
        // On failure this returns from start() only, with the daemon's error text, and leaves
        // client_ unset.
        ASSERT_TRUE(daemon_->start()) << daemon_->error();
        client_ = std::make_unique<DevdClient>(context_, daemon_->endpoint());
    }
    // The client is released before the daemon. A later start() builds both afresh, which the
    // restart and per-policy tests rely on.
    void stop() {
        client_.reset();
        daemon_.reset();
    }

    // Wraps the protobuf request in a message of the given type. The reply's type is not checked
    // here.
    Quorix::Message call(MessageType type, const google::protobuf::MessageLite& request) {
        return client_->exchange(Quorix::Message::fromProto(type, request));
    }
    // Checks that the reply has the expected type and that its payload parses as Reply. Both
    // checks are non-fatal, so a wrong answer still returns a default or partly filled Reply and
    // the test goes on to report further mismatches.
    template <typename Reply>
    Reply expect(MessageType type, const google::protobuf::MessageLite& request, MessageType replyType) {
        const auto reply = call(type, request);
        Reply parsed;
        EXPECT_EQ(reply.type(), replyType)
            << Quorix::messageTypeName(type) << " answered with " << Quorix::messageTypeName(reply.type());
        EXPECT_TRUE(reply.parsePayload(parsed));
        return parsed;
    }
    // A refusal comes back as a NACK whose payload is an Error carrying a numeric code and a
    // message.
    pb::KorvaPHP::Error nack(MessageType type, const google::protobuf::MessageLite& request) {
        return expect<pb::KorvaPHP::Error>(type, request, MessageType::NACK);
    }
    // Only the reply type is checked; a JQ_DONE reply carries nothing the tests read.
    void expectDone(MessageType type, const google::protobuf::MessageLite& request) {
        EXPECT_EQ(call(type, request).type(), MessageType::JQ_DONE) << Quorix::messageTypeName(type);
    }

    // A QueueId names a queue either by id or by name. Id 0 stands for the default queue
    // throughout, even though the default queue reports a nonzero id of its own (see
    // QueueLifeCycle).
    static pb::JQ::QueueId queueId(std::int64_t id) {
        pb::JQ::QueueId queue;
        queue.set_id(id);
        return queue;
    }
    static pb::JQ::QueueId queueName(const std::string& name) {
        pb::JQ::QueueId queue;
        queue.set_name(name);
        return queue;
    }
    // Asks for queue 0 alone. Anything other than exactly one queue in the answer yields an empty
    // Queue, whose empty name and zero id then fail the caller's checks.
    pb::JQ::Queue defaultQueue() {
        pb::JQ::QueueIdList ids;
        *ids.add_ids() = queueId(0);
        const auto list = expect<pb::JQ::QueueList>(MessageType::JQ_GET_QUEUES, ids, MessageType::JQ_QUEUES);
        return list.queues_size() == 1 ? list.queues(0) : pb::JQ::Queue();
    }
    // The name is written after the definition is converted, so it always overrides any QUEUE_NAME
    // the definition carries.
    pb::JQ::Queue createQueue(const std::string& name, Attributes definition = {}) {
        AttrList list = attributes(definition);
        (*list.mutable_attributes())[AttrList::QUEUE_NAME] = text(name);
        return expect<pb::JQ::Queue>(MessageType::JQ_CREATE_QUEUE, list, MessageType::JQ_QUEUE);
    }
    bool isSuspended(std::int64_t id) {
        return expect<pb::JQ::Result>(MessageType::JQ_IS_QUEUE_SUSPENDED, queueId(id), MessageType::JQ_RESULT)
            .value();
    }
    pb::JQ::Job queueJob(const AttrList& attributes) {
        return expect<pb::JQ::Job>(MessageType::JQ_QUEUE_JOB, attributes, MessageType::JQ_JOB);
    }
    // An empty id list asks for every stored job. The tests use jobs({}) to count what the daemon
    // kept.
    pb::JQ::JobList jobs(std::initializer_list<pb::JQ::JobId> ids) {
        pb::JQ::JobIdList list;
        for (const auto& id : ids)
            *list.add_ids() = id;
        return expect<pb::JQ::JobList>(MessageType::JQ_GET_JOBS, list, MessageType::JQ_JOBS);
    }
    // Sets only the job id and leaves the queue unset. Callers add a queue id when the request
    // must name one.
    static pb::JQ::JobId jobId(std::int64_t id) {
        pb::JQ::JobId job;
        job.set_job_id(id);
        return job;
    }
    // An unknown id is answered with a NACK, which expect() reports; this then returns an empty
    // Job.
    pb::JQ::Job fetchJob(std::int64_t id) {
        const auto list = jobs({jobId(id)});
        return list.jobs_size() == 1 ? list.jobs(0) : pb::JQ::Job();
    }
    // The job once `done` holds for it (at most half a minute).
    pb::JQ::Job waitFor(std::int64_t id, const std::function<bool(const pb::JQ::Job&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            auto current = fetchJob(id);
            if (done(current)) return current;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "job " << id << " stayed " << Status_Name(current.status());
                return current;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    pb::JQ::Job waitForStatus(std::int64_t id, Status status) {
        return waitFor(id, [status](const pb::JQ::Job& job) { return job.status() == status; });
    }
    // Turns a status into its enum name, as the JOB_FINISHED record lines carry it.
    static std::string Status_Name(Status status) { return pb::JQ::Job::Status_Name(status); }

    // The job service's lines of `event` for job `id`.
    std::vector<nlohmann::json> eventsOf(const std::string& event, std::int64_t id = -1) const {
        std::vector<nlohmann::json> found;
        for (const auto& line : daemon_->events())
            if (line["event"] == event && (id < 0 || line["job_id"] == id)) found.push_back(line);
        return found;
    }

    // Shared with the daemon through Settings::clock; it starts at kStart and moves only when a
    // test moves it.
    std::shared_ptr<ManualClock> clock_;
    // Declared before client_ and daemon_, so by the reverse-order destruction of members it
    // outlives both, and it is the same context for every client across restarts.
    ZMQ::Context context_;
    std::unique_ptr<Devd::Daemon> daemon_;
    std::unique_ptr<DevdClient> client_;
    // Holds the files that job commands write (pid, tries, order, runs) and the database of the
    // persistence tests.
    TempDir dir_;
};

// Queue management end to end: the built-in default queue, create, look-up by id and by name,
// listing, modify, suspend/resume and delete.
TEST_F(DevdJobsTest, QueueLifeCycle) {
    start();
    const auto standard = defaultQueue();
    EXPECT_EQ(standard.name(), "default");
    // Id 0 in requests is only an alias; the queue itself carries another id.
    EXPECT_NE(standard.id(), 0);  // a usable id of its own
    EXPECT_EQ(standard.status(), pb::JQ::Queue::STATUS_RUNNING);

    const auto mail = createQueue(
        "mail", {{AttrList::QUEUE_PRIORITY, integer(2)}, {AttrList::QUEUE_JOB_TIMEOUT, integer(30)}});
    EXPECT_EQ(mail.name(), "mail");
    EXPECT_NE(mail.id(), standard.id());
    EXPECT_EQ(mail.status(), pb::JQ::Queue::STATUS_RUNNING);
    EXPECT_EQ(mail.definition().attributes().size(), 2u);  // without the name
    EXPECT_EQ(mail.definition().attributes().at(AttrList::QUEUE_PRIORITY).long_value(), 2);

    const auto has = [this](const pb::JQ::QueueId& id) {
        return expect<pb::JQ::Result>(MessageType::JQ_HAS_QUEUE, id, MessageType::JQ_RESULT).value();
    };
    EXPECT_TRUE(has(queueName("mail")));
    EXPECT_TRUE(has(queueId(0)));
    EXPECT_FALSE(has(queueName("post")));

    // An empty id list lists every queue in creation order: default first, then mail.
    const auto all =
        expect<pb::JQ::QueueList>(MessageType::JQ_GET_QUEUES, pb::JQ::QueueIdList(), MessageType::JQ_QUEUES);
    ASSERT_EQ(all.queues_size(), 2);
    EXPECT_EQ(all.queues(1).id(), mail.id());

    // Modify looks the queue up by its name and replaces the whole definition. The priority and
    // time-out set at creation are gone, and only the retries attribute remains (size 1).
    const auto modified = expect<pb::JQ::Queue>(
        MessageType::JQ_MODIFY_QUEUE,
        attributes({{AttrList::QUEUE_NAME, text("mail")}, {AttrList::QUEUE_JOB_ALLOWED_RETRIES, integer(3)}}),
        MessageType::JQ_QUEUE);
    EXPECT_EQ(modified.id(), mail.id());
    ASSERT_EQ(modified.definition().attributes().size(), 1u);
    EXPECT_EQ(modified.definition().attributes().at(AttrList::QUEUE_JOB_ALLOWED_RETRIES).long_value(), 3);

    expectDone(MessageType::JQ_SUSPEND_QUEUE, queueId(mail.id()));
    EXPECT_TRUE(isSuspended(mail.id()));
    pb::JQ::QueueIdList one;
    *one.add_ids() = queueName("mail");
    EXPECT_EQ(
        expect<pb::JQ::QueueList>(MessageType::JQ_GET_QUEUES, one, MessageType::JQ_QUEUES).queues(0).status(),
        pb::JQ::Queue::STATUS_SUSPENDED);
    expectDone(MessageType::JQ_RESUME_QUEUE, queueId(mail.id()));
    EXPECT_FALSE(isSuspended(mail.id()));

    // Deleting once by id and once by name gives two QUEUE_DELETED record lines.
    expectDone(MessageType::JQ_DELETE_QUEUE, queueId(mail.id()));
    EXPECT_FALSE(has(queueName("mail")));
    createQueue("other");
    expectDone(MessageType::JQ_DELETE_QUEUE, queueName("other"));
    EXPECT_EQ(eventsOf("QUEUE_DELETED").size(), 2u);
}

// Every malformed or disallowed request, sent as raw bytes, must come back as a NACK with a given
// code and exact message. Afterwards only the one valid job may be stored.
TEST_F(DevdJobsTest, EveryRefusalIsANackWithItsKind) {
    start();
    const auto mail = createQueue("mail");
    const auto other = createQueue("other");
    // Scheduled an hour past the clock, which never moves here, so this job stays stored and
    // unrun. It is the target of the wrong-queue cases below.
    const auto waiting =
        queueJob(job(1, "true", other.id(), {{AttrList::JOB_SCHEDULED_TIME, time(kStart + KTime(3600, 0))}}));
    const std::string badCron = "61 * * * *";
    // The expected message for the bad cron case is taken from CronSchedule itself, so the test
    // follows whatever wording it produces.
    const CronSchedule cron(badCron, true);
    ASSERT_FALSE(cron.valid());

    // A real job id paired with a queue it does not belong to.
    pb::JQ::JobId inMail = jobId(waiting.id());
    inMail.set_queue_id(mail.id());
    // A queue id with no job id, for the missing-id refusal.
    pb::JQ::JobId noJob;
    noJob.set_queue_id(mail.id());
    pb::JQ::JobIdList unknownJob;
    *unknownJob.add_ids() = jobId(999);
    pb::JQ::JobIdList wrongQueue;
    *wrongQueue.add_ids() = inMail;
    pb::JQ::QueueIdList unknownQueue;
    *unknownQueue.add_ids() = queueName("nope");

    struct Case {
        const char* what;
        MessageType type;
        std::string payload;
        int code;
        std::string text;
    };
    // Each payload is stored as serialized bytes so the loop can send any request type the same
    // way.
    const auto bytes = [](const google::protobuf::MessageLite& message) {
        return message.SerializeAsString();
    };
    // Code 1 covers malformed, unknown and conflicting input. Code 2 is the one refusal to delete
    // the default queue.
    const Case cases[] = {
        {"unknown queue name", MessageType::JQ_GET_QUEUES, bytes(unknownQueue), 1,
         "Queue 'nope' does not exist"},
        {"no queue", MessageType::JQ_HAS_QUEUE, bytes(pb::JQ::QueueId()), 1, "No queue given"},
        {"unknown queue id", MessageType::JQ_IS_QUEUE_SUSPENDED, bytes(queueId(999)), 1,
         "Queue 999 does not exist"},
        {"suspend unknown", MessageType::JQ_SUSPEND_QUEUE, bytes(queueName("nope")), 1,
         "Queue 'nope' does not exist"},
        {"resume unknown", MessageType::JQ_RESUME_QUEUE, bytes(queueId(999)), 1, "Queue 999 does not exist"},
        {"queue without name", MessageType::JQ_CREATE_QUEUE,
         bytes(attributes({{AttrList::QUEUE_PRIORITY, integer(1)}})), 1, "The queue has no name"},
        {"queue exists", MessageType::JQ_CREATE_QUEUE,
         bytes(attributes({{AttrList::QUEUE_NAME, text("default")}})), 1, "Queue 'default' already exists"},
        {"unknown queue attribute", MessageType::JQ_CREATE_QUEUE,
         bytes(attributes({{AttrList::QUEUE_NAME, text("q")}, {3, integer(1)}})), 1,
         "Unknown queue attribute 3"},
        {"queue priority out of range", MessageType::JQ_CREATE_QUEUE,
         bytes(attributes({{AttrList::QUEUE_NAME, text("q")}, {AttrList::QUEUE_PRIORITY, integer(4)}})), 1,
         "Attribute 2 is out of range (0 to 3)"},
        {"queue name of the wrong type", MessageType::JQ_CREATE_QUEUE,
         bytes(attributes({{AttrList::QUEUE_NAME, integer(5)}})), 1, "Attribute 1 must be a string"},
        {"modify unknown", MessageType::JQ_MODIFY_QUEUE,
         bytes(attributes({{AttrList::QUEUE_NAME, text("nope")}})), 1, "Queue 'nope' does not exist"},
        {"modify without name", MessageType::JQ_MODIFY_QUEUE, bytes(AttrList()), 1, "The queue has no name"},
        {"delete the default queue", MessageType::JQ_DELETE_QUEUE, bytes(queueId(0)), 2,
         "The default queue cannot be deleted"},
        {"delete unknown", MessageType::JQ_DELETE_QUEUE, bytes(queueId(999)), 1, "Queue 999 does not exist"},
        {"job without type", MessageType::JQ_QUEUE_JOB,
         bytes(attributes({{AttrList::JOB_QUEUE_ID, integer(0)}, {AttrList::JOB_TARGET, text("true")}})), 1,
         "The job has no type"},
        {"job without queue", MessageType::JQ_QUEUE_JOB,
         bytes(attributes({{AttrList::JOB_TYPE, integer(1)}, {AttrList::JOB_TARGET, text("true")}})), 1,
         "The job has no queue id"},
        {"job without target", MessageType::JQ_QUEUE_JOB,
         bytes(attributes({{AttrList::JOB_TYPE, integer(1)}, {AttrList::JOB_QUEUE_ID, integer(0)}})), 1,
         "The job has no URL or command line"},
        {"job type out of range", MessageType::JQ_QUEUE_JOB, bytes(job(4, "true")), 1,
         "Attribute 1 is out of range (0 to 1)"},
        {"job for an unknown queue", MessageType::JQ_QUEUE_JOB, bytes(job(1, "true", 999)), 1,
         "Queue 999 does not exist"},
        {"url of another scheme", MessageType::JQ_QUEUE_JOB, bytes(job(0, "ftp://127.0.0.1/")), 1,
         "Not a valid url"},
        {"url with a line break", MessageType::JQ_QUEUE_JOB, bytes(job(0, "http://127.0.0.1/\nx")), 1,
         "Not a valid url"},
        {"command line unbalanced", MessageType::JQ_QUEUE_JOB, bytes(job(1, "echo 'x")), 1,
         "Unbalanced single quote in the command line"},
        {"bad cron", MessageType::JQ_QUEUE_JOB,
         bytes(job(1, "true", 0, {{AttrList::JOB_CRON, text(badCron)}})), 1, cron.error()},
        {"cron that never fires", MessageType::JQ_QUEUE_JOB,
         bytes(job(1, "true", 0, {{AttrList::JOB_CRON, text("0 0 30 2 *")}})), 1,
         "The cron expression '0 0 30 2 *' never fires"},
        {"time and cron", MessageType::JQ_QUEUE_JOB,
         bytes(job(1, "true", 0,
                   {{AttrList::JOB_CRON, text("* * * * *")}, {AttrList::JOB_SCHEDULED_TIME, time(kStart)}})),
         1, "A job takes a scheduled time or a cron expression, not both"},
        {"raw body and parameters", MessageType::JQ_QUEUE_JOB,
         bytes(job(0, "http://127.0.0.1/", 0,
                   {{AttrList::JOB_RAW_BODY, text("x")}, {AttrList::JOB_BODY_PARAMS, json(R"({"a":1})")}})),
         1, "A job takes a raw body or body parameters, not both"},
        {"HTTP attribute on a command", MessageType::JQ_QUEUE_JOB,
         bytes(job(1, "true", 0, {{AttrList::JOB_HTTP_METHOD, integer(0)}})), 1,
         "Attribute 15 does not apply to a command-line job"},
        {"time-out of zero", MessageType::JQ_QUEUE_JOB,
         bytes(job(1, "true", 0, {{AttrList::JOB_TIMEOUT, integer(0)}})), 1,
         "Attribute 9 is out of range (1 to 2147483)"},
        {"negative retries", MessageType::JQ_QUEUE_JOB,
         bytes(job(1, "true", 0, {{AttrList::JOB_ALLOWED_RETRIES, integer(-1)}})), 1,
         "Attribute 10 is out of range (0 to 2147483647)"},
        {"validate SSL as an integer", MessageType::JQ_QUEUE_JOB,
         bytes(job(0, "https://127.0.0.1/", 0, {{AttrList::JOB_VALIDATE_SSL, integer(1)}})), 1,
         "Attribute 19 must be a bool"},
        {"parameters that are no object", MessageType::JQ_QUEUE_JOB,
         bytes(job(0, "http://127.0.0.1/", 0, {{AttrList::JOB_BODY_PARAMS, json("3")}})), 1,
         "Attribute 12 must be a JSON object or array"},
        {"time with bad nanoseconds", MessageType::JQ_QUEUE_JOB,
         bytes(job(1, "true", 0, {{AttrList::JOB_SCHEDULED_TIME, time(KTime(-5, -5))}})), 1,
         "Attribute 7 is not a valid time"},
        {"unknown job attribute", MessageType::JQ_QUEUE_JOB, bytes(job(1, "true", 0, {{4, integer(1)}})), 1,
         "Unknown job attribute 4"},
        {"unknown job", MessageType::JQ_GET_JOBS, bytes(unknownJob), 1, "Job 999 does not exist"},
        {"job of another queue", MessageType::JQ_GET_JOBS, bytes(wrongQueue), 1,
         fmt::format("Job {} is not in queue 'mail'", waiting.id())},
        {"delete without job id", MessageType::JQ_DELETE_JOB, bytes(noJob), 1, "No job id given"},
        {"delete unknown job", MessageType::JQ_DELETE_JOB, bytes(jobId(999)), 1, "Job 999 does not exist"},
        {"delete from another queue", MessageType::JQ_DELETE_JOB, bytes(inMail), 1,
         fmt::format("Job {} is not in queue 'mail'", waiting.id())},
    };
    // The message is sized to the payload and the bytes are copied in, so each case's type and
    // bytes travel exactly as listed.
    for (const auto& c : cases) {
        Quorix::Message request(c.type, c.payload.size());
        std::copy(c.payload.begin(), c.payload.end(), request.payload().data());
        const auto reply = client_->exchange(std::move(request));
        ASSERT_EQ(reply.type(), MessageType::NACK) << c.what;
        pb::KorvaPHP::Error error;
        ASSERT_TRUE(reply.parsePayload(error)) << c.what;
        EXPECT_EQ(error.code(), c.code) << c.what;
        EXPECT_EQ(error.message(), c.text) << c.what;
    }

    // Bytes that are no protobuf message at all.
    for (auto type :
         {MessageType::JQ_HAS_QUEUE, MessageType::JQ_GET_QUEUES, MessageType::JQ_CREATE_QUEUE,
          MessageType::JQ_MODIFY_QUEUE, MessageType::JQ_DELETE_QUEUE, MessageType::JQ_IS_QUEUE_SUSPENDED,
          MessageType::JQ_SUSPEND_QUEUE, MessageType::JQ_RESUME_QUEUE, MessageType::JQ_QUEUE_JOB,
          MessageType::JQ_GET_JOBS, MessageType::JQ_DELETE_JOB}) {
        // A payload that cannot parse as any of these requests. Each type must name itself in the
        // refusal.
        Quorix::Message request(type, 2);
        request.payload()[0] = 0xFF;
        request.payload()[1] = 0xFF;
        // The lambda runs at once. `request` is moved into the exchange, so each loop pass builds
        // a fresh one.
        const auto error = [&] {
            pb::KorvaPHP::Error parsed;
            const auto reply = client_->exchange(std::move(request));
            EXPECT_EQ(reply.type(), MessageType::NACK);
            reply.parsePayload(parsed);
            return parsed;
        }();
        EXPECT_EQ(error.code(), 1);
        EXPECT_EQ(error.message(), fmt::format("Cannot parse the {} request", Quorix::messageTypeName(type)));
    }
    // Nothing refused was stored.
    EXPECT_EQ(jobs({}).jobs_size(), 1);
}

// Command-line jobs in the default queue: stdout and stderr together form the output, the exit
// code decides the status, and a program that cannot start gets its own status.
TEST_F(DevdJobsTest, CommandJobsRunWithTheirEnvironmentAndOutcome) {
    start();
    struct Case {
        std::string command;
        Status status;
        std::string output;
    };
    // Exit 0 → COMPLETED; exit 3 → FAILED_WORKER_ERROR with the output kept; a missing program →
    // FAILED_NO_WORKER with the start error as output.
    const Case cases[] = {
        {"sh -c 'echo \"$GREETING\"; echo to-stderr >&2'", pb::JQ::Job::STATUS_COMPLETED,
         "hello world\nto-stderr\n"},
        {"sh -c 'echo failing; exit 3'", pb::JQ::Job::STATUS_FAILED_WORKER_ERROR, "failing\n"},
        {"/no/such/program", pb::JQ::Job::STATUS_FAILED_NO_WORKER,
         "cannot run '/no/such/program': No such file or directory"},
    };
    for (const auto& c : cases) {
        // JOB_VARIABLES become the command's environment, which the first case prints through
        // $GREETING. All three jobs share the name "greeter" for the query at the end.
        const auto queued = queueJob(job(1, c.command, 0,
                                         {{AttrList::JOB_NAME, text("greeter")},
                                          {AttrList::JOB_VARIABLES, json(R"({"GREETING":"hello world"})")}}));
        EXPECT_EQ(queued.status(), pb::JQ::Job::STATUS_CREATED);
        EXPECT_EQ(queued.type(), pb::JQ::Job::TYPE_CLI);
        EXPECT_EQ(queued.queue_name(), "default");
        // The manual clock never moves in this test, so creation and completion times are both
        // kStart's seconds.
        EXPECT_EQ(queued.creation_time().seconds(), kStart.sec);
        EXPECT_FALSE(queued.has_scheduled_time());
        EXPECT_FALSE(queued.has_completion_time());
        EXPECT_EQ(queued.attributes().attributes().at(AttrList::JOB_TARGET).string_value(), c.command);

        // Waits for a completion time rather than a status, since each case ends in a different
        // status.
        const auto finished =
            waitFor(queued.id(), [](const pb::JQ::Job& j) { return j.has_completion_time(); });
        EXPECT_EQ(finished.status(), c.status) << c.command;
        EXPECT_EQ(finished.output(), c.output) << c.command;
        EXPECT_EQ(finished.retry_count(), 0);
        EXPECT_EQ(finished.completion_time().seconds(), kStart.sec);

        ASSERT_EQ(eventsOf("JOB_QUEUED", queued.id()).size(), 1u);
        EXPECT_EQ(eventsOf("JOB_QUEUED", queued.id())[0]["target"], c.command);
        EXPECT_EQ(eventsOf("JOB_STARTED", queued.id()).size(), 1u);
        const auto ended = eventsOf("JOB_FINISHED", queued.id());
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(ended[0]["status"], Status_Name(c.status));
        EXPECT_EQ(ended[0]["output"], c.output);
    }
    // A query by name within queue 0 returns every job bearing that name, here the three above.
    EXPECT_EQ(jobs({[] {
                  pb::JQ::JobId byName;
                  byName.set_queue_id(0);
                  byName.set_job_name("greeter");
                  return byName;
              }()})
                  .jobs_size(),
              3);
}

// JOB_PERSIST_OUTPUT decides whether the stored job keeps its output. From the cases: 0 never
// keeps it, 1 always does, and 2 keeps it only when the job fails ("echo fine" loses it, the
// exit-1 command keeps it).
TEST_F(DevdJobsTest, OutputIsKeptAsThePersistOptionSays) {
    start();
    struct Case {
        int persist;
        const char* command;
        bool kept;
    };
    for (const Case& c : {Case{0, "echo never", false}, Case{2, "echo fine", false},
                          Case{2, "sh -c 'echo broken; exit 1'", true}, Case{1, "echo always", true}}) {
        const auto queued =
            queueJob(job(1, c.command, 0, {{AttrList::JOB_PERSIST_OUTPUT, integer(c.persist)}}));
        const auto finished =
            waitFor(queued.id(), [](const pb::JQ::Job& j) { return j.has_completion_time(); });
        EXPECT_EQ(!finished.output().empty(), c.kept) << c.command;
        // The record line has it whatever the option.
        EXPECT_FALSE(eventsOf("JOB_FINISHED", queued.id()).at(0)["output"].get<std::string>().empty());
    }
}

// A command that outlives its time-out is ended with its process, and the output produced before
// that is kept.
TEST_F(DevdJobsTest, CommandOutlivingItsTimeOutIsKilled) {
    start();
    const std::string pidFile = dir_.file("pid");
    // `exec sleep` replaces the shell, so the pid written by `$$` is the sleeping process itself.
    // That is what must be gone after the time-out.
    const auto queued = queueJob(job(1, "sh -c 'echo $$ > " + pidFile + "; echo started; exec sleep 60'", 0,
                                     {{AttrList::JOB_TIMEOUT, integer(1)}}));
    const auto finished = waitForStatus(queued.id(), pb::JQ::Job::STATUS_TIMEOUT);
    EXPECT_EQ(finished.output(), "started\n");
    const pid_t pid = std::stoi(readFile(pidFile));
    // Signal 0 only checks whether the process exists. A nonzero result means it is no longer
    // there to signal.
    EXPECT_NE(::kill(pid, 0), 0);  // gone, not left behind
}

// Router for the local server. It answers /fail with status 500 and "broken", and holds /slow for
// 10 s. Otherwise it echoes method, content type, X-Token header, query string and body, separated
// by '|'.
constexpr const char* kRouter = R"(<?php
$path = parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH);
if ($path === '/fail') { http_response_code(500); echo "broken"; return; }
if ($path === '/slow') { sleep(10); echo "late"; return; }
header('Content-Type: text/plain');
echo $_SERVER['REQUEST_METHOD'], "|", $_SERVER['CONTENT_TYPE'] ?? '', "|", $_SERVER['HTTP_X_TOKEN'] ?? '', "|",
     $_SERVER['QUERY_STRING'] ?? '', "|", file_get_contents('php://input');
)";

// HTTP jobs against a local server: methods, content types, body and query encoding, headers from
// JOB_VARIABLES, and the failure statuses. Skipped when the server cannot be started.
TEST_F(DevdJobsTest, HttpJobsAgainstALocalServer) {
    std::ofstream(dir_.file("router.php")) << kRouter;
    PhpServer server(dir_.path(), dir_.file("router.php"));
    if (!server.ready()) GTEST_SKIP() << "php -S did not start";
    start();

    struct Case {
        const char* what;
        AttrList job;
        Status status;
        std::optional<std::string> output;  // nullopt: whatever the transfer reports
        std::string body;                   // as the daemon reports it
    };
    // JSON parameters are sent and reported as given, key order and spacing included. URL-encoded
    // parameters become "name=a%20b&n=2". Query arguments are appended after an existing query,
    // with '&' escaped as %26. JOB_VARIABLES arrive as request headers (X-Token, Content-Type).
    const Case cases[] = {
        {"POST with JSON parameters",
         job(0, server.url("/post"), 0,
             {{AttrList::JOB_HTTP_METHOD, integer(1)},
              {AttrList::JOB_CONTENT_TYPE, integer(0)},
              {AttrList::JOB_BODY_PARAMS, json(R"({"b":"x", "a":1})")},
              {AttrList::JOB_VARIABLES, json(R"({"X-Token":"secret"})")}}),
         pb::JQ::Job::STATUS_COMPLETED, R"(POST|application/json|secret||{"b":"x", "a":1})",
         R"({"b":"x", "a":1})"},
        {"POST URL-encoded",
         job(0, server.url("/form"), 0,
             {{AttrList::JOB_CONTENT_TYPE, integer(1)},
              {AttrList::JOB_BODY_PARAMS, json(R"({"name":"a b","n":2})")}}),
         pb::JQ::Job::STATUS_COMPLETED, "POST|application/x-www-form-urlencoded|||name=a%20b&n=2",
         "name=a%20b&n=2"},
        {"GET with query arguments",
         job(0, server.url("/get?x=1"), 0,
             {{AttrList::JOB_HTTP_METHOD, integer(0)}, {AttrList::JOB_QUERY_ARGS, json(R"({"q":"a&b"})")}}),
         pb::JQ::Job::STATUS_COMPLETED, "GET|||x=1&q=a%26b|", ""},
        {"PUT with a raw body",
         job(0, server.url("/put"), 0,
             {{AttrList::JOB_HTTP_METHOD, integer(2)},
              {AttrList::JOB_RAW_BODY, text("raw text")},
              {AttrList::JOB_VARIABLES, json(R"({"Content-Type":"text/plain"})")}}),
         pb::JQ::Job::STATUS_COMPLETED, "PUT|text/plain|||raw text", "raw text"},
        {"server error", job(0, server.url("/fail")), pb::JQ::Job::STATUS_FAILED_WORKER_ERROR, "broken", ""},
        {"time-out", job(0, server.url("/slow"), 0, {{AttrList::JOB_TIMEOUT, integer(1)}}),
         pb::JQ::Job::STATUS_TIMEOUT, "", ""},
        {"nobody listening", job(0, "http://127.0.0.1:1/"), pb::JQ::Job::STATUS_FAILED_WORKER_ERROR,
         "Couldn't connect to server", ""},
        // A plain HTTP server cannot complete a TLS handshake, checked or not.
        {"https to a plain server",
         job(0, "https" + server.url("/").substr(4), 0, {{AttrList::JOB_VALIDATE_SSL, flag(false)}}),
         pb::JQ::Job::STATUS_FAILED_WORKER_ERROR, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto queued = queueJob(c.job);
        EXPECT_EQ(queued.type(), pb::JQ::Job::TYPE_HTTP) << c.what;
        // The body is already fixed when the job is queued and is unchanged after it runs.
        EXPECT_EQ(queued.body(), c.body) << c.what;
        const auto finished =
            waitFor(queued.id(), [](const pb::JQ::Job& j) { return j.has_completion_time(); });
        EXPECT_EQ(finished.status(), c.status) << c.what;
        if (c.output) {
            EXPECT_EQ(finished.output(), *c.output) << c.what;
        }
        EXPECT_EQ(finished.body(), c.body) << c.what;
    }
}

// Retries: the allowed count caps the attempts, and the retry wait is measured on the manual
// clock. Each attempt appends one line to `tries`, so the file counts attempts.
TEST_F(DevdJobsTest, FailedJobsAreRetriedAfterTheirWait) {
    start();
    const std::string tries = dir_.file("tries");
    const std::string command = "sh -c 'echo x >> " + tries + "; exit 1'";

    // No wait: three attempts in a row.
    const auto quick = queueJob(
        job(1, command, 0,
            {{AttrList::JOB_ALLOWED_RETRIES, integer(2)}, {AttrList::JOB_RETRY_WAIT_TIME, integer(0)}}));
    // Two retries with no wait give three attempts in a row. retry_count ends at 2, and there are
    // three lines and three JOB_STARTED lines.
    auto finished = waitForStatus(quick.id(), pb::JQ::Job::STATUS_FAILED_WORKER_ERROR);
    EXPECT_EQ(finished.retry_count(), 2);
    EXPECT_EQ(readFile(tries), "x\nx\nx\n");
    EXPECT_EQ(eventsOf("JOB_STARTED", quick.id()).size(), 3u);

    // A minute's wait, from the queue's defaults: the retry waits for the clock.
    std::remove(tries.c_str());
    const auto queue = createQueue("patient", {{AttrList::QUEUE_JOB_ALLOWED_RETRIES, integer(1)},
                                               {AttrList::QUEUE_JOB_RETRY_WAIT_TIME, integer(60)}});
    // No retry attributes on the job, so it takes one retry and a 60 s wait from its queue.
    const auto slow = queueJob(job(1, command, queue.id()));
    // After the first failure the job waits, SCHEDULED, for a retry 60 s ahead. The clock has not
    // moved, so nothing runs it yet.
    auto waiting = waitFor(slow.id(), [](const pb::JQ::Job& j) { return j.retry_count() == 1; });
    EXPECT_EQ(waiting.status(), pb::JQ::Job::STATUS_SCHEDULED);
    EXPECT_EQ(eventsOf("JOB_FINISHED", slow.id()).at(0)["retry_in_seconds"], 60);
    // Another job that runs at once shows the scheduler has been round meanwhile.
    waitForStatus(queueJob(job(1, "true", queue.id())).id(), pb::JQ::Job::STATUS_COMPLETED);
    EXPECT_EQ(fetchJob(slow.id()).status(), pb::JQ::Job::STATUS_SCHEDULED);
    EXPECT_EQ(readFile(tries), "x\n");

    // Moving the clock the full 60 s makes the retry due. It fails too, and with the single retry
    // used up the job ends failed with retry_count 1.
    clock_->advance(60);
    finished = waitForStatus(slow.id(), pb::JQ::Job::STATUS_FAILED_WORKER_ERROR);
    EXPECT_EQ(finished.retry_count(), 1);
    EXPECT_EQ(readFile(tries), "x\nx\n");
}

// A job queued into a suspended queue starts SUSPENDED, is skipped while other queues run, and
// runs once the queue is resumed.
TEST_F(DevdJobsTest, SuspendedQueueHoldsItsJobsUntilResumed) {
    start();
    const auto held = createQueue("held");
    expectDone(MessageType::JQ_SUSPEND_QUEUE, queueId(held.id()));
    const auto queued = queueJob(job(1, "echo done", held.id()));
    EXPECT_EQ(queued.status(), pb::JQ::Job::STATUS_SUSPENDED);
    // A job queued later elsewhere runs; the held one does not.
    waitForStatus(queueJob(job(1, "true")).id(), pb::JQ::Job::STATUS_COMPLETED);
    EXPECT_EQ(fetchJob(queued.id()).status(), pb::JQ::Job::STATUS_SUSPENDED);
    EXPECT_TRUE(eventsOf("JOB_STARTED", queued.id()).empty());

    expectDone(MessageType::JQ_RESUME_QUEUE, queueId(held.id()));
    EXPECT_EQ(waitForStatus(queued.id(), pb::JQ::Job::STATUS_COMPLETED).output(), "done\n");
}

// With one slot, waiting jobs are taken by queue priority first, then job priority. A job without
// a priority takes its queue's default, or sits between the urgent and low jobs when the queue has
// none.
TEST_F(DevdJobsTest, UrgentJobsAndQueuesGoFirst) {
    start({.maxRunning = 1});
    const std::string order = dir_.file("order");
    const std::string go = dir_.file("go");
    // The one slot stays taken until every job below is waiting.
    const auto blocker = queueJob(job(1, "sh -c 'while [ ! -e " + go + " ]; do sleep 0.02; done'"));
    waitForStatus(blocker.id(), pb::JQ::Job::STATUS_RUNNING);
    const auto low = createQueue("low", {{AttrList::QUEUE_PRIORITY, integer(0)}});
    const auto high = createQueue(
        "high", {{AttrList::QUEUE_PRIORITY, integer(3)}, {AttrList::QUEUE_JOB_PRIORITY, integer(0)}});
    std::vector<std::int64_t> ids;
    const auto add = [&](const pb::JQ::Queue& queue, const std::string& name, std::optional<int> priority) {
        AttrList attributes = job(1, "sh -c 'echo " + name + " >> " + order + "'", queue.id());
        if (priority) (*attributes.mutable_attributes())[AttrList::JOB_PRIORITY] = integer(*priority);
        ids.push_back(queueJob(attributes).id());
    };
    add(low, "low-normal", std::nullopt);
    add(low, "low-urgent", 3);
    // Job priority 0 from the high queue's default, yet it still runs before every job of the low
    // queue, even low-urgent at 3.
    add(high, "high-default", std::nullopt);  // the queue's default: low
    add(low, "low-low", 0);
    add(high, "high-urgent", 3);
    // Releases the blocker. The remaining jobs then run one at a time, so their appends to `order`
    // show the run order.
    std::ofstream(go).put('\n');
    for (auto id : ids)
        waitForStatus(id, pb::JQ::Job::STATUS_COMPLETED);
    EXPECT_EQ(readFile(order), "high-urgent\nhigh-default\nlow-urgent\nlow-normal\nlow-low\n");
}

// The most jobs of `queue` (any: empty) that ran at once, from the record lines.
int mostAtOnce(const std::vector<nlohmann::json>& events, const std::string& queue = {}) {
    int running = 0;
    int most = 0;
    for (const auto& line : events) {
        if (!queue.empty() && line.value("queue", "") != queue) continue;
        if (line["event"] == "JOB_STARTED") most = std::max(most, ++running);
        if (line["event"] == "JOB_FINISHED") --running;
    }
    return most;
}

// Twelve 0.2 s jobs, six in each queue, queued alternately. At most three may run in all and two
// per queue. A peak of at least two shows the jobs did overlap.
TEST_F(DevdJobsTest, BurstsStayWithinTheLimits) {
    start({.maxRunning = 3, .maxRunningPerQueue = 2});
    const auto other = createQueue("other");
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 6; ++i)
        for (std::int64_t queue : {std::int64_t{0}, other.id()})
            ids.push_back(queueJob(job(1, "sleep 0.2", queue)).id());
    for (auto id : ids)
        waitForStatus(id, pb::JQ::Job::STATUS_COMPLETED);
    const auto events = daemon_->events();
    EXPECT_LE(mostAtOnce(events), 3);
    EXPECT_GE(mostAtOnce(events), 2);
    EXPECT_LE(mostAtOnce(events, "default"), 2);
    EXPECT_LE(mostAtOnce(events, "other"), 2);
}

// A one-off scheduled time: the job waits SCHEDULED until the clock reaches it, keeps the time to
// the nanosecond, and completes at that time.
TEST_F(DevdJobsTest, OneOffScheduleRunsAtItsTime) {
    start();
    const KTime at = kStart + KTime(3600, 250'000'000);
    const auto queued = queueJob(job(1, "echo on time", 0, {{AttrList::JOB_SCHEDULED_TIME, time(at)}}));
    EXPECT_EQ(queued.status(), pb::JQ::Job::STATUS_SCHEDULED);
    EXPECT_EQ(queued.scheduled_time().seconds(), at.sec);
    EXPECT_EQ(queued.scheduled_time().nanos(), at.nsec);
    // A job that runs at once proves the scheduler has been round while the scheduled one stayed
    // put.
    waitForStatus(queueJob(job(1, "true")).id(), pb::JQ::Job::STATUS_COMPLETED);
    EXPECT_EQ(fetchJob(queued.id()).status(), pb::JQ::Job::STATUS_SCHEDULED);

    // The clock is set to exactly the scheduled time, and stays there, so completion reports its
    // seconds.
    clock_->set(at);
    const auto finished = waitForStatus(queued.id(), pb::JQ::Job::STATUS_COMPLETED);
    EXPECT_EQ(finished.output(), "on time\n");
    EXPECT_EQ(finished.completion_time().seconds(), at.sec);

    // A time already past runs at once.
    const auto late = queueJob(job(1, "true", 0, {{AttrList::JOB_SCHEDULED_TIME, time(kStart)}}));
    waitForStatus(late.id(), pb::JQ::Job::STATUS_COMPLETED);
}

// A cron job runs at each due minute and is then rescheduled for the next one, going back to
// SCHEDULED.
TEST_F(DevdJobsTest, CronScheduleRecurs) {
    start();
    const std::string runs = dir_.file("runs");
    const auto queued =
        queueJob(job(1, "sh -c 'echo run >> " + runs + "'", 0, {{AttrList::JOB_CRON, text("* * * * *")}}));
    // kStart is 30 s past a minute, so the first firing of "* * * * *" is 30 s later.
    const std::int64_t firstMinute = kStart.sec + 30;  // the next whole minute
    EXPECT_EQ(queued.status(), pb::JQ::Job::STATUS_SCHEDULED);
    EXPECT_EQ(queued.scheduled_time().seconds(), firstMinute);

    // Round 1 sets the clock to firstMinute, round 2 to firstMinute+60. Each round waits until the
    // next time has moved one minute further, which marks the run as done.
    for (int round = 1; round <= 2; ++round) {
        const std::int64_t due = firstMinute + 60 * (round - 1);
        clock_->set(KTime(due, 0));
        const auto after = waitFor(queued.id(), [due](const pb::JQ::Job& j) {
            return j.status() == pb::JQ::Job::STATUS_SCHEDULED && j.scheduled_time().seconds() == due + 60;
        });
        EXPECT_EQ(after.completion_time().seconds(), due);
        EXPECT_EQ(readFile(runs), round == 1 ? "run\n" : "run\nrun\n");
    }
    EXPECT_EQ(eventsOf("JOB_FINISHED", queued.id()).size(), 2u);
}

// Deleting a job marks it REMOVED at once. A scheduled one never starts, a running one is stopped,
// and neither gets a JOB_FINISHED line.
TEST_F(DevdJobsTest, RemovedJobsStopAndDoNotRun) {
    start();
    const auto waiting =
        queueJob(job(1, "echo never", 0, {{AttrList::JOB_SCHEDULED_TIME, time(kStart + KTime(60, 0))}}));
    const auto running = queueJob(job(1, "sh -c 'echo started; exec sleep 60'"));
    // Waits for the start line too, so the delete hits a job whose command has really begun.
    waitFor(running.id(), [this, id = running.id()](const pb::JQ::Job& j) {
        return j.status() == pb::JQ::Job::STATUS_RUNNING && !eventsOf("JOB_STARTED", id).empty();
    });
    for (const auto& queued : {waiting, running}) {
        pb::JQ::JobId id = jobId(queued.id());
        // Deletion names the job's queue, here the default queue through id 0.
        id.set_queue_id(0);
        expectDone(MessageType::JQ_DELETE_JOB, id);
        EXPECT_EQ(fetchJob(queued.id()).status(), pb::JQ::Job::STATUS_REMOVED);
    }
    // Moves well past the waiting job's time. The job run afterwards shows the scheduler has had
    // its chance to start it.
    clock_->advance(120);
    waitForStatus(queueJob(job(1, "true")).id(), pb::JQ::Job::STATUS_COMPLETED);
    EXPECT_TRUE(eventsOf("JOB_STARTED", waiting.id()).empty());
    EXPECT_EQ(fetchJob(running.id()).status(), pb::JQ::Job::STATUS_REMOVED);
    EXPECT_TRUE(eventsOf("JOB_FINISHED", running.id()).empty());
}

// With a database path, queues, suspension, finished jobs with their output, and waiting jobs are
// all restored by a daemon started on the same file.
TEST_F(DevdJobsTest, QueuesAndJobsSurviveARestart) {
    const std::string db = dir_.file("jobs.sqlite");
    start({.databasePath = db});
    const auto kept = createQueue("kept", {{AttrList::QUEUE_PRIORITY, integer(3)}});
    expectDone(MessageType::JQ_SUSPEND_QUEUE, queueId(kept.id()));
    const auto done = queueJob(job(1, "echo before"));
    waitForStatus(done.id(), pb::JQ::Job::STATUS_COMPLETED);
    const auto later = queueJob(job(1, "echo after", kept.id()));
    const auto standard = defaultQueue();
    stop();

    start({.databasePath = db});
    EXPECT_EQ(defaultQueue().id(), standard.id());
    EXPECT_TRUE(isSuspended(kept.id()));
    const auto again = fetchJob(done.id());
    EXPECT_EQ(again.status(), pb::JQ::Job::STATUS_COMPLETED);
    EXPECT_EQ(again.output(), "before\n");
    EXPECT_EQ(fetchJob(later.id()).status(), pb::JQ::Job::STATUS_SUSPENDED);
    expectDone(MessageType::JQ_RESUME_QUEUE, queueId(kept.id()));
    EXPECT_EQ(waitForStatus(later.id(), pb::JQ::Job::STATUS_COMPLETED).output(), "after\n");
    // The restarted daemon's record lines begin empty, so a start line here would mean the
    // finished job was run again.
    EXPECT_TRUE(eventsOf("JOB_STARTED", done.id()).empty());  // not run twice
}

// Stopping the daemon while a job runs ends the job as failed, with a record line giving the
// reason.
TEST_F(DevdJobsTest, JobRunningAtAStopEndsFailed) {
    start();
    const auto running = queueJob(job(1, "sh -c 'echo started; exec sleep 60'"));
    waitForStatus(running.id(), pb::JQ::Job::STATUS_RUNNING);
    // The in-memory store goes with the daemon; the record line tells.
    auto* daemon = daemon_.get();
    daemon->stop();
    const auto events = daemon->events();
    // Searches from the end for the last finish line, which must be the interrupted job's.
    const auto last = std::find_if(events.rbegin(), events.rend(), [](const nlohmann::json& line) {
        return line["event"] == "JOB_FINISHED";
    });
    ASSERT_NE(last, events.rend());
    EXPECT_EQ((*last)["job_id"], running.id());
    EXPECT_EQ((*last)["status"], "STATUS_FAILED_WORKER_ERROR");
    EXPECT_EQ((*last)["result"], "the daemon stopped while the job was running");
}

// A job left RUNNING in the database by a daemon that died is marked failed by the next daemon on
// that file, and is not run again.
TEST_F(DevdJobsTest, JobRunningWhenTheDaemonDiedIsMarkedFailedNotRunAgain) {
    const std::string db = dir_.file("jobs.sqlite");
    const std::string pidFile = dir_.file("pid");
    const std::string runs = dir_.file("runs");
    {
        // A daemon in a process of its own, killed while its job runs.
        ChildProcess child([&](ChildProcess::Channel& parent) {
            start({.databasePath = db});
            const auto queued = queueJob(
                job(1, "sh -c 'echo run >> " + runs + "; echo $$ > " + pidFile + "; exec sleep 60'"));
            waitForStatus(queued.id(), pb::JQ::Job::STATUS_RUNNING);
            // Running means started, not yet that its process is there.
            for (int i = 0; i < 1000 && readFile(pidFile).empty(); ++i)
                std::this_thread::sleep_for(10ms);
            // The id travels as a single char; the parent checks only that it is nonzero. The
            // child then blocks in receive() until it is killed.
            parent.send(static_cast<char>(queued.id()));
            parent.receive();
            return 0;
        });
        const char id = child.receive();
        ASSERT_NE(id, 0);
        // The child is killed as it goes out of scope; its job's process lives on, as it
        // would after a crash, until the test ends it.
    }
    ASSERT_FALSE(readFile(pidFile).empty());
    ::kill(std::stoi(readFile(pidFile)), SIGKILL);

    start({.databasePath = db});
    const auto all = jobs({});
    ASSERT_EQ(all.jobs_size(), 1);
    const auto failed = all.jobs(0);
    EXPECT_EQ(failed.status(), pb::JQ::Job::STATUS_FAILED_WORKER_ERROR);
    EXPECT_EQ(failed.output(), "the daemon stopped while the job was running");
    // The clock here is the fixture's, still at kStart, so the failure is dated kStart.
    EXPECT_EQ(failed.completion_time().seconds(), kStart.sec);
    ASSERT_EQ(eventsOf("JOB_INTERRUPTED").size(), 1u);
    EXPECT_EQ(eventsOf("JOB_INTERRUPTED")[0]["job_id"], failed.id());
    // After another job has run, `runs` still holds one line, so the interrupted job was not
    // started again.
    waitForStatus(queueJob(job(1, "true")).id(), pb::JQ::Job::STATUS_COMPLETED);
    EXPECT_EQ(readFile(runs), "run\n");
}

// ---- the policy ---------------------------------------------------------------------------

TEST_F(DevdJobsTest, RefusedJobsAreNackedWithTheirReason) {
    // Each case runs its own daemon under its own policy. A policy refusal is a NACK with code 4,
    // and nothing refused is stored.
    struct Case {
        const char* what;
        Devd::Jobs::Policy policy;
        AttrList job;
        std::string reason;
    };
    // Allows exactly one program by full path.
    const Devd::Jobs::Policy echoOnly{.command = {.enabled = true, .allowed = {"/usr/bin/echo"}}};
    // An empty policy leaves commands off, as the first case shows. A bare command name is
    // resolved on the job's PATH before the allow-list check. A path that climbs out of a wildcard
    // directory is refused and quoted as written.
    const Case cases[] = {
        {"commands off by default",
         {},
         job(1, "/usr/bin/echo hi"),
         "Command-line jobs are disabled in the daemon's configuration"},
        {"outside the allow-list", echoOnly, job(1, "/usr/bin/id"),
         "'/usr/bin/id' is not among the commands the daemon allows"},
        {"bare name looked up on the job PATH", echoOnly, job(1, "id -un"),
         "'/usr/bin/id' is not among the commands the daemon allows"},
        {"climbing out of an allowed directory",
         {.command = {.enabled = true, .allowed = {"/usr/bin/*"}}},
         job(1, "/usr/bin/../../tmp/x"),
         "'/usr/bin/../../tmp/x' is not among the commands the daemon allows"},
        {"cloud metadata",
         {},
         job(0, "http://169.254.169.254/latest/meta-data/"),
         "The address 169.254.169.254 is link-local or serves cloud metadata; the daemon refuses it"},
        {"metadata over IPv6",
         {},
         job(0, "http://[fd00:ec2::254]/"),
         "The address fd00:ec2::254 is link-local or serves cloud metadata; the daemon refuses it"},
        {"host outside the allow-list",
         {.http = {.allowedHosts = {"jobs.example.test"}}},
         job(0, "http://127.0.0.1/"),
         "The host '127.0.0.1' is not among the hosts the daemon allows"},
    };
    // A daemon per case, with default settings and the case's policy, stopped before the next case
    // starts.
    for (const auto& c : cases) {
        start({}, c.policy);
        const auto error = nack(MessageType::JQ_QUEUE_JOB, c.job);
        EXPECT_EQ(error.code(), 4) << c.what;
        EXPECT_EQ(error.message(), c.reason) << c.what;
        EXPECT_EQ(jobs({}).jobs_size(), 0) << c.what << ": nothing refused is stored";
        stop();
    }
}

// Command jobs get only their own variables, a fixed PATH and the configured resource limits, and
// none of the daemon's environment.
TEST_F(DevdJobsTest, AllowedCommandsRunWithACleanEnvironmentAndLimits) {
    ::setenv("QUORIX_DAEMON_SECRET", "not for jobs", 1);
    // Only /usr/bin/sh is allowed. The job's bare "sh" resolves to it through the job's PATH.
    start({}, {.command = {.enabled = true, .allowed = {"/usr/bin/sh"}, .limits = {.openFiles = 77}}});
    const auto queued = queueJob(job(1, "sh -c 'env | sort; ulimit -n'", 0,
                                     {{AttrList::JOB_VARIABLES, json(R"({"GREETING":"hello"})")}}));
    const auto finished = waitFor(queued.id(), [](const pb::JQ::Job& j) { return j.has_completion_time(); });
    ::unsetenv("QUORIX_DAEMON_SECRET");
    EXPECT_EQ(finished.status(), pb::JQ::Job::STATUS_COMPLETED) << finished.output();
    EXPECT_EQ(finished.output().find("QUORIX_DAEMON_SECRET"), std::string::npos) << finished.output();
    EXPECT_NE(finished.output().find("GREETING=hello\n"), std::string::npos) << finished.output();
    EXPECT_NE(finished.output().find("PATH=/usr/local/bin:/usr/bin:/bin\n"), std::string::npos)
        << finished.output();
    // `ulimit -n` runs last, so the output ends with the 77 open-file limit set by the policy.
    EXPECT_TRUE(finished.output().ends_with("\n77\n")) << finished.output();
}

// The command runs under the policy's user. Switching users needs root, so the test is skipped
// otherwise.
TEST_F(DevdJobsTest, CommandsRunAsTheConfiguredUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    start({}, {.command = {.enabled = true, .allowed = {"/usr/bin/id"}, .user = "nobody"}});
    const auto queued = queueJob(job(1, "id -u -r"));
    const auto finished = waitFor(queued.id(), [](const pb::JQ::Job& j) { return j.has_completion_time(); });
    EXPECT_EQ(finished.status(), pb::JQ::Job::STATUS_COMPLETED) << finished.output();
    // `id -u -r` prints the real user id, which must be that of nobody.
    EXPECT_EQ(finished.output(), std::to_string(nobody->pw_uid) + "\n");
    stop();

    // A user that cannot be had fails the job with the reason, before anything runs.
    start({}, {.command = {.enabled = true, .allowed = {"/usr/bin/id"}, .user = "no-such-user-quorix"}});
    // An unknown configured user fails the job as FAILED_NO_WORKER, with the reason as its output.
    const auto orphan =
        waitFor(queueJob(job(1, "id")).id(), [](const pb::JQ::Job& j) { return j.has_completion_time(); });
    EXPECT_EQ(orphan.status(), pb::JQ::Job::STATUS_FAILED_NO_WORKER);
    EXPECT_EQ(orphan.output(), "The user 'no-such-user-quorix' that command-line jobs run as does not exist");
}

}  // namespace
