/*
 * Turns the attribute maps of job and queue requests into JobSpec and QueueSpec values, refusing
 * the whole request at the first attribute that is of the wrong kind, out of range or unknown.
 * Attributes are read in ascending number order, one Reader each, which checks both the ZVal's
 * declared type and the value case actually set and keeps only the first refusal. Job and queue
 * decoding share readOption for the eight job options, told apart by two numbering tables. After
 * the loop, decodeJob checks the job as a whole, and JobOptions::over and EffectiveOptions::from
 * merge options with queue defaults and fixed values.
 */
#include "devd/devd_jobs_attributes.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "korvaphp.pb.h"
#include "support/cron_schedule.h"
#include "support/kutils.h"

namespace Devd::Jobs {

namespace {

using korva::protobuf::JQ::AttrList;
using ZVal = korva::protobuf::KorvaPHP::ZVal;

// The largest number of seconds whose milliseconds fit a signed 32-bit integer.
constexpr std::int64_t kMaxSeconds = 2147483;

// Where the job options sit in each numbering.
struct OptionNumbers {
    // The field order must match the positional initialisers of kJobNumbers and kQueueNumbers
    // below; reordering a field pairs an option with the wrong attribute number without any
    // compile error.
    int priority, timeout, allowedRetries, retryWait, validateSsl, persistOutput, retryAlgorithm,
        maxRetryWait;
};
// Job-level numbers, used by decodeJob for options set on one job.
constexpr OptionNumbers kJobNumbers{AttrList::JOB_PRIORITY,        AttrList::JOB_TIMEOUT,
                                    AttrList::JOB_ALLOWED_RETRIES, AttrList::JOB_RETRY_WAIT_TIME,
                                    AttrList::JOB_VALIDATE_SSL,    AttrList::JOB_PERSIST_OUTPUT,
                                    AttrList::JOB_RETRY_ALGORITHM, AttrList::JOB_MAX_RETRY_WAIT_TIME};
// Queue-level numbers for the same eight options; decodeQueue stores what they carry as the
// queue's defaults.
constexpr OptionNumbers kQueueNumbers{
    AttrList::QUEUE_JOB_PRIORITY,        AttrList::QUEUE_JOB_TIMEOUT,
    AttrList::QUEUE_JOB_ALLOWED_RETRIES, AttrList::QUEUE_JOB_RETRY_WAIT_TIME,
    AttrList::QUEUE_JOB_VALIDATE_SSL,    AttrList::QUEUE_JOB_PERSIST_OUTPUT,
    AttrList::QUEUE_JOB_RETRY_ALGORITHM, AttrList::QUEUE_JOB_MAX_RETRY_WAIT_TIME};

// Every decoding refusal carries InvalidArgument; only the text differs.
Refusal invalid(std::string text) {
    return {NackCode::InvalidArgument, std::move(text)};
}

// Typed access to one attribute; each read records the first refusal.
class Reader {
  public:
    // Keeps a reference to the ZVal, so a Reader must not outlive the attribute map; both decoders
    // make one per attribute inside their loop.
    Reader(int number, const ZVal& value) : number_(number), value_(value) {}

