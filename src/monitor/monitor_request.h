#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/korvaphp_feature_request.h"
#include "monitor/monitor_reporter.h"

namespace KorvaPHP {
class PhpFrame;
class PhpFunction;
class Request;
}  // namespace KorvaPHP

namespace Monitor {

class Rule;
class RuleBook;
struct SharedData;

// Which function rule kinds concern a function (the OR of their watch types).
struct WatchInfo {
    static constexpr int kSlowExecution = 1;
    static constexpr int kError = 2;
    // The OR of the watch types of `slowExecRules` and `errorRules`.
    int mask = 0;
    // The active rules of each kind whose expressions match the function, in evaluation
    // order, so that nothing is matched at a return. `chosenIn` names the choice of
    // active rules they were taken from (0: not yet); it changes only when the rules or
    // the application change, so a record that lives for the process is not redone.
    uint64_t chosenIn = 0;
    std::vector<const Rule*> slowExecRules;
    std::vector<const Rule*> errorRules;
};

// Monitoring's part of one request: registers with the engine hooks, keeps a
// watch record per function that a function rule may concern, and has the
// rule book evaluate the rules when watched functions return, on PHP errors,
// on custom events and at request end.
class Request final : public KorvaPHP::FeatureRequest {
  public:
    explicit Request(KorvaPHP::Request& request);
    ~Request() override;

    // Takes the function and process resource slots monitoring keeps its records in.
    static bool minit();

    bool activate() override;
    void rshutdown() override;
    void deactivate() override;

    bool filterPhpFunction(const KorvaPHP::PhpFunction& function) const;
    void enterPhpFunction(KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function);
    void leavePhpFunction(const KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function);
    void phpError(int type, const char* file, unsigned int line, const char* message);
    bool custom_event(const std::string& name, const CustomEvent& event);

    bool request_trace();
    bool store_event(const std::string& ruleName);
    // Whether one more event of `rule` may be sent in this request; one beyond the cap is
    // counted instead. Custom events have no cap.
    bool within_event_cap(const Rule& rule);

    KorvaPHP::Request& request() const { return request_; }
    uint16_t id() const { return requestId_; }
    int32_t app_id() const { return appId_; }
    bool code_trace() const { return codeTrace_; }
    bool trace_requested() const { return traceRequested_; }

  private:
    RuleBook& rule_book();

    KorvaPHP::Request& request_;
    uint16_t requestId_;
    bool codeTrace_ = false;
    bool traceRequested_ = false;
    int32_t appId_;
    std::shared_ptr<SharedData> sharedData_;
    std::vector<std::shared_ptr<WatchInfo>> watches_;
    // Events sent in this request by rule id: a few rules fire, a short list.
    std::vector<std::pair<int, zend_long>> eventsSent_;
};

}  // namespace Monitor
