/*
 * Validates a job's numeric options against a rule table and moves them to and from attribute
 * lists. Each Option indexes kRules, which gives its inclusive range, its job-level and
 * queue-level attribute numbers and its two error texts. Setting checks the range first; reading
 * back trusts the daemon except for enumeration ranges. SSL validation is a separate boolean with
 * no range.
 */
#include "jq/jq_job_options.h"

#include <limits>

#include "jq/jq_exception.h"

namespace KorvaPHP::JQ {

namespace {

using Attr = korva::protobuf::JQ::AttrList;
using Option = JobOptions::Option;

// The largest number of seconds whose milliseconds fit a signed 32-bit integer.
constexpr std::int64_t kMaxSeconds = 2147483;
constexpr std::int64_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();

// One row per option, holding the range and error texts used by set() and the attribute numbers
// used by both conversions.
struct OptionRule {
    std::int64_t min;
    std::int64_t max;
    // Values read back above `max` mean "unset" for enumerations; other numbers keep their low 32 bits.
    bool enumeration;
    // The attribute number for Level::Job.
    int jobNumber;
    // The attribute number for Level::Queue.
    int queueNumber;
    const char* setterText;
    const char* constructorText;
};

// Indexed by JobOptions::Option.
constexpr OptionRule kRules[JobOptions::kOptionCount] = {
    {0, 3, true, Attr::JOB_PRIORITY, Attr::QUEUE_JOB_PRIORITY, "Invalid $priority value",
     "Invalid $priority value"},
    {1, kMaxSeconds, false, Attr::JOB_TIMEOUT, Attr::QUEUE_JOB_TIMEOUT,
     "$seconds must be a positive integer value greater than zero and less than 2147484",
     "$timeout must be a positive integer value greater than zero and less than 2147484"},
    // Retries are a 32-bit field: larger counts are refused with the same text.
    {0, kMaxInt32, false, Attr::JOB_ALLOWED_RETRIES, Attr::QUEUE_JOB_ALLOWED_RETRIES,
     "$retries must be a positive or zero integer value",
     "$allowedRetries must be a positive or zero integer value"},
    {0, kMaxSeconds, false, Attr::JOB_RETRY_WAIT_TIME, Attr::QUEUE_JOB_RETRY_WAIT_TIME,
     "$seconds must be a positive or zero integer value less than 2147484",
     "$retryWaitTime must be a positive or zero integer value less than 2147484"},
    {1, kMaxSeconds, false, Attr::JOB_MAX_RETRY_WAIT_TIME, Attr::QUEUE_JOB_MAX_RETRY_WAIT_TIME,
     "$seconds must be a positive integer value less than 2147484",
     "$maxRetryWaitTime must be a positive integer value greater than zero and less than 2147484"},
    {0, 4, true, Attr::JOB_RETRY_ALGORITHM, Attr::QUEUE_JOB_RETRY_ALGORITHM, "Invalid $algorithm value",
     "Invalid $retryAlgorithm value"},
    {0, 2, true, Attr::JOB_PERSIST_OUTPUT, Attr::QUEUE_JOB_PERSIST_OUTPUT, "Invalid $persist value",
     "Invalid $persistOutput value"},
};

int number_of(const OptionRule& rule, JobOptions::Level level) {
    return level == JobOptions::Level::Job ? rule.jobNumber : rule.queueNumber;
}

int validate_ssl_number(JobOptions::Level level) {
    return level == JobOptions::Level::Job ? int{Attr::JOB_VALIDATE_SSL} : int{Attr::QUEUE_JOB_VALIDATE_SSL};
}

}  // namespace

void JobOptions::set(Option option, std::int64_t value, Caller caller) {
    const OptionRule& rule = kRules[index(option)];
    // Both bounds are inclusive: a timeout of 0 or 2147484 throws, while 2147483 is kept.
    if (value < rule.min || value > rule.max) {
        throw Exception(Error::InvalidArgument,
                        caller == Caller::Setter ? rule.setterText : rule.constructorText);
    }
    // The check above keeps every stored value within the 32-bit range.
    values_[index(option)] = static_cast<std::int32_t>(value);
}

void JobOptions::to_protobuf(AttrList& attributes, Level level) const {
    for (std::size_t option = 0; option < kOptionCount; ++option) {
        // Unset options are not written, so the daemon sees only what was set.
        if (values_[option]) attr::put_int(attributes, number_of(kRules[option], level), *values_[option]);
    }
    if (validateSsl_) attr::put_bool(attributes, validate_ssl_number(level), *validateSsl_);
}

void JobOptions::from_protobuf(const AttrList& attributes, Level level) {
    for (std::size_t option = 0; option < kOptionCount; ++option) {
        const OptionRule& rule = kRules[option];
        const auto value = attr::get_int(attributes, number_of(rule, level));
        // An absent attribute keeps the current value.
        if (!value) continue;
        if (rule.enumeration && (*value < 0 || *value > rule.max)) {
            values_[option].reset();
        } else {
            // The value is cut to its low 32 bits and then read as signed, so 4294967297 becomes 1
            // and 4294967295 becomes -1.
            values_[option] = static_cast<std::int32_t>(static_cast<std::uint32_t>(*value));
        }
    }
    // SSL validation changes only when the attribute is present.
    if (auto validate = attr::get_bool(attributes, validate_ssl_number(level))) validateSsl_ = validate;
}

}  // namespace KorvaPHP::JQ
