/*
 * Links Scry into each PHP request. rinit reads and verifies an access token and, only for a
 * valid, unpaused one while the request is traced, installs the engine's call hooks, starts the
 * collectors, plugins and optional SQL recorder, and sends the rinit data. Every hooked call finds
 * or creates a ScryFunction mirror stored in the engine function's resource slot and times it with
 * the call timer. Once a plugin registers a callback, the enter and leave hooks also run the
 * plugins' callbacks for that function. rshutdown stops and reports the collectors, sends the
 * function totals, then drops plugins, callbacks and records; deactivate frees the SQL recorder
 * last.
 */
#include "scry/scry_request.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <tuple>
#include <utility>

#include "config/korvaphp_config.h"
#include "core/korvaphp_globals.h"
#include "core/php_engine.h"
#include "engine/korvaphp_exec_handler.h"
#include "engine/korvaphp_php_exception.h"
#include "engine/korvaphp_php_frame.h"
#include "engine/korvaphp_request.h"
#include "engine/korvaphp_utils.h"
#include "scry/scry_call_context.h"
#include "scry/scry_settings.h"
#include "scry.pb.h"
#include "sql/drivers/scry_sql_engine.h"
#include "sql/drivers/scry_sql_recording.h"
#include "support/kaccess_verifier.h"
#include "support/klogger.h"

namespace {

// Slot indices taken in minit; -1 means not taken, and rinit refuses to run while
// function_resource_id is still negative.
int function_resource_id = -1;
int global_resource_id = -1;

// The configuration namespace and names under which the token keys are read.
constexpr const char* kKeysNamespace = "scry";
constexpr const char* kHmacKeysName = "token_keys";
constexpr const char* kPublicKeysName = "token_public_keys";

// The text of a JSON value of the configuration; empty when it is not one.
std::string configured_json(KorvaPHP::Config& config, const char* name) {
    const KVariant value = config.get_value(kKeysNamespace, name);
    // A value that is not JSON yields an empty string rather than its text.
    return value.isJson() ? value.text() : std::string();
}

// One per process, so that a token is checked once however many requests carry it. Only
// requests that carry a token reach it.
KAccessVerifier& verifier_with_configured_keys() {
    // A function-local static built on the first call; the configured keys are handed to it again
    // on every call, so it always verifies with the current configuration.
    static KAccessVerifier verifier;
    const auto config = KorvaPHP::Config::instance();
    if (config) {
        verifier.useKeys(configured_json(*config, kHmacKeysName), configured_json(*config, kPublicKeysName));
    } else {
        // Without a configuration, empty key sets are passed.
        verifier.useKeys({}, {});
    }
    return verifier;
}

// The exception a call ends with; exit() unwinds the script like one, but ends no call with it.
zend_object* thrown() {
    zend_object* exception = EG(exception);
    // exit() is a PHP unwind-exit exception, and a graceful exit is not an error either, so both
    // give null here.
    return exception && !zend_is_unwind_exit(exception) && !zend_is_graceful_exit(exception) ? exception
                                                                                             : nullptr;
}

// The seconds and nanoseconds are copied into the Duration as they are, with no normalisation.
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
    // Records only whether the query held the token; refresh_cookie sets a cookie only in that
    // case.
    fromQuery_ = query != nullptr;
    std::string text = query ? std::string(ZSTR_VAL(query), ZSTR_LEN(query))
                             : KorvaPHP::Request::server_variable("HTTP_SCRYTOK");
    // An empty query value still wins: with ?scrytok= the cookie is not looked at, and the empty
    // text goes on to verification. The cookie is read only when there is no query value and the
    // header is empty or absent.
    if (!query && text.empty()) {
        zend_string* cookie = KorvaPHP::SuperGlobals::find_string("_COOKIE", kTokenName);
        if (!cookie) return false;
        text.assign(ZSTR_VAL(cookie), ZSTR_LEN(cookie));
    }

    // The process's first request may come before the worker's login brought the keys.
    if (const auto config = KorvaPHP::Config::instance(); config && !text.empty())
        config->await_first(
            std::chrono::milliseconds(std::max<zend_long>(0, Scry::Settings::first_configuration_wait())));
    // The current time in whole seconds is passed, against which the verifier judges the token.
    token_ = verifier_with_configured_keys().verify(text, KTime::now().sec);
    KLOG(5, "Scry access token '{}'", token_.text());
    // A paused token verifies but is still refused; the log tells the two cases apart.
    if (!token_.valid() || token_.paused()) {
        KLOG(3, "Scry access token not accepted ({})", token_.valid() ? "paused" : "invalid");
        return false;
    }
    enabled_ = true;
    return true;
}

