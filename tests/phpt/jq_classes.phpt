--TEST--
Job Queue classes: kinds, parents, constants and method signatures
--FILE--
<?php
$classes = ['Quorix\JobQueue\Exception\Other', 'Quorix\JobQueue\Exception\InvalidArgument',
            'Quorix\JobQueue\Exception\InvalidMethod', 'Quorix\JobQueue\Exception\NotInitialized',
            'Quorix\JobQueue\Exception\NetworkError', 'Quorix\JobQueue\Exception\Timeout',
            'Quorix\JobQueue\Exception\ServerError', 'Quorix\JobQueue\JobQueue', 'Quorix\JobQueue\Schedule',
            'Quorix\JobQueue\ScheduledTime', 'Quorix\JobQueue\RecurringSchedule', 'Quorix\JobQueue\JobOptions',
            'Quorix\JobQueue\QueueDefinition', 'Quorix\JobQueue\Queue', 'Quorix\JobQueue\Job',
            'Quorix\JobQueue\JobDefinition', 'Quorix\JobQueue\HTTPJob', 'Quorix\JobQueue\CLIJob'];
foreach ($classes as $name) {
    $class = new ReflectionClass($name);
    $kind = $class->isInterface() ? 'interface' : ($class->isFinal() ? 'final class' : 'class');
    $parent = $class->getParentClass();
    echo $kind, ' ', $name, $parent ? ' extends ' . $parent->getName() : '',
         $class->getInterfaceNames() && !$parent ? ' implements ' . implode(', ', $class->getInterfaceNames()) : '',
         "\n";
    foreach ($class->getReflectionConstants() as $constant) {
        echo '    const ', $constant->getName(), ' = ', var_export($constant->getValue(), true), "\n";
    }
    foreach ($class->getMethods() as $method) {
        if ($method->getDeclaringClass()->getName() !== $name) continue;
        $parameters = [];
        foreach ($method->getParameters() as $parameter) {
            $text = $parameter->getType() . ' $' . $parameter->getName();
            if ($parameter->isDefaultValueAvailable()) {
                $text .= ' = ' . ($parameter->isDefaultValueConstant() ? $parameter->getDefaultValueConstantName()
                                                                       : var_export($parameter->getDefaultValue(), true));
            }
            $parameters[] = $text;
        }
        printf("    %s(%s)%s\n", $method->getName(), implode(', ', $parameters),
               $method->hasReturnType() ? ': ' . $method->getReturnType() : '');
    }
}
?>
--EXPECT--
class Quorix\JobQueue\Exception\Other extends RuntimeException
class Quorix\JobQueue\Exception\InvalidArgument extends InvalidArgumentException
class Quorix\JobQueue\Exception\InvalidMethod extends RuntimeException
class Quorix\JobQueue\Exception\NotInitialized extends RuntimeException
class Quorix\JobQueue\Exception\NetworkError extends RuntimeException
class Quorix\JobQueue\Exception\Timeout extends RuntimeException
class Quorix\JobQueue\Exception\ServerError extends RuntimeException
final class Quorix\JobQueue\JobQueue
    __construct(?string $endpoint = NULL)
    getQueues(): array
    getDefaultQueue(): Quorix\JobQueue\Queue
    getQueue(string $queueName): Quorix\JobQueue\Queue
    hasQueue(string $queueName): bool
    addQueue(string $queueName, ?Quorix\JobQueue\QueueDefinition $queueDefinition = NULL): Quorix\JobQueue\Queue
    modifyQueue(Quorix\JobQueue\Queue|string $queue, Quorix\JobQueue\QueueDefinition $queueDefinition): Quorix\JobQueue\Queue
    deleteQueue(Quorix\JobQueue\Queue|string $queue): void
interface Quorix\JobQueue\Schedule
    getSchedule(): mixed
final class Quorix\JobQueue\ScheduledTime implements Quorix\JobQueue\Schedule
    __construct(DateTimeInterface $dateTime)
    getSchedule(): ?DateTimeImmutable
final class Quorix\JobQueue\RecurringSchedule implements Quorix\JobQueue\Schedule
    __construct(string $crontab)
    getSchedule(): ?string
final class Quorix\JobQueue\JobOptions
    const PRIORITY_LOW = 0
    const PRIORITY_NORMAL = 1
    const PRIORITY_HIGH = 2
    const PRIORITY_URGENT = 3
    const RETRY_DELAY_FIXED = 0
    const RETRY_DELAY_LINEAR_BACKOFF = 1
    const RETRY_DELAY_EXPONENTIAL_BACKOFF = 2
    const RETRY_DELAY_EXPONENTIAL_JITTER = 3
    const RETRY_DELAY_DECORRELATED_JITTER = 4
    const PERSIST_OUTPUT_NO = 0
    const PERSIST_OUTPUT_YES = 1
    const PERSIST_OUTPUT_ERROR = 2
    __construct(?int $priority = NULL, ?int $timeout = NULL, ?int $allowedRetries = NULL, ?int $retryWaitTime = NULL, ?int $persistOutput = NULL, ?bool $validateSsl = NULL, ?int $retryAlgorithm = NULL, ?int $maxRetryWaitTime = NULL)
    getPriority(): ?int
    getTimeout(): ?int
    getAllowedRetries(): ?int
    getRetryWaitTime(): ?int
    getMaxRetryWaitTime(): ?int
    getRetryAlgorithm(): ?int
    getPersistOutput(): ?int
    willValidateSsl(): ?bool
    setPriority(int $priority): Quorix\JobQueue\JobOptions
    setTimeout(int $seconds): Quorix\JobQueue\JobOptions
    setAllowedRetries(int $retries): Quorix\JobQueue\JobOptions
    setRetryWaitTime(int $seconds): Quorix\JobQueue\JobOptions
    setMaxRetryWaitTime(int $seconds): Quorix\JobQueue\JobOptions
    setRetryAlgorithm(int $algorithm): Quorix\JobQueue\JobOptions
    setPersistOutput(int $persist): Quorix\JobQueue\JobOptions
    validateSsl(bool $validate): Quorix\JobQueue\JobOptions
