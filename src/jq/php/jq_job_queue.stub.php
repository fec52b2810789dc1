<?php

/**
 * @generate-class-entries
 */

namespace Quorix\JobQueue;

/** @not-serializable */
final class JobQueue
{
    public function __construct(?string $endpoint = null) {}

    public function getQueues(): array {}

    public function getDefaultQueue(): Queue {}

    public function getQueue(string $queueName): Queue {}

    public function hasQueue(string $queueName): bool {}

    public function addQueue(string $queueName, ?QueueDefinition $queueDefinition = null): Queue {}

    public function modifyQueue(Queue|string $queue, QueueDefinition $queueDefinition): Queue {}

    public function deleteQueue(Queue|string $queue): void {}
}

/** @not-serializable */
final class QueueDefinition
{
    /** @var int */
    public const PRIORITY_LOW = 0;
    /** @var int */
    public const PRIORITY_NORMAL = 1;
    /** @var int */
    public const PRIORITY_HIGH = 2;
    /** @var int */
    public const PRIORITY_URGENT = 3;

    public function __construct(?int $priority = null, ?JobOptions $defaultJobOptions = null) {}

    public function getPriority(): ?int {}

    public function getDefaultJobOptions(): ?JobOptions {}

    public function setPriority(int $priority): QueueDefinition {}

    public function setDefaultJobOptions(JobOptions $defaultJobOptions): QueueDefinition {}
}

/** @not-serializable */
final class Queue
{
    /** @var int */
    public const STATUS_RUNNING = 0;
    /** @var int */
    public const STATUS_SUSPENDED = 1;
    /** @var int */
    public const STATUS_DELETED = 2;

    public function getName(): string {}

    public function getId(): int {}

    public function getStatus(): int {}

    public function getDefinition(): QueueDefinition {}

    public function refresh(): void {}

    public function suspend(int $timeout = 0): void {}

    public function resume(int $timeout = 0): void {}

    public function getJobs(): array {}

    public function getJobsByName(string $name): array {}

    public function getJob(int $id): Job {}

    public function scheduleJob(JobDefinition $job, ?Schedule $schedule = null, ?JobOptions $jobOptions = null): Job {}

    public function cancelJob(Job|int $job): void {}
}

/** @not-serializable */
final class Job
{
    /** @var int */
    public const STATUS_CREATED = 0;
    /** @var int */
    public const STATUS_SCHEDULED = 1;
    /** @var int */
    public const STATUS_WAITING_ON_PARENT = 2;
    /** @var int */
    public const STATUS_RUNNING = 3;
    /** @var int */
    public const STATUS_SUSPENDED = 4;
    /** @var int */
    public const STATUS_TIMEOUT = 5;
    /** @var int */
    public const STATUS_FAILED_NO_WORKER = 6;
    /** @var int */
    public const STATUS_FAILED_WORKER_ERROR = 7;
    /** @var int */
    public const STATUS_REMOVED = 8;
    /** @var int */
    public const STATUS_COMPLETED = 9;
    /** @var int */
    public const STATUS_UNKNOWN = 10;

    public function getQueueName(): string {}

    public function getId(): int {}

    public function getRetryCount(): int {}

    public function getStatus(): ?int {}

    public function getJobDefinition(): ?JobDefinition {}

    public function getSchedule(): Schedule {}

    public function getJobOptions(): JobOptions {}

    public function getOutput(): ?string {}

    public function getCreationTime(): ?\DateTimeInterface {}

    public function getScheduledTime(): ?\DateTimeInterface {}

    public function getCompletionTime(): ?\DateTimeInterface {}

    public function refresh(): void {}
}
