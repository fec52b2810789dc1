// The Job Queue as a feature of the module: started with it wherever the SAPI profile
// lets it run (the command line included), it registers the PHP classes; it has no
// per-request work.

#include "core/korvaphp_features.h"
#include "core/korvaphp_settings.h"
#include "jq/jq_http_job.h"
#include "jq/php/jq_php_classes.h"
#include "support/klogger.h"

namespace KorvaPHP::JQ {

namespace {

class Feature final : public KorvaPHP::Feature {
  public:
    bool enabled() const override { return KORVAPHP_G(jobqueue_enable); }
    bool minit(int, int) override {
        // Exceptions first: every other class throws them.
        const bool registered = Php::register_exception_classes() && Php::register_job_queue_class() &&
                                Php::register_schedule_classes() && Php::register_job_options_class() &&
                                Php::register_queue_classes() && Php::register_job_definition_classes();
        if (!registered) KLOG(0, "Failed to register the Job Queue classes");
        return registered;
    }
    void mshutdown(int, int) override { HttpJob::release_url_pattern(); }
    std::unique_ptr<FeatureRequest> create_request(Request&) override { return nullptr; }
};

const Features::Registration registration(FeatureRank::JobQueue, std::make_unique<Feature>());

}  // namespace

}  // namespace KorvaPHP::JQ