void ScryAccessManager::refresh_cookie() const {
    if (!fromQuery_) return;
    const zend_long maxAge = Scry::Settings::cookie_max_age();
    // A max age of zero or less turns the cookie off.
    if (maxAge <= 0) return;
    // Output PHP wrote while it started the request (a displayed start-up warning) sent the
    // headers: adding one now would raise a warning into the page.
    if (SG(headers_sent)) {
        // A function-local static, so the warning is logged once per process, not once per
        // request.
        static bool logged = false;
        if (!std::exchange(logged, true))
            KLOG(2, "The Scry cookie is not set: the headers were sent before the request started");
        return;
    }
    // Only a token that validated gets here, so nothing a visitor sends is echoed; scripts
    // of the page cannot read it, and it travels back over HTTPS only when it came that way.
    std::string line = "Set-Cookie: ";
    line += kTokenName;
    line += '=';
    line += token_.text();
    line += "; Max-Age=" + std::to_string(maxAge) + "; Path=/; HttpOnly; SameSite=Lax";
    // Secure is added only for an https URL, so a token that came over plain HTTP still gets its
    // cookie back.
    if (request_.request().url().starts_with("https://")) line += "; Secure";
    ScryResponseHeaders::addHeader(line);
}

// ---- the request ----------------------------------------------------------------------------

bool ScryRequest::minit(int moduleNumber) {
    // Both slots must be obtained; failing either fails minit before the plugin manager is set up.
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
    return ScryPluginManager::minit(moduleNumber);
}

KTime ScryRequest::started() const {
    return request_.started();
}

ScryRequest::ScryRequest(KorvaPHP::Request& request)
    : request_(request),
      requestId_(request.id()),
      pluginManager_(*this),
      errorHandler_(*this),
      accessManager_(*this),
      requestHeaders_(*this),
      responseHeaders_(*this),
      responseBody_(*this),
      rawPostData_(*this),
      superGlobals_(*this) {
    // The first request finds the globals' slot empty and creates the shared data; later requests
    // share that object, which holds the mirrors of functions that outlive a request.
    if (global_resource_id >= 0) {
        std::shared_ptr<void>& slot = request.globals().resource(global_resource_id);
        if (!slot) slot = std::make_shared<ScrySharedData>();
        sharedData_ = std::static_pointer_cast<ScrySharedData>(slot);
    }
    // A 'Scry-Disable: 1' request header turns collection off for a request that was collecting;
    // any other value is ignored.
    requestHeaders_.addUpdateCallable("Scry-Disable", [this](std::string_view value) {
        if (value == "1" && collecting()) {
            KLOG(3, "scry-disable request header detected");
            disable();
        }
    });
}

ScryRequest::~ScryRequest() = default;

bool ScryRequest::collecting() const {
    // Plugin code clears the request's tracing flag while it runs, so collecting() is false inside
    // it; collected() tests the traced flag instead.
    return enabled_ && request_.tracing();
}

bool ScryRequest::collected() const {
    return enabled_ && request_.traced();
}

bool ScryRequest::rinit() {
    // rinit fails only for missing slots or shared data, or a failing error handler; a request
    // that is simply not collected returns true.
    if (function_resource_id < 0 || !sharedData_) {
        KLOG(1, "No resource ID");
        return false;
    }
    enabled_ = accessManager_.rinit();
    if (!collecting()) return true;
    ScryLazySuperGlobals::read_unregistered([this] { requestHeaders_.rinit(); });
    // Checked again because the Scry-Disable callback may have turned collection off while the
    // headers were read.
    if (!collecting()) return true;
    KLOG(2, "Scry enabled");
    accessManager_.refresh_cookie();
    install_callbacks();
    if (!errorHandler_.rinit()) return false;
    pluginManager_.rinit();
    // A plugin file exhausted memory or time: the request ends as soon as the script starts.
    if (request_.globals().execHandler().bailout_pending()) return true;
    // Raw body data is read for every method but GET (PUT too); rshutdown applies the same test.
    if (request_.method() != "GET") rawPostData_.rinit();
    ScryLazySuperGlobals::read_unregistered([this] { superGlobals_.rinit(); });
    responseHeaders_.rinit();
    responseBody_.rinit();
    // queries_ stays null unless the request is collected with SQL collection on; every later use
    // checks it.
    if (Scry::Settings::collect_sql()) queries_ = Scry::Sql::make_recorder(*this, request_);
    request_.set_access_token(accessManager_.token().text());
    // Sent after the token is set on the request.
    request_.send_rinit_data();
    return true;
}

