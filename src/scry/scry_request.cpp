#include "scry/scry_request.h"

#include <string>

#include "config/korvaphp_config.h"
#include "core/korvaphp_globals.h"
#include "core/php_engine.h"
#include "engine/korvaphp_exec_handler.h"
#include "engine/korvaphp_php_exception.h"
#include "engine/korvaphp_php_frame.h"
#include "engine/korvaphp_request.h"
#include "engine/korvaphp_utils.h"
#include "scry/scry_settings.h"
#include "scry.pb.h"
#include "sql/drivers/scry_sql_engine.h"
#include "sql/drivers/scry_sql_recording.h"
#include "support/klogger.h"

namespace {

int function_resource_id = -1;
int global_resource_id = -1;

constexpr const char* kKeysNamespace = "scry";
constexpr const char* kKeysName = "token_keys";

// The key ring as the daemon configured it; read only for requests that carry a token.
KAccessKeys configured_keys() {
    const auto config = KorvaPHP::Config::instance();
    if (!config) return {};
    const KVariant keys = config->get_value(kKeysNamespace, kKeysName);
    if (!keys.isJson()) return {};
    return KAccessKeys::fromJson(keys.text());
}

void set_duration(google::protobuf::Duration& out, const KTime& time) {
    out.set_seconds(time.sec);
    out.set_nanos(time.nsec);
}

}  // namespace

// ---- access -------------------------------------------------------------------------------

bool ScryAccessManager::rinit() {
    // The first source that holds a string wins; an array (scrytok[]=x) is no token.
    // The header is asked of the SAPI, so that a request without one does not build $_SERVER.
    zend_string* query = KorvaPHP::SuperGlobals::find_string("_GET", kTokenName);
    const bool fromQuery = query != nullptr;
    std::string text = query ? std::string(ZSTR_VAL(query), ZSTR_LEN(query))
                             : KorvaPHP::Request::server_variable("HTTP_SCRYTOK");
    if (!query && text.empty()) {
        zend_string* cookie = KorvaPHP::SuperGlobals::find_string("_COOKIE", kTokenName);
        if (!cookie) return false;
        text.assign(ZSTR_VAL(cookie), ZSTR_LEN(cookie));
    }

    token_ = KAccessToken(text.data(), text.size(), configured_keys(), KTime::now().sec);
    KLOG(5, "Scry access token '{}'", token_.text());
    if (!token_.valid() || token_.paused()) {
        KLOG(3, "Scry access token not accepted ({})", token_.valid() ? "paused" : "invalid");
        return false;
    }
    enabled_ = true;
    if (fromQuery) refresh_cookie();
    return true;
}

void ScryAccessManager::refresh_cookie() const {
    const zend_long maxAge = Scry::Settings::cookie_max_age();
    if (maxAge <= 0) return;
    // Only a token that validated gets here, so nothing a visitor sends is echoed; scripts
    // of the page cannot read it, and it travels back over HTTPS only when it came that way.
    std::string line = "Set-Cookie: ";
    line += kTokenName;
    line += '=';
    line += token_.text();
    line += "; Max-Age=" + std::to_string(maxAge) + "; Path=/; HttpOnly; SameSite=Lax";
    if (request_.request().url().starts_with("https://")) line += "; Secure";
    ScryResponseHeaders::addHeader(line);
}

// ---- the request ----------------------------------------------------------------------------

bool ScryRequest::minit() {
    function_resource_id = KorvaPHP::ExecHandler::get_php_function_resource_id();
    if (function_resource_id < 0) {
        KLOG(0, "Failed to obtain KorvaPHP function resource ID");
        return false;
    }
    global_resource_id = KorvaPHP::Globals::get_global_resource_id();
    if (global_resource_id < 0) {
        KLOG(0, "Failed to obtain KorvaPHP global resource ID");
        return false;
    }
    return true;
}

ScryRequest::ScryRequest(KorvaPHP::Request& request)
    : request_(request),
      requestId_(request.id()),
      errorHandler_(*this),
      accessManager_(*this),
      requestHeaders_(*this),
      responseHeaders_(*this),
      responseBody_(*this),
      rawPostData_(*this),
      superGlobals_(*this) {
    if (global_resource_id >= 0) {
        std::shared_ptr<void>& slot = request.globals().resource(global_resource_id);
        if (!slot) slot = std::make_shared<ScrySharedData>();
        sharedData_ = std::static_pointer_cast<ScrySharedData>(slot);
    }
    requestHeaders_.addUpdateCallable("Scry-Disable", [this](std::string_view value) {
        if (value == "1" && collecting()) {
            KLOG(3, "scry-disable request header detected");
            disable();
        }
    });
}

ScryRequest::~ScryRequest() = default;

bool ScryRequest::collecting() const {
    return enabled_ && request_.tracing();
}