    // Bounds are inclusive: with low 0 and high 3, the value 3 passes and 4 is refused as "out of
    // range (0 to 3)".
    std::optional<std::int64_t> integer(std::int64_t low, std::int64_t high) {
        if (!is(ZVal::TYPE_LONG, ZVal::kLongValue, "an integer")) return std::nullopt;
        if (value_.long_value() < low || value_.long_value() > high) {
            refuse(fmt::format("Attribute {} is out of range ({} to {})", number_, low, high));
            return std::nullopt;
        }
        return value_.long_value();
    }
    std::optional<std::string> text() {
        if (!is(ZVal::TYPE_STRING, ZVal::kStringValue, "a string")) return std::nullopt;
        return value_.string_value();
    }
    std::optional<bool> flag() {
        if (!is(ZVal::TYPE_BOOL, ZVal::kBoolValue, "a bool")) return std::nullopt;
        return value_.bool_value();
    }
    // Only nanos is checked, against [0, kNanosPerSecond); seconds passes to KTime as sent,
    // negative values included.
    std::optional<KTime> time() {
        if (!is(ZVal::TYPE_TIMESTAMP, ZVal::kTimestampValue, "a timestamp")) return std::nullopt;
        const auto& stamp = value_.timestamp_value();
        if (stamp.nanos() < 0 || stamp.nanos() >= KTime::kNanosPerSecond) {
            refuse(fmt::format("Attribute {} is not a valid time", number_));
            return std::nullopt;
        }
        return KTime(stamp.seconds(), stamp.nanos());
    }
    // A JSON object or array as name/value pairs (array elements are named by their index).
    std::optional<NamedValues> namedValues() {
        // Strings are kept raw and anything else is serialised: the object {"a":"x","b":2} gives
        // ("a","x"), ("b","2"), and the array ["x",true] gives ("0","x"), ("1","true").
        const auto parsed = json();
        if (!parsed) return std::nullopt;
        NamedValues values;
        for (const auto& [key, value] : parsed->items())
            values.emplace_back(key, value.is_string() ? value.get<std::string>() : value.dump());
        return values;
    }
    // Objects keep the client's order of their members.
    std::optional<nlohmann::ordered_json> json() {
        if (!is(ZVal::TYPE_JSON, ZVal::kJsonValue, "JSON text")) return std::nullopt;
        // With exceptions off, malformed text comes back as a discarded value instead of throwing;
        // well-formed scalars such as 5 or "s" are refused as well.
        auto parsed = nlohmann::ordered_json::parse(value_.json_value(), nullptr, false);
        if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) {
            refuse(fmt::format("Attribute {} must be a JSON object or array", number_));
            return std::nullopt;
        }
        return parsed;
    }

    const std::optional<Refusal>& refusal() const { return refusal_; }
    // Later refusals on the same Reader are ignored, so the reported reason is always the earliest
    // failing check.
    void refuse(std::string text) {
        if (!refusal_) refusal_ = invalid(std::move(text));
    }

  private:
    // Type and value case must agree: a ZVal tagged TYPE_LONG that carries a string value is
    // refused as not an integer.
    bool is(ZVal::Type type, ZVal::ValueCase alternative, std::string_view kind) {
        if (value_.type() == type && value_.value_case() == alternative) return true;
        refuse(fmt::format("Attribute {} must be {}", number_, kind));
        return false;
    }

    int number_;
    const ZVal& value_;
    std::optional<Refusal> refusal_;
};

// No range check here; every caller bounds the integer first so that it matches the enum's values,
// for example 0 to 4 for RetryAlgorithm.
template <typename Enum>
std::optional<Enum> asEnum(std::optional<std::int64_t> value) {
    if (!value) return std::nullopt;
    return static_cast<Enum>(*value);
}

// The narrowing is lossless only because every caller bounds the value to the int32 range first.
std::optional<int> asInt(std::optional<std::int64_t> value) {
    if (!value) return std::nullopt;
    return static_cast<int>(*value);
}

// Reads attribute `number` into `options` when it is one of the options; false when it is not.
bool readOption(int number, Reader& reader, const OptionNumbers& numbers, JobOptions& options) {
    // Returns true for a recognised option even when its value was refused; the caller finds the
    // refusal on the Reader. A refused read stores nullopt in that option.
    if (number == numbers.priority)
        options.priority = asInt(reader.integer(0, 3));
    else if (number == numbers.timeout)
        options.timeoutSeconds = asInt(reader.integer(1, kMaxSeconds));
    else if (number == numbers.allowedRetries)
        options.allowedRetries = asInt(reader.integer(0, INT32_MAX));
    else if (number == numbers.retryWait)
        options.retryWaitSeconds = asInt(reader.integer(0, kMaxSeconds));
    else if (number == numbers.maxRetryWait)
        options.maxRetryWaitSeconds = asInt(reader.integer(1, kMaxSeconds));
    else if (number == numbers.retryAlgorithm)
        options.retryAlgorithm = asEnum<RetryAlgorithm>(reader.integer(0, 4));
    else if (number == numbers.persistOutput)
        options.persistOutput = asEnum<PersistOutput>(reader.integer(0, 2));
    else if (number == numbers.validateSsl)
        options.validateSsl = reader.flag();
    else
        return false;
    return true;
}

// These five apply only to HTTP jobs; since the job type may come later in number order, decodeJob
// collects them and checks against the type after the loop.
bool isHttpOnly(int number) {
    switch (number) {
        case AttrList::JOB_BODY_PARAMS:
        case AttrList::JOB_QUERY_ARGS:
        case AttrList::JOB_HTTP_METHOD:
        case AttrList::JOB_CONTENT_TYPE:
        case AttrList::JOB_RAW_BODY:
            return true;
        default:
            return false;
    }
}

// Protobuf maps iterate in no fixed order; reading in number order makes refusals repeatable.
std::map<int, const ZVal*> inOrder(const AttrList& attributes) {
    // Protobuf map keys are unique, so emplace never drops an attribute here.
    std::map<int, const ZVal*> ordered;
    for (const auto& [number, value] : attributes.attributes())
        ordered.emplace(number, &value);
    return ordered;
}

// Takes the job by non-const reference because a command job gets its arguments filled from the
// parsed command line; HTTP jobs leave them untouched.
std::optional<Refusal> checkTarget(JobSpec& job) {
    if (job.target.empty()) return invalid("The job has no URL or command line");
    if (job.type == JobType::Http) {
        // As the client checks it: http or https, and no line break anywhere.
        const bool schemeOk = job.target.starts_with("http://") || job.target.starts_with("https://");
        if (!schemeOk || job.target.find('\n') != std::string::npos) return invalid("Not a valid url");
        return std::nullopt;
    }
    // The error text of KUtils::CmdLine becomes the refusal as it stands.
    const KUtils::CmdLine line(job.target);
    if (!line.valid()) return invalid(line.error());
    job.arguments = line.arguments();
    return std::nullopt;
}

}  // namespace

