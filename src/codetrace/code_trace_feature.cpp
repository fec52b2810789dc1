// Code tracing as a feature of the module: started with it when "quorix.codetracing.enable"
// is on, with a CT::Request for every request.

#include "codetrace/code_trace_request.h"
#include "codetrace/code_trace_settings.h"
#include "core/korvaphp_features.h"
#include "support/klogger.h"

namespace CT {

// Each of the three code-trace limits below 1 (zero or negative) is replaced by its fallback and
// logged at level 1. Values of 1 or more are kept. Each CT::Request constructor calls this, so an
// out-of-range ini value is corrected before any recording reads it. For example, a
// max_array_depth of 0 becomes 2.
void Settings::check_limits() {
    const auto atLeastOne = [](zend_long& value, zend_long fallback, const char* message) {
        if (value >= 1) return;
        value = fallback;
        KLOG(1, message, value);
    };
    atLeastOne(KORVAPHP_G(codetracing_max_string_length), 48,
               "Code Trace maximum string length is set to {}");
    atLeastOne(KORVAPHP_G(codetracing_max_array_depth), 2, "Code Trace maximum array depth is set to {}");
    atLeastOne(KORVAPHP_G(codetracing_max_array_elements), 10,
               "Code Trace maximum array elements is set to to {}");
}

namespace {

// The module's code-tracing feature. enabled() follows Settings::enabled(). minit fails the module
// start when Request::minit cannot get its resource ids. Each request gets a CT::Request bound to
// the module's request object.
class Feature final : public KorvaPHP::Feature {
  public:
    bool enabled() const override { return Settings::enabled(); }
    bool minit(int, int) override { return Request::minit(); }
    void mshutdown(int, int) override {}
    std::unique_ptr<KorvaPHP::FeatureRequest> create_request(KorvaPHP::Request& request) override {
        return std::make_unique<Request>(request);
    }
};

// Registered during static initialisation at the CodeTracing rank.
const KorvaPHP::Features::Registration registration(KorvaPHP::FeatureRank::CodeTracing,
                                                    std::make_unique<Feature>());

}  // namespace

}  // namespace CT
