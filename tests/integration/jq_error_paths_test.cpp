// The Job Queue from real PHP processes (the command line and php-fpm) against the
// development daemon, whose Job Queue replies are canned here through its reply faults:
// each failure reaches the script as its exception within the time-out, and the next
// call of the same script works on a fresh socket without logging in again.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "jq.pb.h"
#include "sapi_runner.h"

namespace {

namespace pb = korva::protobuf;
using harness::Sapi;
using Quorix::MessageType;

// The id of the single queue that the canned queue list carries. The first test's "next: 5" is
// this id read back through getQueue('work')->getId(), and the scheduled-event check compares
// queue_id against it.
constexpr std::int64_t kQueueId = 5;

// Builds a fault that makes the daemon answer with a message of the given type, carrying the
// protobuf's serialized bytes as its payload.
Devd::ReplyFault canned(MessageType type, const google::protobuf::MessageLite& payload) {
    Devd::ReplyFault fault;
    fault.replyType = type;
    fault.payload = payload.SerializeAsString();
    return fault;
}

// A list with one queue, id 5 named "work", so getQueue('work') in a script resolves from this
// reply. Every test installs it for JQ_GET_QUEUES.
Devd::ReplyFault queues_reply() {
    pb::JQ::QueueList list;
    auto* queue = list.add_queues();
    queue->set_id(kQueueId);
    queue->set_name("work");
    return canned(MessageType::JQ_QUEUES, list);
}

// The job the scheduling test reads back: id 900, in queue 5, a CLI job. The script's expected
// output shows its status as 1.
Devd::ReplyFault job_reply() {
    pb::JQ::Job job;
    job.set_id(900);
    job.set_queue_id(kQueueId);
    job.set_queue_name("work");
    job.set_type(pb::JQ::Job::TYPE_CLI);
    job.set_status(pb::JQ::Job::STATUS_SCHEDULED);
    job.mutable_creation_time()->set_seconds(1700000000);
    job.mutable_creation_time()->set_nanos(999999500);
    return canned(MessageType::JQ_JOB, job);
}

// A fault with only the nack set. The cases show how the code selects the exception class: code 1
// becomes InvalidArgument and code 12 becomes ServerError, each with the text after the method
// prefix.
Devd::ReplyFault nack(std::int32_t code, std::string text) {
    Devd::ReplyFault fault;
    fault.nack = Devd::Nack{code, std::move(text)};
    return fault;
}

// Prints what each step gave: its result or its exception's class and message.
constexpr const char* kSteps = R"PHP(<?php
use Quorix\JobQueue\JobQueue;
function step(string $name, callable $action) {
    try {
        $result = $action();
        echo $name, ': ', var_export($result, true), "\n";
    } catch (Exception $error) {
        echo $name, ': ', get_class($error), ': ', $error->getMessage(), "\n";
    }
}
)PHP";

// One row of the fault table: the fault installed for JQ_HAS_QUEUE and the line that
// step('faulted', ...) must print for it.
struct FaultCase {
    const char* name;
    Devd::ReplyFault fault;
    std::string expected;  // what the faulted hasQueue() call printed
};

// Members are built in declaration order, dir_ and daemon_ before config_, so config_(dir_)
// receives a directory that already exists and the constructor can point the configuration at a
// running daemon.
class JqErrorPaths : public harness::PerSapi {
  protected:
    JqErrorPaths() : config_(dir_) {
        daemon_.connect(config_);
        // One second is well below the 2500 ms of the "late answer" case, so that call must end in
        // Timeout. It also bounds how long the unreachable endpoint can hang.
        config_.set("quorix.jobqueue.daemon_connection_timeout", "1");
    }

    // `afterResponse` runs before a server is stopped (its worker dies with what it had not sent).
    std::string run(const std::string& body, const std::function<void()>& afterResponse = {}) {
        // kSteps is prepended so that the body can call step(). afterResponse is passed through to
        // run_script.
        const auto result =
            harness::run_script(GetParam(), config_, dir_, kSteps + body, "script.php", afterResponse);
        // A nonzero exit fails the test, but the output is still returned so that the comparison
        // shows what was printed.
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // php-fpm's answer starts with its CGI headers.
        const std::size_t headersEnd = result.out.find("\r\n\r\n");
        // For "Content-type: text/html\r\n\r\nfaulted: ..." this returns the text after the 4-byte
        // separator. CLI output has no separator, so it is returned whole.
        return headersEnd == std::string::npos ? result.out : result.out.substr(headersEnd + 4);
    }