bool ScryRequest::rinit() {
    if (function_resource_id < 0 || !sharedData_) {
        KLOG(1, "No resource ID");
        return false;
    }
    enabled_ = accessManager_.rinit();
    if (!collecting()) return true;
    requestHeaders_.rinit();
    if (!collecting()) return true;
    KLOG(2, "Scry enabled");
    install_callbacks();
    if (!errorHandler_.rinit()) return false;
    if (request_.method() != "GET") rawPostData_.rinit();
    superGlobals_.rinit();
    responseHeaders_.rinit();
    responseBody_.rinit();
    if (Scry::Settings::collect_sql()) queries_ = Scry::Sql::make_recorder(*this, request_);
    request_.set_access_token(accessManager_.token().text());
    request_.send_rinit_data();
    return true;
}

void ScryRequest::install_callbacks() {
    auto& exec = request_.globals().execHandler();
    const auto enter = [this](KorvaPHP::PhpFrame&, KorvaPHP::PhpFunction& function) {
        enterFunction(function);
    };
    const auto leave = [this](const KorvaPHP::PhpFrame&, KorvaPHP::PhpFunction& function) {
        leaveFunction(function);
    };
    exec.onEnterUserFunction(enter);
    exec.onLeaveUserFunction(leave);
    exec.onEnterInternalFunction(enter);
    exec.onLeaveInternalFunction(leave);
}

ScryFunction* ScryRequest::find_function(KorvaPHP::PhpFunction& function) const {
    return static_cast<ScryFunction*>(function.get_resource(function_resource_id));
}

ScryFunction& ScryRequest::create_function(KorvaPHP::PhpFunction& function) {
    auto created = std::make_shared<ScryFunction>(function);
    // The mirror lives as long as the engine's function object: user functions and
    // internal functions made for one request die with it.
    auto& owner = function.lives_for_process() ? sharedData_->functions : functions_;
    owner.push_back(created);
    function.set_observed(function_resource_id, created);
    return *created;
}

void ScryRequest::enterFunction(KorvaPHP::PhpFunction& function) {
    if (!collecting()) return;
    ScryFunction* mirror = find_function(function);
    if (!mirror) mirror = &create_function(function);
    KLOG(5, "Enter function {}", mirror->full_name());
    callTimer_.enter(*mirror);
}

void ScryRequest::leaveFunction(KorvaPHP::PhpFunction& function) {
    if (!collecting()) return;
    ScryFunction* mirror = find_function(function);
    if (!mirror) {
        KLOG(1, "Function {} is not registered in RINIT", function.full_name().view());
        return;
    }
    KLOG(5, "Leave function {}", mirror->full_name());
    callTimer_.leave(*mirror);
}

void ScryRequest::rshutdown() {
    if (collecting()) {
        if (queries_) queries_->rshutdown();
        requestHeaders_.rshutdown();
        const bool withBody = request_.method() != "GET";
        if (withBody) rawPostData_.rshutdown();
        superGlobals_.rshutdown();
        responseHeaders_.rshutdown();
        responseBody_.rshutdown();
        errorHandler_.rshutdown();

        requestHeaders_.report();
        if (withBody) rawPostData_.report(request_.method() == "POST");
        superGlobals_.report();
        responseHeaders_.report();
        responseBody_.report();
        if (queries_) Scry::Sql::send_reports(*queries_, requestId_);
        reportRShutdown();
    }
    // Calls that end after this (destructors at deactivation) belong to no report.
    enabled_ = false;
    accessManager_.rshutdown();
    reset();
}

void ScryRequest::deactivate() {
    queries_.reset();
}

std::shared_ptr<const Scry::Sql::Backtrace> ScryRequest::backtrace() const {
    return std::make_shared<Scry::Sql::EngineBacktrace>(request_.globals().execHandler().stack_trace(true));
}

std::vector<std::shared_ptr<ScryFunction>> ScryRequest::functions() const {
    std::vector<std::shared_ptr<ScryFunction>> all(functions_);
    if (sharedData_) all.insert(all.end(), sharedData_->functions.begin(), sharedData_->functions.end());
    return all;
}

void ScryRequest::reportRShutdown() {
    if (!KorvaPHP::message_queue_ready()) return;
    callTimer_.leave_all();
    const auto all = functions();
    if (!all.empty()) {
        auto& message = request_.globals().messages().scryFunctions();
        message.Clear();
        message.set_access_token(token_text());
        for (const auto& function : all) {
            if (function->calls() == 0) continue;
            auto& entry = *message.add_functions();
            entry.set_name(function->full_name());
            entry.set_call_count(function->calls());
            set_duration(*entry.mutable_duration_inclusive(), function->inclusive());
            set_duration(*entry.mutable_duration_exclusive(), function->exclusive());
            entry.set_user_function(function->is_user());
            if (function->is_user()) {
                entry.set_file(function->file());
                entry.set_first_line(function->line_start());
                entry.set_last_line(function->line_end());
            }
        }
        KorvaPHP::send_to_daemon(Quorix::MessageType::SCRY_FUNCTIONS, requestId_, &message);
    }
    request_.send_rshutdown_data();
}

void ScryRequest::reset() {
    // The records let go of the PHP values they hold while the engine can still free them.
    if (queries_) queries_->reset();
    if (!sharedData_) return;
    for (const auto& function : sharedData_->functions)
        function->reset();
}
