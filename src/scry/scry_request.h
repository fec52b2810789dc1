#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/korvaphp_feature_request.h"
#include "scry/scry_callback.h"
#include "scry/scry_collectors.h"
#include "scry/scry_error_handler.h"
#include "scry/scry_function.h"
#include "scry/scry_plugin_manager.h"
#include "sql/drivers/scry_sql_engine.h"
#include "sql/scry_sql_queries.h"
#include "support/kaccess_token.h"

namespace KorvaPHP {
class PhpFrame;
class PhpFunction;
class Request;
}  // namespace KorvaPHP

class ScryRequest;

// Decides whether a request may be collected: only for a valid, unpaused access token.
class ScryAccessManager {
  public:
    static constexpr const char* kTokenName = "scrytok";

    explicit ScryAccessManager(ScryRequest& request) : request_(request) {}
    bool rinit();
    void rshutdown() {}

    bool enabled() const { return enabled_; }
    const KAccessToken& token() const { return token_; }
    // For a collected request whose token came in the query: the cookie lets the browser's
    // later requests carry the token, unseen by scripts.
    void refresh_cookie() const;

  private:
    ScryRequest& request_;
    bool enabled_ = false;
    bool fromQuery_ = false;
    KAccessToken token_;
};

// Scry's part of one request: decides whether the request is collected and, only then,
// installs its call callbacks, collectors and plugins, runs the callbacks plugins register
// for the functions they trace, and reports everything at request end.
class ScryRequest final : public KorvaPHP::FeatureRequest, public Scry::Sql::CollectedRequest {
  public:
    explicit ScryRequest(KorvaPHP::Request& request);
    ~ScryRequest() override;

    // Takes the function and process resource slots.
    static bool minit(int moduleNumber);

    bool rinit() override;
    void rshutdown() override;
    void deactivate() override;

    KorvaPHP::Request& request() const { return request_; }
    uint16_t id() const { return requestId_; }
    bool collecting() const override;
    // Collected, whatever pauses the tracing flag goes through (plugin code runs in them).
    bool collected() const;
    // The PHP stack with call arguments, for the SQL statements' backtraces.
    std::shared_ptr<const Scry::Sql::Backtrace> backtrace() override;
    std::string_view access_token() const override { return token_text(); }
    KTime started() const override;
    void disable() { enabled_ = false; }
    const std::string& token_text() const { return accessManager_.token().text(); }
    ScryResponseHeaders& response_headers() { return responseHeaders_; }
    ScryRequestHeaders& request_headers() { return requestHeaders_; }

    // The mirrors of the functions called in this request: the request's own, then the
    // process's.
    std::vector<std::shared_ptr<ScryFunction>> functions() const;

    ScryPluginManager& plugins() { return pluginManager_; }
    // Registers a callback for the entry or leave of the function `ident`; made while
    // callbacks run, it takes effect after them.
    void addEnterCallback(const std::string& ident, const std::weak_ptr<ScryCallback>& callback);
    void addLeaveCallback(const std::string& ident, const std::weak_ptr<ScryCallback>& callback);

    void enterUserFunction(KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function);
    void returnUserFunction(const KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function);
    void leaveUserFunction(const KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function);
    void enterInternalFunction(KorvaPHP::PhpFunction& function);
    void leaveInternalFunction(KorvaPHP::PhpFunction& function);

  private:
    using CallbackTable = ScryIdentMap<std::vector<std::weak_ptr<ScryCallback>>>;

    void install_callbacks();
    // Plugin calls cost nothing until a plugin registers its first callback.
    void start_plugin_calls();
    ScryFunction* find_function(KorvaPHP::PhpFunction& function) const;
    ScryFunction& create_function(KorvaPHP::PhpFunction& function);
    // The function's mirror, made at its first call.
    ScryFunction& mirror_of(KorvaPHP::PhpFunction& function);
    // The mirror of a function whose call was entered; null (logged) when it has none.
    ScryFunction* entered_function(KorvaPHP::PhpFunction& function) const;
    void callCallbacks(CallbackTable& table, ScryFunction& function, const char* phase);
    void processPendingCallbacks();
    void reportRShutdown();
    void reset();

    KorvaPHP::Request& request_;
    uint16_t requestId_;
    ScryPluginManager pluginManager_;
    std::shared_ptr<ScrySharedData> sharedData_;
    bool enabled_ = false;
    Scry::ErrorHandler errorHandler_;
    std::vector<std::shared_ptr<ScryFunction>> functions_;
    CallbackTable enterCallbacks_;
    CallbackTable leaveCallbacks_;
    CallbackTable pendingEnterCallbacks_;
    CallbackTable pendingLeaveCallbacks_;
    bool inCallbacks_ = false;
    bool pluginCalls_ = false;
    ScryCallTimer callTimer_;
    ScryAccessManager accessManager_;
    ScryRequestHeaders requestHeaders_;
    ScryResponseHeaders responseHeaders_;
    ScryResponseBody responseBody_;
    ScryRawPostData rawPostData_;
    ScrySuperGlobals superGlobals_;
    // The statements' backtraces, let go of with the records at request end.
    Scry::Sql::BacktraceStore backtraces_;
    // Made in collected requests only, when SQL is collected; kept until deactivation,
    // since its handlers' call callbacks stay registered until then.
    std::unique_ptr<Scry::Sql::Queries> queries_;
};
