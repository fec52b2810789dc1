// The Job Queue from real PHP processes against the development daemon's job service:
// queue life cycle; command-line and HTTP jobs that really run, retry, time out, wait in a
// suspended queue and outlive a daemon restart. Skipped while the daemon in this build does
// not answer Job Queue requests.
#include <gtest/gtest.h>

#include <string>

#include "daemon_fixture.h"
#include "jq/jq_zmq.h"
#include "sapi_runner.h"

namespace {

using harness::Sapi;

// Whether the daemon answers a Job Queue question instead of refusing the request type.
bool job_service_answers(const std::string& endpoint) {
    // Only whether has_queue throws matters; its answer is ignored. A Job Queue exception,
    // including one after the 2000 ms timeout, means no job service, while any other exception
    // propagates.
    ZMQ::Context context;
    KorvaPHP::JQ::ConnectorSettings settings;
    settings.context = &context;
    settings.hostName = "probe";
    settings.timeoutMs = 2000;
    try {
        KorvaPHP::JQ::ConnectorHandler handler;
        handler.get_connector(endpoint, endpoint, settings)->has_queue("probe");
        return true;
    } catch (const KorvaPHP::JQ::Exception&) {
        return false;
    }
}

// PHP prepended to every test body. It has no closing tag, so the body goes on as PHP code. step()
// prints "name: " followed by var_export of the result, or by the exception's class and message.
// That is why the expected strings spell out var_export's forms: true, 'text', NULL and "array (\n
// 0 => ...".
constexpr const char* kSteps = R"PHP(<?php
use Quorix\JobQueue\{JobQueue, Queue, QueueDefinition, Job, JobOptions, CLIJob, HTTPJob, ScheduledTime};
function step(string $name, callable $action) {
    try {
        $result = $action();
        echo $name, ': ', var_export($result, true), "\n";
    } catch (Exception $error) {
        echo $name, ': ', get_class($error), ': ', $error->getMessage(), "\n";
    }
}
function finished(Job $job): Job {
    for ($tries = 0; $tries < 300 && in_array($job->getStatus(), [Job::STATUS_CREATED, Job::STATUS_SCHEDULED,
                                                                   Job::STATUS_RUNNING], true); ++$tries) {
        usleep(100000);
        $job->refresh();
    }
    return $job;
}
)PHP";

class JqDaemonEndToEnd : public harness::PerSapi {
  protected:
    // dir_ is declared first, so it exists when config_ is built from it.
    JqDaemonEndToEnd() : config_(dir_) { daemon_.connect(config_); }

    void SetUp() override {
        harness::PerSapi::SetUp();
        // The base SetUp may already have skipped the test, and then the daemon is not probed.
        if (IsSkipped()) return;
        if (!job_service_answers(daemon_.endpoint()))
            GTEST_SKIP() << "needs the development daemon's job service";
    }

    std::string run(const std::string& body) {
        const auto result = harness::run_script(GetParam(), config_, dir_, kSteps + body);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // php-fpm's answer starts with its CGI headers.
        const std::size_t headersEnd = result.out.find("\r\n\r\n");
        // The first blank line ends the headers. Output without one, as from the CLI, is returned
        // unchanged.
        return headersEnd == std::string::npos ? result.out : result.out.substr(headersEnd + 4);
    }

    harness::TempDir dir_;
    harness::DaemonFixture daemon_;
    harness::PhpConfig config_;
};

// "modified" expects different priorities for the object returned by modifyQueue and for the old
// $queue, so the old object keeps the definition it was fetched with. After deleteQueue, hasQueue
// is false and scheduling on the deleted object throws InvalidArgument.
TEST_P(JqDaemonEndToEnd, QueueLifeCycle) {
    const std::string out = run(R"PHP(
$jq = new JobQueue();
$queue = $jq->addQueue('e2e', new QueueDefinition(QueueDefinition::PRIORITY_HIGH, new JobOptions(null, 30)));
step('has', fn() => $jq->hasQueue('e2e'));
step('listed', fn() => isset($jq->getQueues()[$queue->getId()]));
step('priority', fn() => $jq->getQueue('e2e')->getDefinition()->getPriority());
step('timeout', fn() => $queue->getDefinition()->getDefaultJobOptions()->getTimeout());
$modified = $jq->modifyQueue($queue, new QueueDefinition(QueueDefinition::PRIORITY_LOW));
step('modified', fn() => [$modified->getDefinition()->getPriority(), $queue->getDefinition()->getPriority()]);
$queue->suspend(5);
step('suspended', fn() => $queue->getStatus());
$queue->resume(5);
step('resumed', fn() => $queue->getStatus());
$jq->deleteQueue($queue);
step('deleted', fn() => [$queue->getStatus(), $jq->hasQueue('e2e')]);
step('use after delete', fn() => $queue->scheduleJob(new CLIJob('true')));
step('default usable', fn() => $jq->getDefaultQueue()->getId() !== 0);
)PHP");
    EXPECT_EQ(out,
              "has: true\nlisted: true\npriority: 2\ntimeout: 30\n"
              "modified: array (\n  0 => 0,\n  1 => 2,\n)\nsuspended: 1\nresumed: 0\n"
              "deleted: array (\n  0 => 2,\n  1 => false,\n)\n"
              "use after delete: Quorix\\JobQueue\\Exception\\InvalidArgument: "
              "Quorix\\JobQueue\\Queue::scheduleJob(): "
              "The Queue object is not valid (deleted or never added to the Job Queue)\n"
              "default usable: true\n");
}