void ScryRequest::install_callbacks() {
    // The return hook is not installed here: start_plugin_calls adds it once a plugin registers,
    // so a request without plugin callbacks pays only for enter/leave timing.
    auto& exec = request_.globals().execHandler();
    exec.onEnterUserFunction([this](KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
        enterUserFunction(frame, function);
    });
    exec.onLeaveUserFunction([this](const KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
        leaveUserFunction(frame, function);
    });
    exec.onEnterInternalFunction(
        [this](KorvaPHP::PhpFrame&, KorvaPHP::PhpFunction& function) { enterInternalFunction(function); });
    exec.onLeaveInternalFunction([this](const KorvaPHP::PhpFrame&, KorvaPHP::PhpFunction& function) {
        leaveInternalFunction(function);
    });
}

void ScryRequest::start_plugin_calls() {
    // The first registration sets pluginCalls_; later ones return at once, so the return hook is
    // added only once per request.
    if (pluginCalls_) return;
    pluginCalls_ = true;
    if (Scry::Settings::collect_locals()) {
        request_.globals().execHandler().onReturnUserFunction(
            [this](const KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
                returnUserFunction(frame, function);
            });
    }
}

ScryFunction* ScryRequest::find_function(KorvaPHP::PhpFunction& function) const {
    return static_cast<ScryFunction*>(function.get_resource(function_resource_id));
}

ScryFunction& ScryRequest::mirror_of(KorvaPHP::PhpFunction& function) {
    ScryFunction* mirror = find_function(function);
    return mirror ? *mirror : create_function(function);
}

ScryFunction* ScryRequest::entered_function(KorvaPHP::PhpFunction& function) const {
    ScryFunction* mirror = find_function(function);
    // Unlike mirror_of it never creates one: a leave or return whose function has no mirror is
    // logged and skipped.
    if (!mirror) KLOG(1, "Function {} is not registered in RINIT", function.full_name().view());
    return mirror;
}

ScryFunction& ScryRequest::create_function(KorvaPHP::PhpFunction& function) {
    std::shared_ptr<ScryFunction> created;
    if (function.is_user()) {
        created = std::make_shared<ScryUserFunction>(function);
    } else {
        created = std::make_shared<ScryInternalFunction>(function);
    }
    // The mirror lives as long as the engine's function object: user functions and
    // internal functions made for one request die with it.
    auto& owner = function.lives_for_process() ? sharedData_->functions : functions_;
    owner.push_back(created);
    // Storing the mirror in the function's resource slot is what find_function reads on later
    // calls.
    function.set_observed(function_resource_id, created);
    return *created;
}

void ScryRequest::enterUserFunction(KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
    if (!collecting()) return;
    ScryFunction* mirror = &mirror_of(function);
    KLOG(5, "Enter user function {}", mirror->full_name());
    // Timing runs for every collected call; the plugin steps below run only after a plugin
    // registered a callback.
    callTimer_.enter(*mirror);
    if (!pluginCalls_) return;
    pluginManager_.enterUserFunction(*mirror);
    mirror->enter(frame);
    if (Scry::Settings::collect_locals()) {
        // Locals are read when the call returns: the engine must leave them in place.
        if (const ScryCallContext* context = mirror->callContext(); context && context->isPrepared())
            frame.keep_variables();
    }
    callCallbacks(enterCallbacks_, *mirror, "enter");
    // Callbacks registered by the enter callbacks are merged only now, so they first fire on a
    // later call.
    processPendingCallbacks();
}

void ScryRequest::returnUserFunction(const KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
    if (!collecting()) return;
    ScryFunction* mirror = entered_function(function);
    if (!mirror) return;
    KLOG(5, "Return user function {}", mirror->full_name());
    ScryCallContext* context = mirror->callContext();
    // The engine rebuilds the symbol table of the call it runs: only this call's.
    if (!context || !frame.live() || !frame.execute_data || EG(current_execute_data) != frame.execute_data)
        return;
    // zend_rebuild_symbol_table works on EG(current_execute_data), hence the check above that it
    // is this very frame.
    context->collectLocals(zend_rebuild_symbol_table());
}

