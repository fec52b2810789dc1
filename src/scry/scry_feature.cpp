// Scry as a feature of the module: started with it when "quorix.scry.enable" is on
// (and the SAPI runs it), it registers the PHP class ScryPlugin and collects the
// requests that carry a valid access token.

#include "core/korvaphp_features.h"
#include "engine/korvaphp_error_handler.h"
#include "scry/scry_plugin_class.h"
#include "scry/scry_request.h"
#include "scry/scry_settings.h"

namespace Scry {

namespace {

class Feature final : public KorvaPHP::Feature {
  public:
    bool enabled() const override { return Settings::enabled(); }
    bool minit(int, int moduleNumber) override {
        if (KorvaPHP::ErrorHandler* errors = KorvaPHP::ErrorHandler::instance()) {
            errors->set_exception_backtraces(Settings::collect_backtrace_exceptions());
        }
        register_scry_plugin_class();
        return ScryRequest::minit(moduleNumber);
    }
    void mshutdown(int, int) override {}
    std::unique_ptr<KorvaPHP::FeatureRequest> create_request(KorvaPHP::Request& request) override {
        return std::make_unique<ScryRequest>(request);
    }
};

const KorvaPHP::Features::Registration registration(KorvaPHP::FeatureRank::Scry, std::make_unique<Feature>());

}  // namespace

}  // namespace Scry
