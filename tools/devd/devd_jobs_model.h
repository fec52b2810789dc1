#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/ktime.h"

// What the job service knows about jobs and queues, in the numbers of the Job Queue protocol.
namespace Devd::Jobs {

enum class JobType : std::uint8_t { Http = 0, Command = 1 };

// The numbers are the protocol's job statuses.
enum class JobStatus : std::uint8_t {
    Created = 0,
    Scheduled = 1,
    WaitingOnParent = 2,
    Running = 3,
    Suspended = 4,
    Timeout = 5,
    FailedNoWorker = 6,
    FailedWorkerError = 7,
    Removed = 8,
    Completed = 9,
    Unknown = 10,
};

enum class QueueStatus : std::uint8_t { Running = 0, Suspended = 1, Deleted = 2 };

enum class HttpMethod : std::uint8_t { Get = 0, Post = 1, Put = 2 };
enum class ContentType : std::uint8_t { Json = 0, UrlEncoded = 1, KorvaServer = 2 };
enum class PersistOutput : std::uint8_t { No = 0, Yes = 1, OnError = 2 };
enum class RetryAlgorithm : std::uint8_t {
    Fixed = 0,
    LinearBackoff = 1,
    ExponentialBackoff = 2,
    ExponentialJitter = 3,
    DecorrelatedJitter = 4,
};

inline constexpr int kPriorityNormal = 1;

// NACK codes: the client's error kinds.
enum class NackCode : std::int32_t { InvalidArgument = 1, InvalidMethod = 2, ServerError = 4 };

// Why a request is refused.
struct Refusal {
    NackCode code;
    std::string text;
};

// Job options as a job or a queue gives them; unset ones fall back.
struct JobOptions {
    std::optional<int> priority;
    std::optional<int> timeoutSeconds;
    std::optional<int> allowedRetries;
    std::optional<int> retryWaitSeconds;
    std::optional<int> maxRetryWaitSeconds;
    std::optional<RetryAlgorithm> retryAlgorithm;
    std::optional<PersistOutput> persistOutput;
    std::optional<bool> validateSsl;

    // These options, with the unset ones taken from `defaults`.
    JobOptions over(const JobOptions& defaults) const;
};

// The options a job runs with: nothing left unset.
struct EffectiveOptions {
    int priority = kPriorityNormal;
    int timeoutSeconds = 120;
    int allowedRetries = 0;
    int retryWaitSeconds = 1;
    std::optional<int> maxRetryWaitSeconds;
    RetryAlgorithm retryAlgorithm = RetryAlgorithm::Fixed;
    PersistOutput persistOutput = PersistOutput::Yes;
    bool validateSsl = true;

    static EffectiveOptions from(const JobOptions& options);
};

using NamedValues = std::vector<std::pair<std::string, std::string>>;

// A job as JQ_QUEUE_JOB asks for it.
struct JobSpec {
    JobType type = JobType::Http;
    std::int64_t queueId = 0;
    std::string name;
    std::string target;                  // URL or command line
    std::vector<std::string> arguments;  // the command line split, command-line jobs
    HttpMethod method = HttpMethod::Post;
    std::optional<ContentType> contentType;
    std::optional<std::string> rawBody;
    std::string bodyParamsJson;  // JSON object or array; empty when none
    NamedValues variables;       // HTTP headers or environment variables
    NamedValues queryArgs;
    std::optional<KTime> scheduledTime;
    std::optional<std::string> cron;
    JobOptions options;
};

// A queue as JQ_CREATE_QUEUE and JQ_MODIFY_QUEUE give it.
struct QueueSpec {
    std::string name;
    std::optional<int> priority;
    JobOptions defaults;
};

}  // namespace Devd::Jobs
