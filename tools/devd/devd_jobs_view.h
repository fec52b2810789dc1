#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "devd/devd_jobs_store.h"

// How queues and jobs are shown: the status a client sees, and the JSON of the console's
// Jobs page.
namespace Devd::Jobs {

// A waiting job of a suspended queue is reported suspended.
JobStatus reportedStatus(const JobRow& row);
// "HTTP" or "CLI".
const char* typeName(JobType type);

nlohmann::json queueView(const QueueRow& queue);
// The job with at most `outputChars` of its output; a recurring job with its next runs.
nlohmann::json jobView(const JobRow& job, std::size_t outputChars);

}  // namespace Devd::Jobs