// Absent optional attributes keep the JobSpec defaults; type and queue id are required but checked
// only after the loop, so a bad attribute is reported before a missing one.
Decoded<JobSpec> decodeJob(const AttrList& attributes) {
    JobSpec job;
    std::optional<std::int64_t> type;
    std::optional<std::int64_t> queueId;
    std::vector<int> httpOnly;
    for (const auto& [number, value] : inOrder(attributes)) {
        Reader reader(number, *value);
        switch (number) {
            // Held as a raw integer until the loop ends, because the HTTP-only and target checks
            // depend on the final type.
            case AttrList::JOB_TYPE:
                type = reader.integer(0, 1);
                break;
            case AttrList::JOB_QUEUE_ID:
                queueId = reader.integer(0, INT64_MAX);
                break;
            case AttrList::JOB_NAME:
                job.name = reader.text().value_or("");
                break;
            case AttrList::JOB_TARGET:
                job.target = reader.text().value_or("");
                break;
            case AttrList::JOB_SCHEDULED_TIME:
                job.scheduledTime = reader.time();
                break;
            case AttrList::JOB_CRON:
                job.cron = reader.text();
                if (job.cron) {
                    // Parsed only to validate: the job keeps the text, so a bad expression refuses
                    // the job now rather than when it is scheduled.
                    const CronSchedule schedule(*job.cron, true);
                    if (!schedule.valid()) reader.refuse(schedule.error());
                }
                break;
            // json() only validates here; the refusal check below returns if it fails.
            case AttrList::JOB_BODY_PARAMS:
                // Sent as the client wrote it.
                if (reader.json()) job.bodyParamsJson = value->json_value();
                break;
            case AttrList::JOB_VARIABLES:
                job.variables = reader.namedValues().value_or(NamedValues{});
                break;
            case AttrList::JOB_QUERY_ARGS:
                job.queryArgs = reader.namedValues().value_or(NamedValues{});
                break;
            case AttrList::JOB_HTTP_METHOD:
                // A refused value gives Post through value_or, but the refusal check below returns
                // before that value is ever used.
                job.method = asEnum<HttpMethod>(reader.integer(0, 2)).value_or(HttpMethod::Post);
                break;
            case AttrList::JOB_CONTENT_TYPE:
                job.contentType = asEnum<ContentType>(reader.integer(0, 2));
                break;
            case AttrList::JOB_RAW_BODY:
                job.rawBody = reader.text();
                break;
            default:
                // Only numbers not matched above reach readOption, with the job numbering; a
                // queue-level option number sent in a job is unknown and refused.
                if (!readOption(number, reader, kJobNumbers, job.options))
                    reader.refuse(fmt::format("Unknown job attribute {}", number));
        }
        // The first refusal ends decoding; httpOnly only records attributes that decoded without
        // one.
        if (reader.refusal()) return *reader.refusal();
        if (isHttpOnly(number)) httpOnly.push_back(number);
    }
    if (!type) return invalid("The job has no type");
    if (!queueId) return invalid("The job has no queue id");
    job.type = static_cast<JobType>(*type);
    job.queueId = *queueId;
    // Attributes are visited in ascending order, so the number reported is the smallest HTTP-only
    // one present.
    if (job.type == JobType::Command && !httpOnly.empty())
        return invalid(fmt::format("Attribute {} does not apply to a command-line job", httpOnly.front()));
    if (job.rawBody && !job.bodyParamsJson.empty())
        return invalid("A job takes a raw body or body parameters, not both");
    if (job.scheduledTime && job.cron)
        return invalid("A job takes a scheduled time or a cron expression, not both");
    // Runs last so it sees the final type; for command jobs it also fills job.arguments.
    if (auto refusal = checkTarget(job)) return *refusal;
    return job;
}

