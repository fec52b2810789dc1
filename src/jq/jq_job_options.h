#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "jq/jq_attr_list.h"

namespace KorvaPHP::JQ {

// How the daemon runs a job; every option may be unset. A queue carries a set
// as its defaults (queue-level attribute numbers), a job its own (job-level numbers).
class JobOptions {
  public:
    // The integer options, in the order the constructor checks them.
    enum class Option : std::uint8_t {
        Priority,
        Timeout,
        AllowedRetries,
        RetryWaitTime,
        MaxRetryWaitTime,
        RetryAlgorithm,
        PersistOutput,
    };
    static constexpr std::size_t kOptionCount = 7;
    // Setters and the constructor name their argument differently in their texts.
    enum class Caller : std::uint8_t { Setter, Constructor };
    enum class Level : std::uint8_t { Job, Queue };

    // Checks the range and stores; throws InvalidArgument and keeps the old value otherwise.
    void set(Option option, std::int64_t value, Caller caller = Caller::Setter);
    std::optional<std::int32_t> get(Option option) const { return values_[index(option)]; }
    void set_validate_ssl(bool validate) { validateSsl_ = validate; }
    std::optional<bool> validate_ssl() const { return validateSsl_; }

    // Adds the set options with the numbering of `level`.
    void to_protobuf(AttrList& attributes, Level level = Level::Job) const;
    // Takes every option present in `attributes` with the numbering of `level`.
    void from_protobuf(const AttrList& attributes, Level level = Level::Job);

    bool operator==(const JobOptions&) const = default;

  private:
    static std::size_t index(Option option) { return static_cast<std::size_t>(option); }

    std::array<std::optional<std::int32_t>, kOptionCount> values_;
    std::optional<bool> validateSsl_;
};

}  // namespace KorvaPHP::JQ
