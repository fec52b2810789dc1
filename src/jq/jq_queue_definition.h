#pragma once

#include <cstdint>
#include <optional>

#include "jq/jq_attr_list.h"
#include "jq/jq_job_options.h"

namespace KorvaPHP::JQ {

// A queue's settings: its priority and the default options of its jobs.
class QueueDefinition {
  public:
    static constexpr std::int64_t kMaxPriority = 3;

    // Throws InvalidArgument "Invalid $priority value" outside 0..3.
    void set_priority(std::int64_t priority);
    std::optional<std::uint8_t> priority() const { return priority_; }
    void set_default_options(const JobOptions& options) { defaultOptions_ = options; }
    const std::optional<JobOptions>& default_options() const { return defaultOptions_; }

    // Adds the priority and the default options (queue-level numbers), when set.
    void to_protobuf(AttrList& attributes) const;
    // A definition as the daemon returned it: it always has default options.
    static QueueDefinition from_protobuf(const AttrList& attributes);

  private:
    std::optional<std::uint8_t> priority_;
    std::optional<JobOptions> defaultOptions_;
};

}  // namespace KorvaPHP::JQ
