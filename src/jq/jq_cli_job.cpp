/*
 * Holds command-line job definitions. The string constructor checks the text with the command-line
 * parser before storing it as the target. Serialization writes the common attributes, then the
 * environment variables as a JSON object.
 */
#include "jq/jq_cli_job.h"

#include "jq/jq_exception.h"
#include "support/kutils.h"

namespace KorvaPHP::JQ {

namespace {
const std::string kNoCommand;
}

CliJob::CliJob(std::string_view command) : JobDefinition(Type::Cli) {
    const KUtils::CmdLine parsed(command);
    if (!parsed.valid()) throw Exception(Error::InvalidArgument, parsed.error());
    target_ = std::string(command);
}

void CliJob::to_protobuf(AttrList& attributes) const {
    write_common(attributes);
    if (!variables_.empty()) {
        attr::put_json(attributes, korva::protobuf::JQ::AttrList::JOB_VARIABLES,
                       attr::json_object(variables_));
    }
}

const std::string& CliJob::command() const {
    // A target that was never set, as in a default-constructed or attribute-read job without one,
    // reads as an empty command.
    return target_ ? *target_ : kNoCommand;
}

}  // namespace KorvaPHP::JQ