void ScryRequest::leaveUserFunction(const KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
    if (!collecting()) return;
    ScryFunction* mirror = entered_function(function);
    if (!mirror) return;
    KLOG(5, "Leave user function {}", mirror->full_name());
    if (pluginCalls_) {
        // The context gets the exception the call ends with (null for a return or exit()) and the
        // call's running time, before the leave callbacks run.
        if (ScryCallContext* context = mirror->callContext(); context && context->isPrepared())
            context->update(thrown(), callTimer_.running(*mirror));
        callCallbacks(leaveCallbacks_, *mirror, "leave");
        processPendingCallbacks();
        pluginManager_.leaveUserFunction(*mirror);
        mirror->leave(frame);
    }
    // Runs whether or not plugin calls are on, matching the callTimer_.enter made in
    // enterUserFunction.
    callTimer_.leave(*mirror);
}

void ScryRequest::enterInternalFunction(KorvaPHP::PhpFunction& function) {
    if (!collecting()) return;
    ScryFunction* mirror = &mirror_of(function);
    KLOG(5, "Enter internal function {}", mirror->full_name());
    callTimer_.enter(*mirror);
}

void ScryRequest::leaveInternalFunction(KorvaPHP::PhpFunction& function) {
    if (!collecting()) return;
    ScryFunction* mirror = entered_function(function);
    if (!mirror) return;
    KLOG(5, "Leave internal function {}", mirror->full_name());
    callTimer_.leave(*mirror);
}

// ---- plugin callbacks ------------------------------------------------------------------------

void ScryRequest::addEnterCallback(const std::string& ident, const std::weak_ptr<ScryCallback>& callback) {
    KLOG(3, "Adding enter callback for {}", ident);
    start_plugin_calls();
    (inCallbacks_ ? pendingEnterCallbacks_ : enterCallbacks_)[ident].push_back(callback);
}

void ScryRequest::addLeaveCallback(const std::string& ident, const std::weak_ptr<ScryCallback>& callback) {
    KLOG(3, "Adding leave callback for {}", ident);
    start_plugin_calls();
    (inCallbacks_ ? pendingLeaveCallbacks_ : leaveCallbacks_)[ident].push_back(callback);
}

