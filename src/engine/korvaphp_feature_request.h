#pragma once

namespace KorvaPHP {

// A feature's part of one request. KorvaPHP::Request drives every feature's object
// through the request phases without knowing which features exist: activation,
// RINIT and deactivation in feature order, RSHUTDOWN in the reverse order.
class FeatureRequest {
  public:
    FeatureRequest() = default;
    virtual ~FeatureRequest() = default;
    FeatureRequest(const FeatureRequest&) = delete;
    FeatureRequest& operator=(const FeatureRequest&) = delete;

    // Registers the feature's callbacks with the engine handlers. A request whose
    // tracing is off (HEAD, OPTIONS) is activated too: the feature decides what it does then.
    virtual bool activate() { return true; }
    virtual bool rinit() { return true; }
    virtual void rshutdown() {}
    virtual void deactivate() {}
};

}  // namespace KorvaPHP
