// The Job Queue from real PHP processes against the development daemon's job service:
// queue life cycle and jobs that really run. Skipped while the daemon in this build does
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
    JqDaemonEndToEnd() : config_(dir_) { daemon_.connect(config_); }

    void SetUp() override {
        harness::PerSapi::SetUp();
        if (IsSkipped()) return;
        if (!job_service_answers(daemon_.endpoint()))
            GTEST_SKIP() << "needs the development daemon's job service";
    }

    std::string run(const std::string& body) {
        const auto result = harness::run_script(GetParam(), config_, dir_, kSteps + body);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // php-fpm's answer starts with its CGI headers.
        const std::size_t headersEnd = result.out.find("\r\n\r\n");
        return headersEnd == std::string::npos ? result.out : result.out.substr(headersEnd + 4);
    }

    harness::TempDir dir_;
    harness::DaemonFixture daemon_;
    harness::PhpConfig config_;
};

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

INSTANTIATE_TEST_SUITE_P(Sapis, JqDaemonEndToEnd, testing::Values(Sapi::Cli, Sapi::Fpm),
                         harness::SapiTestName());

}  // namespace
