/*
 * Registers the Job Queue's PHP classes when the module starts and releases the HTTP job URL
 * pattern when it shuts down.
 */
#include "jq/jq_module.h"

#include "jq/jq_http_job.h"
#include "jq/php/jq_php_classes.h"
#include "support/klogger.h"

namespace KorvaPHP::JQ {

// Because of the && chain, the first registration that fails skips every later one, and a single
// log line reports the failure.
bool minit() {
    // Exceptions first: every other class throws them.
    const bool registered = Php::register_exception_classes() && Php::register_job_queue_class() &&
                            Php::register_schedule_classes() && Php::register_job_options_class() &&
                            Php::register_queue_classes() && Php::register_job_definition_classes();
    if (!registered) KLOG(0, "Failed to register the Job Queue classes");
    return registered;
}

void mshutdown() {
    HttpJob::release_url_pattern();
}

}  // namespace KorvaPHP::JQ
