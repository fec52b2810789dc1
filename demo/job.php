<?php
// Schedules one command-line job on the daemon's job queue, waits for it and prints what
// the job wrote.
use Quorix\JobQueue\{CLIJob, Job, JobOptions, JobQueue};

$queue = (new JobQueue())->getDefaultQueue();
$command = new CLIJob("/bin/sh -c 'echo \"Hello from a Quorix job, run by $(id -un) at $(date -u +%T) UTC\"'");
$job = $queue->scheduleJob($command->setName('demo-hello'), null, (new JobOptions())->setTimeout(10));
echo "scheduled job #", $job->getId(), " on queue '", $job->getQueueName(), "'\n";

$waiting = [Job::STATUS_CREATED, Job::STATUS_SCHEDULED, Job::STATUS_RUNNING];
for ($polls = 0; $polls < 100 && in_array($job->getStatus(), $waiting, true); ++$polls) {
    usleep(100000);
    $job->refresh();
}
if ($job->getStatus() !== Job::STATUS_COMPLETED) {
    echo "the job did not complete (status ", var_export($job->getStatus(), true), ")\n";
    exit(1);
}
echo "completed; its output: ", $job->getOutput();
