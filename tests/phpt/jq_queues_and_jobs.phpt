--TEST--
Job Queue queues and jobs without a daemon: fresh objects, argument checks before any exchange, time-out
--INI--
quorix.jobqueue.daemon_connection_timeout=1
--FILE--
<?php
use Quorix\JobQueue\{JobQueue, Queue, QueueDefinition, Job, JobOptions, CLIJob};

function attempt(callable $action) {
    try {
        $action();
        echo "accepted\n";
    } catch (Exception $error) {
        echo get_class($error), ': ', $error->getMessage(), "\n";
    }
}

$definition = new QueueDefinition();
var_dump($definition->getPriority(), $definition->getDefaultJobOptions());
attempt(fn() => new QueueDefinition(4));
attempt(fn() => new QueueDefinition(256));
attempt(fn() => $definition->setPriority(-1));
$options = new JobOptions(null, 10);
$definition->setPriority(QueueDefinition::PRIORITY_HIGH)->setDefaultJobOptions($options);
$options->setTimeout(20);
var_dump($definition->getPriority(), $definition->getDefaultJobOptions()->getTimeout());
var_dump((new QueueDefinition(null, $options))->getDefaultJobOptions()->getTimeout());

$queue = new Queue();
var_dump($queue->getName(), $queue->getId(), $queue->getStatus());
var_dump($queue->getDefinition()->getPriority(), $queue->getDefinition()->getDefaultJobOptions());
attempt(fn() => $queue->refresh());
attempt(fn() => $queue->cancelJob(-1));
attempt(fn() => $queue->scheduleJob(new CLIJob('true')));
attempt(fn() => $queue->suspend(1));
attempt(fn() => $queue->getJobs());

$job = new Job();
var_dump($job->getStatus(), $job->getCreationTime(), $job->getScheduledTime(), $job->getCompletionTime());
var_dump($job->getId(), $job->getQueueName(), $job->getRetryCount(), $job->getOutput(), $job->getJobDefinition());
var_dump($job->getJobOptions()->getPriority());
attempt(fn() => $job->getSchedule());
attempt(fn() => $job->refresh());
$cloned = clone $job;
var_dump($cloned->getId());

// Nothing listens at the daemon endpoint: the constructor gives up after the time-out.
attempt(fn() => new JobQueue());
attempt(fn() => new JobQueue());
try {
    (new ReflectionClass(JobQueue::class))->newInstanceWithoutConstructor();
} catch (ReflectionException $error) {
    echo get_class($error), "\n";
}
try {
    $queue->scheduleJob(new stdClass());
} catch (TypeError $error) {
    echo get_class($error), "\n";
}
?>
--EXPECT--
int(0)
NULL
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\QueueDefinition::__construct(): Invalid $priority value
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\QueueDefinition::__construct(): Invalid $priority value
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\QueueDefinition::setPriority(): Invalid $priority value
int(2)
int(10)
int(20)
string(0) ""
int(-1)
int(3)
NULL
NULL
Quorix\JobQueue\Exception\NotInitialized: Quorix\JobQueue\Queue::refresh(): The Queue has no Job Queue connection
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\Queue::cancelJob(): Invalid $job value
Quorix\JobQueue\Exception\NotInitialized: Quorix\JobQueue\Queue::scheduleJob(): The Queue has no Job Queue connection
Quorix\JobQueue\Exception\NotInitialized: Quorix\JobQueue\Queue::suspend(): The Queue has no Job Queue connection
Quorix\JobQueue\Exception\NotInitialized: Quorix\JobQueue\Queue::getJobs(): The Queue has no Job Queue connection
NULL
NULL
NULL
NULL
int(-1)
string(0) ""
int(0)
NULL
NULL
NULL
Quorix\JobQueue\Exception\NotInitialized: Quorix\JobQueue\Job::getSchedule(): The Job is not properly initialized
Quorix\JobQueue\Exception\NotInitialized: Quorix\JobQueue\Job::refresh(): The Job has no Job Queue connection
int(-1)
Quorix\JobQueue\Exception\Timeout: Quorix\JobQueue\JobQueue::__construct(): Timed out waiting for a response from the job Queue Daemon
Quorix\JobQueue\Exception\Timeout: Quorix\JobQueue\JobQueue::__construct(): Timed out waiting for a response from the job Queue Daemon
ReflectionException
TypeError
