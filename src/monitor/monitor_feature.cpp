// Monitoring as a feature of the module: started with it when "quorix.monitor.enable"
// is on, with a Monitor::Request for every request.

#include "core/korvaphp_features.h"
#include "monitor/monitor_request.h"
#include "monitor/monitor_settings.h"

namespace Monitor {

namespace {

class Feature final : public KorvaPHP::Feature {
  public:
    bool enabled() const override { return Settings::enabled(); }
    bool minit(int, int) override { return Request::minit(); }
    void mshutdown(int, int) override {}
    std::unique_ptr<KorvaPHP::FeatureRequest> create_request(KorvaPHP::Request& request) override {
        return std::make_unique<Request>(request);
    }
};

const KorvaPHP::Features::Registration registration(KorvaPHP::FeatureRank::Monitoring,
                                                    std::make_unique<Feature>());

}  // namespace

}  // namespace Monitor