// PERSIST_OUTPUT_YES keeps the job's output for getOutput(). The completed job is cancelled at the
// end of the script.
TEST_P(JqDaemonEndToEnd, CommandLineJobRunsAndItsOutputIsReadBack) {
    const std::string out = run(R"PHP(
$queue = (new JobQueue())->getDefaultQueue();
$job = $queue->scheduleJob((new CLIJob('/bin/echo from-the-job'))->setName('echo'), null,
                           new JobOptions(null, 10, null, null, JobOptions::PERSIST_OUTPUT_YES));
$job = finished($job);
step('status', fn() => $job->getStatus() === Job::STATUS_COMPLETED);
step('output', fn() => trim($job->getOutput()));
step('by name', fn() => count($queue->getJobsByName('echo')) >= 1);
step('completed', fn() => $job->getCompletionTime() instanceof DateTimeInterface);
$queue->cancelJob($job);
)PHP");
    EXPECT_EQ(out, "status: true\noutput: 'from-the-job'\nby name: true\ncompleted: true\n");
}

// Times are compared at whole seconds through format('U'). The job, an hour ahead, is cancelled
// before it could run.
TEST_P(JqDaemonEndToEnd, OneOffScheduleKeepsItsTime) {
    const std::string out = run(R"PHP(
$queue = (new JobQueue())->getDefaultQueue();
$when = new DateTimeImmutable('+1 hour');
$job = $queue->scheduleJob(new CLIJob('/bin/true'), new ScheduledTime($when));
step('time', fn() => $job->getSchedule()->getSchedule()->format('U') === $when->format('U'));
step('fetched', fn() => $queue->getJob($job->getId())->getId() === $job->getId());
$queue->cancelJob($job->getId());
)PHP");
    EXPECT_EQ(out, "time: true\nfetched: true\n");
}