void ScryRequest::callCallbacks(CallbackTable& table, ScryFunction& function, const char* phase) {
    // Cheap exits first: no callbacks at all, or none for this function.
    if (table.empty()) return;
    const auto entry = table.find(function.ident());
    if (entry == table.end()) return;
    // Calls the engine ends by force while it bails out run no plugin code.
    if (request_.globals().execHandler().bailout_pending()) return;
    KLOG(5, "Calling {} call-backs for {}", phase, function.ident().text);
    // Plugin code is not traced, collected or monitored, and its time is billed to no call.
    const bool tracing = request_.tracing();
    // The plugins' own calls reach the enter/leave hooks with collecting() false and so are
    // skipped; the previous flag is put back afterwards.
    request_.set_tracing(false);
    const int64_t started = ScryCallTimer::now();
    // Registrations made by callbacks go to the pending tables while this is set, since
    // `callbacks` is being walked here and a push_back to it could invalidate the walk.
    inCallbacks_ = true;
    auto& callbacks = entry->second;
    // Entries are erased in place, so i advances only on a kept one: a callback whose owner
    // expired or that returns false is removed. With [a, b, c] and b returning false, a and c
    // remain.
    for (size_t i = 0; i < callbacks.size();) {
        const std::shared_ptr<ScryCallback> callback = callbacks[i].lock();
        if (callback && (*callback)(function)) {
            ++i;
        } else {
            callbacks.erase(callbacks.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    inCallbacks_ = false;
    // The whole run's time is taken off the calls being timed.
    callTimer_.exclude_since(started);
    request_.set_tracing(tracing);
    KLOG(5, "Done calling {} call-backs for {}", phase, function.ident().text);
    // An ident left with no callbacks is dropped, so the lookups above stay cheap.
    if (callbacks.empty()) table.erase(entry);
}

void ScryRequest::processPendingCallbacks() {
    // Each pending callback is appended after those already held for its ident, then its pending
    // table is cleared.
    for (const auto& [pending, table, phase] :
         {std::tuple{&pendingEnterCallbacks_, &enterCallbacks_, "enter"},
          std::tuple{&pendingLeaveCallbacks_, &leaveCallbacks_, "leave"}}) {
        if (pending->empty()) continue;
        for (auto& [ident, callbacks] : *pending) {
            for (auto& callback : callbacks) {
                KLOG(4, "Adding pending {} callback for {}", phase, ident);
                (*table)[ident].push_back(std::move(callback));
            }
        }
        pending->clear();
    }
}

void ScryRequest::rshutdown() {
    if (collecting()) {
        // Every collector is stopped before any of them reports.
        if (queries_) queries_->rshutdown();
        requestHeaders_.rshutdown();
        const bool withBody = request_.method() != "GET";
        if (withBody) rawPostData_.rshutdown();
        superGlobals_.rshutdown();
        responseHeaders_.rshutdown();
        responseBody_.rshutdown();
        errorHandler_.rshutdown();

        requestHeaders_.report();
        // The report is told whether the method was POST.
        if (withBody) rawPostData_.report(request_.method() == "POST");
        superGlobals_.report();
        responseHeaders_.report();
        responseBody_.report();
        if (queries_) Scry::Sql::send_reports(*queries_, requestId_, request_.globals().messages());
        reportRShutdown();
    }
    // Calls that end after this (destructors at deactivation) belong to no report.
    enabled_ = false;
    // Everything from here runs whether or not the request was collected.
    accessManager_.rshutdown();
    // Plugins hold PHP values: they go while the engine can still free them.
    pluginManager_.rshutdown();
    enterCallbacks_.clear();
    leaveCallbacks_.clear();
    pendingEnterCallbacks_.clear();
    pendingLeaveCallbacks_.clear();
    reset();
}

void ScryRequest::deactivate() {
    // reset() at rshutdown only empties the recorder; here the object itself is destroyed.
    queries_.reset();
}

std::shared_ptr<const Scry::Sql::Backtrace> ScryRequest::backtrace() {
    // The capture starts from the exec handler's top frame; reset() empties the store.
    return backtraces_.capture(request_.globals().execHandler().top_frame());
}

std::vector<std::shared_ptr<ScryFunction>> ScryRequest::functions() const {
    // A copy, so callers walk it without touching the stored vectors; the request's own mirrors
    // come first.
    std::vector<std::shared_ptr<ScryFunction>> all(functions_);
    if (sharedData_) all.insert(all.end(), sharedData_->functions.begin(), sharedData_->functions.end());
    return all;
}

void ScryRequest::reportRShutdown() {
    // Without a message queue nothing is sent, not even the rshutdown data.
    if (!KorvaPHP::message_queue_ready()) return;
    // Calls still open are closed first, so their time counts in the totals below.
    callTimer_.leave_all();
    const auto all = functions();
    if (!all.empty()) {
        auto& message = request_.globals().messages().scryFunctions();
        // The message comes from the globals and may still hold another request's entries, hence
        // Clear.
        message.Clear();
        message.set_access_token(token_text());
        for (const auto& function : all) {
            // Mirrors not called in this request are left out; since reset() zeroes shared mirrors
            // as well, every count is for this request only.
            if (function->calls() == 0) continue;
            auto& entry = *message.add_functions();
            entry.set_name(function->full_name());
            entry.set_call_count(function->calls());
            set_duration(*entry.mutable_duration_inclusive(), function->inclusive());
            set_duration(*entry.mutable_duration_exclusive(), function->exclusive());
            entry.set_user_function(function->is_user());
            if (const ScryUserFunction* user = function->as_user()) {
                entry.set_file(user->file());
                entry.set_first_line(user->line_start());
                entry.set_last_line(user->line_end());
            }
        }
        KorvaPHP::send_to_daemon(Quorix::MessageType::SCRY_FUNCTIONS, requestId_, &message);
    }
    request_.send_rshutdown_data();
}

void ScryRequest::reset() {
    // The records let go of the PHP values they hold while the engine can still free them.
    if (queries_) queries_->reset();
    backtraces_.clear();
    // Shared mirrors are reset too, so the next request's counts start from zero.
    for (const auto& function : functions())
        function->reset();
}
