#pragma once

#include <string>
#include <string_view>

#include "jq/jq_job_definition.h"

namespace KorvaPHP::JQ {

// A job that runs a command line; its variables are the environment.
class CliJob final : public JobDefinition {
  public:
    CliJob() : JobDefinition(Type::Cli) {}
    // Throws InvalidArgument with the parser's text when the command line is not valid.
    explicit CliJob(std::string_view command);
    explicit CliJob(const AttrList& attributes) : JobDefinition(Type::Cli) { read(attributes); }

    std::unique_ptr<JobDefinition> get_clone() const override { return std::make_unique<CliJob>(*this); }
    void to_protobuf(AttrList& attributes) const override;

    const std::string& command() const;
};

}  // namespace KorvaPHP::JQ
