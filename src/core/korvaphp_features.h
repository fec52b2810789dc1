#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/korvaphp_feature_request.h"

namespace KorvaPHP {

class Request;

// Where a feature runs among the others: request phases start in this order and end
// in the reverse one, so each feature's callbacks are called in this order too.
enum class FeatureRank : uint8_t {
    Scry,
    CodeTracing,
    Monitoring,
    JobQueue,
    // Features that only record what the others did.
    Recorder,
};

// One feature as the module sees it: its switch, its start and stop with the module,
// and its object for each request. Each feature reads its own settings.
class Feature {
  public:
    Feature() = default;
    virtual ~Feature() = default;
    Feature(const Feature&) = delete;
    Feature& operator=(const Feature&) = delete;

    // Read after the SAPI profile switched off what does not run in this SAPI.
    virtual bool enabled() const = 0;
    virtual bool minit(int type, int moduleNumber) = 0;
    virtual void mshutdown(int type, int moduleNumber) = 0;
    // The feature's request object, or null for a feature without per-request work.
    virtual std::unique_ptr<FeatureRequest> create_request(Request& request) = 0;
};

// Every feature compiled into the library, in rank order. Features add themselves
// with a static `Features::Registration` in their own source file.
class Features {
  public:
    class Registration {
      public:
        Registration(FeatureRank rank, std::unique_ptr<Feature> feature);
    };

    // Starts every enabled feature; false when one fails.
    static bool minit(int type, int moduleNumber);
    // Stops the features that started, in the reverse order.
    static void mshutdown(int type, int moduleNumber);
    // The request objects of the started features, in rank order.
    static std::vector<std::unique_ptr<FeatureRequest>> create_requests(Request& request);
};

}  // namespace KorvaPHP