    // Counts every message of that type the daemon has recorded so far. Tests take it before and
    // after a run and compare the two counts.
    std::size_t received(MessageType type) const { return daemon_.of_type(type).size(); }

    harness::TempDir dir_;
    harness::DaemonFixture daemon_;
    harness::PhpConfig config_;
};

TEST_P(JqErrorPaths, EachFaultThrowsItsExceptionAndTheNextCallWorks) {
    // Only the delay is set: the reply comes 2500 ms late, 1.5 s past the one-second time-out.
    Devd::ReplyFault late;
    late.delay = std::chrono::milliseconds(2500);
    // The reply arrives as an ACK where a Job Queue answer is expected. The expected text names
    // both type numbers.
    Devd::ReplyFault retyped;
    retyped.replyType = MessageType::ACK;
    const std::string method = "Quorix\\JobQueue\\JobQueue::hasQueue(): ";
    // Each case runs in its own PHP process with its own fault, so a failure in one case cannot
    // leave a broken socket for the next.
    const std::vector<FaultCase> cases = {
        {"NACK code 1", nack(1, "no such queue"),
         "Quorix\\JobQueue\\Exception\\InvalidArgument: " + method + "no such queue"},
        {"NACK code 12", nack(12, "busy"), "Quorix\\JobQueue\\Exception\\ServerError: " + method + "busy"},
        {"late answer", late,
         "Quorix\\JobQueue\\Exception\\Timeout: " + method +
             "Timed out waiting for a response from the job Queue Daemon"},
        {"wrong type", retyped,
         "Quorix\\JobQueue\\Exception\\ServerError: " + method +
             "Job Queue daemon responded with an invalid message 2 (expected 52"},
    };
    // Without tracing no worker logs in beside the Job Queue: every LOGIN is the Job Queue's.
    for (const char* feature : {"quorix.monitor.enable", "quorix.codetracing.enable", "quorix.scry.enable"}) {
        config_.set(feature, "0");
    }
    // Installed once for the whole loop. It serves the 'next' step of every case.
    daemon_.daemon().setFault(MessageType::JQ_GET_QUEUES, queues_reply());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the fault installed by the previous case.
        daemon_.daemon().setFault(MessageType::JQ_HAS_QUEUE, c.fault);
        // Taken before the run, so the check below counts only this process's logins.
        const std::size_t logins = received(MessageType::LOGIN);
        const std::string out = run(R"PHP(
$jq = new JobQueue();
step('faulted', fn() => $jq->hasQueue('work'));
step('next', fn() => $jq->getQueue('work')->getId());
)PHP");
        // "next: 5" after the fault shows that the same JobQueue object still answers after the
        // failure.
        EXPECT_EQ(out, "faulted: " + c.expected + "\nnext: 5\n");
        EXPECT_EQ(received(MessageType::LOGIN), logins + 1)
            << "one login per process, none after the failure";
    }
}

