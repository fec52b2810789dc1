#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/korvaphp_feature_request.h"
#include "scry/scry_collectors.h"
#include "scry/scry_error_handler.h"
#include "scry/scry_function.h"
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

  private:
    // The cookie lets the browser's later requests carry the token, unseen by scripts.
    void refresh_cookie() const;

    ScryRequest& request_;
    bool enabled_ = false;
    KAccessToken token_;
};

// Scry's part of one request: decides whether the request is collected and, only then,
// installs its call callbacks and collectors, and reports everything at request end.
class ScryRequest final : public KorvaPHP::FeatureRequest, public Scry::Sql::CollectedRequest {
  public:
    explicit ScryRequest(KorvaPHP::Request& request);
    ~ScryRequest() override;

    // Takes the function and process resource slots.
    static bool minit();

    bool rinit() override;
    void rshutdown() override;
    void deactivate() override;

    KorvaPHP::Request& request() const { return request_; }
    uint16_t id() const { return requestId_; }
    bool collecting() const override;
    // The PHP stack with call arguments, for the SQL statements' backtraces.
    std::shared_ptr<const Scry::Sql::Backtrace> backtrace() override;
    std::string_view access_token() const override { return token_text(); }
    void disable() { enabled_ = false; }
    const std::string& token_text() const { return accessManager_.token().text(); }
    ScryResponseHeaders& response_headers() { return responseHeaders_; }
    ScryRequestHeaders& request_headers() { return requestHeaders_; }

    // The mirrors of the functions called in this request: the request's own, then the
    // process's.
    std::vector<std::shared_ptr<ScryFunction>> functions() const;

    void enterFunction(KorvaPHP::PhpFunction& function);
    void leaveFunction(KorvaPHP::PhpFunction& function);

  private:
    void install_callbacks();
    ScryFunction* find_function(KorvaPHP::PhpFunction& function) const;
    ScryFunction& create_function(KorvaPHP::PhpFunction& function);
    void reportRShutdown();
    void reset();

    KorvaPHP::Request& request_;
    uint16_t requestId_;
    std::shared_ptr<ScrySharedData> sharedData_;
    bool enabled_ = false;
    Scry::ErrorHandler errorHandler_;
    std::vector<std::shared_ptr<ScryFunction>> functions_;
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
