#pragma once

#include "devd/devd_jobs_policy.h"
#include "devd/devd_jobs_runner.h"

namespace Devd::Jobs {

// The body an HTTP job sends: the raw body, or the body parameters encoded by the content
// type (JSON for JSON and the product's own form, name=value pairs for URL-encoded);
// empty for GET.
std::string httpBody(const JobSpec& job);

// Runs HTTP jobs with libcurl: a 2xx answer completes the job, anything else fails it;
// the output is the response body. The policy is checked on the URL and on every address
// the host resolves to, as the connection is opened.
class HttpRunner final : public Runner {
  public:
    HttpRunner(std::size_t outputLimit, HttpPolicy policy);
    ~HttpRunner() override;
    HttpRunner(const HttpRunner&) = delete;
    HttpRunner& operator=(const HttpRunner&) = delete;

    Outcome run(const JobSpec& job, const EffectiveOptions& options,
                const std::atomic<bool>& cancel) override;

  private:
    std::size_t outputLimit_;
    HttpPolicy policy_;
};

}  // namespace Devd::Jobs