// The constructor connects at once, so the unreachable endpoint fails inside __construct. The
// second attempt shows the failure repeats rather than hanging or crashing. The last step shows
// that the default endpoint still works in the same process.
TEST_P(JqErrorPaths, DaemonDownTimesOutAndAnotherEndpointStillWorks) {
    daemon_.daemon().setFault(MessageType::JQ_GET_QUEUES, queues_reply());
    // A port the harness reports as free, so nothing should be listening there.
    const std::string down = "tcp://127.0.0.1:" + std::to_string(harness::free_port());
    const std::string out = run(R"PHP(
step('down', fn() => new JobQueue(')PHP" +
                                down + R"PHP('));
step('again', fn() => new JobQueue(')PHP" +
                                down + R"PHP('));
step('up', fn() => (new JobQueue())->getQueue('work')->getName());
)PHP");
    const std::string timedOut =
        "Quorix\\JobQueue\\Exception\\Timeout: Quorix\\JobQueue\\JobQueue::__construct(): "
        "Timed out waiting for a response from the job Queue Daemon\n";
    // Both attempts must print the same Timeout. 'up' takes no argument and reaches the configured
    // daemon.
    EXPECT_EQ(out, "down: " + timedOut + "again: " + timedOut + "up: 'work'\n");
}

// Checks that invalid arguments are rejected in PHP itself: the two counters at the end prove that
// neither a queue-job nor a delete-job message reached the daemon.
TEST_P(JqErrorPaths, InvalidInputSendsNothing) {
    daemon_.daemon().setFault(MessageType::JQ_GET_QUEUES, queues_reply());
    // Cloning throws an Error, not an Exception, so it gets its own try block; step() catches
    // Exception only.
    const std::string out = run(R"PHP(
$jq = new JobQueue();
try {
    clone $jq;
} catch (Error $error) {
    echo 'clone: ', $error->getMessage(), "\n";
}
$queue = $jq->getQueue('work');
step('url', fn() => $queue->scheduleJob(new Quorix\JobQueue\HTTPJob('ftp://x')));
step('cron', fn() => $queue->scheduleJob(new Quorix\JobQueue\CLIJob('true'),
                                         new Quorix\JobQueue\RecurringSchedule('99 * * * *')));
step('retries', fn() => $queue->scheduleJob(new Quorix\JobQueue\CLIJob('true'), null,
                                            (new Quorix\JobQueue\JobOptions())->setAllowedRetries(-1)));
step('cancel', fn() => $queue->cancelJob(-1));
)PHP");
    // find is used instead of an exact comparison, so only the listed lines are checked. The
    // 'cron' line is printed, but its text is not asserted.
    EXPECT_NE(
        out.find(
            "url: Quorix\\JobQueue\\Exception\\InvalidArgument: Quorix\\JobQueue\\HTTPJob::__construct(): "
            "Not a valid url\n"),
        std::string::npos)
        << out;
    EXPECT_NE(
        out.find("retries: Quorix\\JobQueue\\Exception\\InvalidArgument: "
                 "Quorix\\JobQueue\\JobOptions::setAllowedRetries(): $retries must be a positive or zero "
                 "integer value\n"),
        std::string::npos)
        << out;
    EXPECT_NE(
        out.find(
            "cancel: Quorix\\JobQueue\\Exception\\InvalidArgument: Quorix\\JobQueue\\Queue::cancelJob(): "
            "Invalid $job value\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("clone: Trying to clone an uncloneable object of class Quorix\\JobQueue\\JobQueue\n"),
              std::string::npos)
        << out;
    // Zero messages of either type shows the checks ran before anything was sent.
    EXPECT_EQ(received(MessageType::JQ_QUEUE_JOB), 0u);
    EXPECT_EQ(received(MessageType::JQ_DELETE_JOB), 0u);
}

// The canned JQ_JOB reply becomes the returned job object. Under php-fpm the extension also
// reports the scheduled job to the daemon with a request event; under the CLI it only logs that it
// cannot.
TEST_P(JqErrorPaths, QueuedJobIsReadBackAndTiedToTheRequest) {
    daemon_.daemon().setFault(MessageType::JQ_GET_QUEUES, queues_reply());
    daemon_.daemon().setFault(MessageType::JQ_QUEUE_JOB, job_reply());
    // Runs before the server is stopped. For php-fpm it waits until the request's RSHUTDOWN has
    // reached the daemon, so the worker is not killed before it sends its events.
    const auto delivered = [&] {
        if (GetParam() != Sapi::Cli) {
            EXPECT_TRUE(daemon_.wait_for(MessageType::RSHUTDOWN));
        }
    };
    const std::string out = run(R"PHP(
$job = (new JobQueue())->getQueue('work')->scheduleJob(new Quorix\JobQueue\CLIJob('/bin/true'));
step('job', fn() => [$job->getId(), $job->getStatus(), $job->getCreationTime()->format('U.u')]);
)PHP",
                                delivered);
    // 999999500 ns round up into the next second.
    EXPECT_EQ(out, "job: array (\n  0 => 900,\n  1 => 1,\n  2 => '1700000001.000000',\n)\n");
    EXPECT_EQ(received(MessageType::JQ_QUEUE_JOB), 1u);
    // The CLI has no request instance, so the event is skipped and only the log says so.
    if (GetParam() == Sapi::Cli) {
        EXPECT_NE(config_.log().find("No KorvaPHP request instance, JQ_JOB_SCHEDULED_EVENT will be not sent"),
                  std::string::npos);
    } else {
        ASSERT_TRUE(daemon_.wait_for(MessageType::JQ_JOB_SCHEDULED_EVENT)) << config_.log();
        pb::JQ::JobId id;
        // The event's payload is a JobId. front() is the first such event recorded.
        ASSERT_TRUE(id.ParseFromString(daemon_.of_type(MessageType::JQ_JOB_SCHEDULED_EVENT).front().payload));
        EXPECT_EQ(id.queue_id(), kQueueId);
        EXPECT_EQ(id.job_id(), 900);
    }
}

// Runs every test once under the CLI and once under php-fpm.
INSTANTIATE_TEST_SUITE_P(Sapis, JqErrorPaths, testing::Values(Sapi::Cli, Sapi::Fpm), harness::SapiTestName());

}  // namespace