// The hook echoes the method, the content type, the via query argument and the raw body. The
// expected answer shows the body parameter sent as a JSON POST, with the query argument kept on
// the URL.
TEST_P(JqDaemonEndToEnd, HttpJobPostsToALocalServerAndItsAnswerIsReadBack) {
    dir_.write("www/hook.php", R"PHP(<?php
echo $_SERVER['REQUEST_METHOD'], ' ', $_SERVER['CONTENT_TYPE'] ?? '', ' ', $_GET['via'] ?? '', ' ',
     file_get_contents('php://input');
)PHP");
    // server lives until the end of the test, so it still answers when the job runs inside run().
    const harness::BuiltinServer server(config_, dir_.path() / "www");
    const std::string out = run(R"PHP(
$queue = (new JobQueue())->getDefaultQueue();
$request = (new HTTPJob('http://127.0.0.1:)PHP" +
                                std::to_string(server.port()) + R"PHP(/hook.php'))
    ->addQueryStringArgument('via', 'queue')->addBodyParam('greeting', 'hello');
$job = finished($queue->scheduleJob($request->setName('hook')));
step('status', fn() => $job->getStatus() === Job::STATUS_COMPLETED);
step('output', fn() => $job->getOutput());
step('definition', fn() => $job->getJobDefinition()->getUrl());
)PHP");
    EXPECT_EQ(out,
              "status: true\noutput: 'POST application/json queue {\"greeting\":\"hello\"}'\n"
              "definition: 'http://127.0.0.1:" +
                  std::to_string(server.port()) + "/hook.php'\n");
}

TEST_P(JqDaemonEndToEnd, FailingJobIsRetriedUntilItsRetriesAreSpent) {
    // Each attempt leaves a line, so the output of the last one tells how many ran.
    const std::string attempts = (dir_.path() / "attempts").string();
    const std::string out =
        run(R"PHP(
$queue = (new JobQueue())->getDefaultQueue();
$options = (new JobOptions())->setAllowedRetries(2)->setRetryWaitTime(0)
                             ->setPersistOutput(JobOptions::PERSIST_OUTPUT_ERROR);
$job = finished($queue->scheduleJob(new CLIJob("/bin/sh -c 'echo attempt >> )PHP" +
            attempts + R"PHP(; wc -l < )PHP" + attempts + R"PHP(; exit 3'"), null, $options));
step('status', fn() => $job->getStatus() === Job::STATUS_FAILED_WORKER_ERROR);
step('retries', fn() => $job->getRetryCount());
step('last attempt', fn() => trim($job->getOutput()));
step('allowed', fn() => $job->getJobOptions()->getAllowedRetries());
)PHP");
    // Output '3' from the last attempt means three lines in the file: the first run plus both
    // allowed retries.
    EXPECT_EQ(out, "status: true\nretries: 2\nlast attempt: '3'\nallowed: 2\n");
}

// The job prints before sleeping 60 seconds against a 1-second timeout. The expected output keeps
// "started\n" from before the kill, and no retry follows.
TEST_P(JqDaemonEndToEnd, CommandJobOutlivingItsTimeOutIsKilled) {
    const std::string out = run(R"PHP(
$queue = (new JobQueue())->getDefaultQueue();
$job = finished($queue->scheduleJob(new CLIJob("/bin/sh -c 'echo started; exec sleep 60'"), null,
                                    (new JobOptions())->setTimeout(1)));
step('status', fn() => $job->getStatus() === Job::STATUS_TIMEOUT);
step('output', fn() => $job->getOutput());
step('retries', fn() => $job->getRetryCount());
)PHP");
    EXPECT_EQ(out, "status: true\noutput: 'started\n'\nretries: 0\n");
}

TEST_P(JqDaemonEndToEnd, SuspendedQueueHoldsItsJobsUntilResumed) {
    // A job of a running queue, scheduled after the held one and finished, shows that the
    // scheduler went past the held job without starting it.
    const std::string out = run(R"PHP(
$jq = new JobQueue();
$held = $jq->addQueue('held');
$held->suspend();
$job = $held->scheduleJob(new CLIJob('/bin/echo held-job'));
$other = finished($jq->getDefaultQueue()->scheduleJob(new CLIJob('/bin/true')));
step('other', fn() => $other->getStatus() === Job::STATUS_COMPLETED);
$job->refresh();
step('while suspended', fn() => [$job->getStatus() === Job::STATUS_SUSPENDED, $job->getOutput()]);
$held->resume();
$job->refresh();  // no longer held
$job = finished($job);
step('after resume', fn() => [$job->getStatus() === Job::STATUS_COMPLETED, trim($job->getOutput())]);
$jq->deleteQueue($held);
)PHP");
    // While the queue is suspended the held job has no output yet (NULL). After resume() it
    // completes with its echo.
    EXPECT_EQ(out,
              "other: true\n"
              "while suspended: array (\n  0 => true,\n  1 => NULL,\n)\n"
              "after resume: array (\n  0 => true,\n  1 => 'held-job',\n)\n");
}

TEST_P(JqDaemonEndToEnd, QueuesAndJobsSurviveADaemonRestart) {
    const std::string before = run(R"PHP(
$jq = new JobQueue();
$kept = $jq->addQueue('kept', new QueueDefinition(QueueDefinition::PRIORITY_HIGH));
$kept->suspend();
$job = $kept->scheduleJob((new CLIJob('/bin/echo survived'))->setName('survivor'));
step('scheduled', fn() => $job->getStatus() === Job::STATUS_SUSPENDED);
)PHP");
    EXPECT_EQ(before, "scheduled: true\n");
    // Each run() is a separate PHP process, so everything the second script finds came from the
    // daemon after its restart.
    daemon_.restart();
    const std::string after = run(R"PHP(
$jq = new JobQueue();
$kept = $jq->getQueue('kept');
step('queue', fn() => [$kept->getStatus(), $kept->getDefinition()->getPriority()]);
$jobs = $kept->getJobsByName('survivor');
step('jobs', fn() => count($jobs));
$kept->resume();
$job = reset($jobs);
$job->refresh();  // no longer held
$job = finished($job);
step('ran', fn() => [$job->getStatus() === Job::STATUS_COMPLETED, trim($job->getOutput())]);
)PHP");
    // The queue is still suspended and still has its priority; the status and the priority read
    // back as the life-cycle test reads them. Exactly one job is found under the name survivor,
    // and it runs once the queue is resumed.
    EXPECT_EQ(after,
              "queue: array (\n  0 => 1,\n  1 => 2,\n)\njobs: 1\n"
              "ran: array (\n  0 => true,\n  1 => 'survived',\n)\n");
}

// Every test runs once under the CLI and once under php-fpm.
INSTANTIATE_TEST_SUITE_P(Sapis, JqDaemonEndToEnd, testing::Values(Sapi::Cli, Sapi::Fpm),
                         harness::SapiTestName());

}  // namespace