final class Quorix\JobQueue\QueueDefinition
    const PRIORITY_LOW = 0
    const PRIORITY_NORMAL = 1
    const PRIORITY_HIGH = 2
    const PRIORITY_URGENT = 3
    __construct(?int $priority = NULL, ?Quorix\JobQueue\JobOptions $defaultJobOptions = NULL)
    getPriority(): ?int
    getDefaultJobOptions(): ?Quorix\JobQueue\JobOptions
    setPriority(int $priority): Quorix\JobQueue\QueueDefinition
    setDefaultJobOptions(Quorix\JobQueue\JobOptions $defaultJobOptions): Quorix\JobQueue\QueueDefinition
final class Quorix\JobQueue\Queue
    const STATUS_RUNNING = 0
    const STATUS_SUSPENDED = 1
    const STATUS_DELETED = 2
    getName(): string
    getId(): int
    getStatus(): int
    getDefinition(): Quorix\JobQueue\QueueDefinition
    refresh(): void
    suspend(int $timeout = 0): void
    resume(int $timeout = 0): void
    getJobs(): array
    getJobsByName(string $name): array
    getJob(int $id): Quorix\JobQueue\Job
    scheduleJob(Quorix\JobQueue\JobDefinition $job, ?Quorix\JobQueue\Schedule $schedule = NULL, ?Quorix\JobQueue\JobOptions $jobOptions = NULL): Quorix\JobQueue\Job
    cancelJob(Quorix\JobQueue\Job|int $job): void
final class Quorix\JobQueue\Job
    const STATUS_CREATED = 0
    const STATUS_SCHEDULED = 1
    const STATUS_WAITING_ON_PARENT = 2
    const STATUS_RUNNING = 3
    const STATUS_SUSPENDED = 4
    const STATUS_TIMEOUT = 5
    const STATUS_FAILED_NO_WORKER = 6
    const STATUS_FAILED_WORKER_ERROR = 7
    const STATUS_REMOVED = 8
    const STATUS_COMPLETED = 9
    const STATUS_UNKNOWN = 10
    getQueueName(): string
    getId(): int
    getRetryCount(): int
    getStatus(): ?int
    getJobDefinition(): ?Quorix\JobQueue\JobDefinition
    getSchedule(): Quorix\JobQueue\Schedule
    getJobOptions(): Quorix\JobQueue\JobOptions
    getOutput(): ?string
    getCreationTime(): ?DateTimeInterface
    getScheduledTime(): ?DateTimeInterface
    getCompletionTime(): ?DateTimeInterface
    refresh(): void
interface Quorix\JobQueue\JobDefinition
    getName(): ?string
    setName(?string $name = NULL): Quorix\JobQueue\JobDefinition
final class Quorix\JobQueue\HTTPJob implements Quorix\JobQueue\JobDefinition
    const HTTP_METHOD_GET = 'GET'
    const HTTP_METHOD_POST = 'POST'
    const HTTP_METHOD_PUT = 'PUT'
    const CONTENT_TYPE_JSON = 0
    const CONTENT_TYPE_URL_ENCODED = 1
    const CONTENT_TYPE_KORVA_SERVER = 2
    __construct(string $url, string $method = Quorix\JobQueue\HTTPJob::HTTP_METHOD_POST, int $contentType = Quorix\JobQueue\HTTPJob::CONTENT_TYPE_JSON)
    getName(): ?string
    setName(?string $name = NULL): Quorix\JobQueue\JobDefinition
    setUrl(string $url): Quorix\JobQueue\HTTPJob
    setMethod(string $method): Quorix\JobQueue\HTTPJob
    setContentType(int $contentType): Quorix\JobQueue\HTTPJob
    addHeader(string $headerName, string $value): Quorix\JobQueue\HTTPJob
    addQueryStringArgument(string $key, string $value): Quorix\JobQueue\HTTPJob
    addBodyParam(string $key, mixed $value): Quorix\JobQueue\HTTPJob
    setRawBody(string $content): Quorix\JobQueue\HTTPJob
    getUrl(): string
    getMethod(): string
    getContentType(): int
    getHeaders(): array
    getQueryStringArguments(): array
    getBody(): ?string
final class Quorix\JobQueue\CLIJob implements Quorix\JobQueue\JobDefinition
    __construct(string $command)
    getName(): ?string
    setName(?string $name = NULL): Quorix\JobQueue\JobDefinition
    setEnv(string $name, string $value): Quorix\JobQueue\CLIJob
    getCommand(): string
    getEnv(): array