// No attribute is required here, so a stored definition with its name removed still decodes.
Decoded<QueueSpec> decodeQueue(const AttrList& attributes) {
    QueueSpec queue;
    for (const auto& [number, value] : inOrder(attributes)) {
        Reader reader(number, *value);
        if (number == AttrList::QUEUE_NAME)
            queue.name = reader.text().value_or("");
        else if (number == AttrList::QUEUE_PRIORITY)
            queue.priority = asInt(reader.integer(0, 3));
        else if (!readOption(number, reader, kQueueNumbers, queue.defaults))
            reader.refuse(fmt::format("Unknown queue attribute {}", number));
        if (reader.refusal()) return *reader.refusal();
    }
    return queue;
}

// Copies the whole list and erases only QUEUE_NAME; erasing an absent key does nothing.
AttrList queueDefinition(const AttrList& attributes) {
    AttrList definition = attributes;
    definition.mutable_attributes()->erase(AttrList::QUEUE_NAME);
    return definition;
}

// Each field keeps the job's value when set and otherwise takes the queue default: nullopt over a
// default priority of 2 gives 2, while a set priority of 0, or validateSsl false, stays as set
// because the test is on presence, not value.
JobOptions JobOptions::over(const JobOptions& defaults) const {
    return {priority ? priority : defaults.priority,
            timeoutSeconds ? timeoutSeconds : defaults.timeoutSeconds,
            allowedRetries ? allowedRetries : defaults.allowedRetries,
            retryWaitSeconds ? retryWaitSeconds : defaults.retryWaitSeconds,
            maxRetryWaitSeconds ? maxRetryWaitSeconds : defaults.maxRetryWaitSeconds,
            retryAlgorithm ? retryAlgorithm : defaults.retryAlgorithm,
            persistOutput ? persistOutput : defaults.persistOutput,
            validateSsl ? validateSsl : defaults.validateSsl};
}

// Starts from EffectiveOptions' own initial values and replaces each one the options set;
// maxRetryWaitSeconds is copied as it is, with no fallback.
EffectiveOptions EffectiveOptions::from(const JobOptions& options) {
    EffectiveOptions effective;
    effective.priority = options.priority.value_or(effective.priority);
    effective.timeoutSeconds = options.timeoutSeconds.value_or(effective.timeoutSeconds);
    effective.allowedRetries = options.allowedRetries.value_or(effective.allowedRetries);
    effective.retryWaitSeconds = options.retryWaitSeconds.value_or(effective.retryWaitSeconds);
    effective.maxRetryWaitSeconds = options.maxRetryWaitSeconds;
    effective.retryAlgorithm = options.retryAlgorithm.value_or(effective.retryAlgorithm);
    effective.persistOutput = options.persistOutput.value_or(effective.persistOutput);
    effective.validateSsl = options.validateSsl.value_or(effective.validateSsl);
    return effective;
}

}  // namespace Devd::Jobs
