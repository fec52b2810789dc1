/*
 * Holds what lives for the whole process (temp directory, host and node name, the ZeroMQ context,
 * cached SAPI checks, the resource-slot counter) in statics that outlive the Globals object. The
 * static minit runs settings, the context, the SAPI profile, the handlers and then the features in
 * that order, stopping at the first failure. shutdown drains the message queue before it drops the
 * configuration and the context. For each request, activate creates the message queue the first
 * time and then the Request. activate and rinit call the error, SAPI, exec and sensitive-data
 * handlers in that order, and rshutdown and deactivate call them in reverse.
 */
#include "core/korvaphp_globals.h"

#include <cstdlib>

#include "config/korvaphp_config.h"
#include "core/korvaphp_features.h"
#include "core/korvaphp_settings.h"
#include "core/php_engine.h"
#include "engine/korvaphp_error_handler.h"
#include "engine/korvaphp_exec_handler.h"
#include "engine/korvaphp_request.h"
#include "engine/korvaphp_sapi_handler.h"
#include "engine/korvaphp_sensitive_data.h"
#include "jq/jq_zmq.h"
#include "transport/korvaphp_message_queue.h"
#include "support/klog_repeat_limit.h"
#include "support/klogger.h"
#include "support/kutils.h"
#include "transport/quorix_message.h"
#include "transport/zmq_owners.h"

namespace KorvaPHP {

namespace {

// Matched exactly against the SAPI name; "cli" is not here, so on the command line tracing is off
// and only the Job Queue can stay on.
constexpr const char* kSupportedSapis[] = {"apache2handler", "fpm-fcgi", "cli-server", "cgi-fcgi"};

// What exists once per process, whatever the life of the Globals object.
struct ProcessStatics {
    // Set in minit; shutdown passes true to terminate() only in the process that ran minit, not in
    // forked children.
    int startupPid = 0;
    // Reset on every minit; hands out slot numbers 0 to kResourceSlots-1.
    int nextResourceId = 0;
    std::string tmpdir = "/tmp/";
    std::optional<std::string> hostName;
    std::optional<std::string> nodeName;
    // Owned by the process whose pid is in zeromqOwner; zeromq_ctx() replaces it in any other
    // process.
    std::unique_ptr<ZMQ::Context> zeromq;
    int zeromqOwner = 0;  // the process that created `zeromq`
    // Both SAPI answers are computed once and never reset, so later calls return the first result.
    std::optional<bool> supportedSapi;
    std::optional<bool> cliMode;
};

ProcessStatics& statics() {
    static ProcessStatics instance;
    return instance;
}

std::string_view sapi_name() {
    // A null SAPI name gives an empty view, which matches no supported name and not "cli".
    return sapi_module.name ? std::string_view(sapi_module.name) : std::string_view();
}

}  // namespace

// The four engine handlers get a back reference to this object; the Job Queue connector handler
// does not.
Globals::Globals()
    : errorHandler_(std::make_unique<ErrorHandler>(*this)),
      sapiHandler_(std::make_unique<SapiHandler>(*this)),
      execHandler_(std::make_unique<ExecHandler>(*this)),
      sensitiveDataHandler_(std::make_unique<SensitiveDataHandler>(*this)),
      jqConnectorHandler_(std::make_unique<JQ::ConnectorHandler>()) {}

// Members go in reverse order: the slots (last first), the request, the handlers, the messages.
Globals::~Globals() = default;

Globals* Globals::instance() {
    return KORVAPHP_G(globals);
}

bool Globals::init() {
    initialized_ = true;
    return true;
}

void Globals::done() {
    initialized_ = false;
}

// ---- process start and end ------------------------------------------------------

bool Globals::startup(_zend_extension*) {
    // When the extension is disabled, startup succeeds without starting the exec handler.
    return !KORVAPHP_G(enabled) || ExecHandler::startup();
}

bool Globals::minit(int type, int moduleNumber) {
    auto& process = statics();
    process.startupPid = KUtils::get_pid();
    process.nextResourceId = 0;
    // Apache starts the module again in the same process on a reload, with new settings.
    process.nodeName.reset();
    // Each step must succeed for the next to run; features start last so they see the flags
    // decide_sapi_profile has just rewritten.
    if (!init_globals()) return false;
    if (!create_zeromq_context()) return false;
    bool startTracing = false;
    if (!decide_sapi_profile(startTracing)) return false;
    if (startTracing && !start_handlers()) return false;
    return Features::minit(type, moduleNumber);
}

bool Globals::init_globals() {
    auto& process = statics();
    // The setting wins over TMPDIR, which wins over "/tmp/"; for example, an empty setting with
    // TMPDIR=/var/tmp gives "/var/tmp/".
    std::string_view dir = setting_text(KORVAPHP_G(tmp_dir));
    const char* environment = std::getenv("TMPDIR");
    if (dir.empty() && environment) dir = environment;
    process.tmpdir = dir.empty() ? "/tmp/" : std::string(dir);
    // back() is safe here because tmpdir is never empty after the line above.
    if (process.tmpdir.back() != '/') process.tmpdir += '/';
    KLOG(3, "Using TMPDIR {}", process.tmpdir);

    process.hostName = KUtils::getHostname();
    if (!process.hostName) {
        KLOG(0, "Failed to get host name");
        return false;
    }
    KLOG(3, "Using host name {}", *process.hostName);
    return true;
}

bool Globals::create_zeromq_context() {
    auto& process = statics();
    KLOG(3, "Creating ZeroMQ context");
    // Dropping the old context first means a second minit in the same process never keeps two
    // contexts.
    process.zeromq.reset();
    auto context = std::make_unique<ZMQ::Context>();
    if (!context->valid()) {
        KLOG(0, "Failed to create ZeroMQ context: {}", ZMQ::errnoAsString(context->lastErrno()));
        return false;
    }
    process.zeromq = std::move(context);
    process.zeromqOwner = KUtils::get_pid();
    KLOG(2, "Created 0MQ context (0MQ API: {})", Quorix::kProtocolApi);
    return true;
}

// Decides which features run in this SAPI; `startTracing` says whether the tracing
// features (and so the engine hooks they need) run.
bool Globals::decide_sapi_profile(bool& startTracing) {
    const bool supported = isSupportedSapi();
    // For example, with jobqueue_enable on under "cli", the SAPI is unsupported but CLI mode keeps
    // the Job Queue on; under an unknown SAPI it is turned off.
    if (!KORVAPHP_G(jobqueue_enable) || !(supported || isCliMode())) {
        KLOG(-1, "Quorix Job Queue disabled for this SAPI");
        KORVAPHP_G(jobqueue_enable) = false;
    }
    // Returns success with startTracing still false, so minit skips the handlers but still starts
    // the features.
    if (!KORVAPHP_G(scry_enable) && !KORVAPHP_G(codetracing_enable) && !KORVAPHP_G(monitor_enable)) {
        KORVAPHP_G(enabled) = false;
        KLOG(-1, "Quorix tracing disabled because all the tracing functions are disabled");
        return true;
    }
    KORVAPHP_G(enabled) = true;
    // In an unsupported SAPI every tracing flag is cleared, so MINFO and the request hooks see
    // tracing as off.
    if (!supported) {
        KLOG(-1, "Quorix tracing disabled for this SAPI");
        KORVAPHP_G(enabled) = false;
        KORVAPHP_G(scry_enable) = false;
        KORVAPHP_G(codetracing_enable) = false;
        KORVAPHP_G(monitor_enable) = false;
        return true;
    }
    startTracing = true;
    return true;
}

bool Globals::start_handlers() {
    Globals* globals = instance();
    if (!globals) return false;
    // && stops at the first handler that fails, so later handlers are not started; the
    // configuration cache starts before any of them.
    return Config::minit(std::string(setting_text(KORVAPHP_G(cache_dir)))) &&
           globals->errorHandler().minit() && globals->sapiHandler().minit() &&
           globals->execHandler().minit() && globals->sensitiveDataHandler()->minit();
}

void Globals::mshutdown(int type, int moduleNumber) {
    // Before the early return: the Job Queue also runs where tracing does not (the command line).
    Features::mshutdown(type, moduleNumber);
    Globals* globals = instance();
    // Handlers run only when tracing started, and they stop in the reverse of their start order.
    if (!KORVAPHP_G(enabled) || !globals) return;
    globals->sensitiveDataHandler()->mshutdown();
    globals->execHandler().mshutdown();
    globals->sapiHandler().mshutdown();
    globals->errorHandler().mshutdown();
}

void Globals::shutdown(_zend_extension*) {
    auto& process = statics();
    if (KORVAPHP_G(enabled)) ExecHandler::shutdown();
    // The queue is drained and destroyed before the configuration and the context it depends on.
    if (MessageQueue* queue = MessageQueue::instance()) {
        queue->done();
        MessageQueue::destroyInstance();
    }
    // Only now: a configuration that arrives while the queue drains is still stored and cached.
    if (Config::instance()) Config::mshutdown();
    if (process.zeromq) {
        KLOG(3, "terminating ZeroMQ context");
        // Only the creating process terminates the context; another process abandons its inherited
        // copy instead of tearing it down.
        if (process.zeromqOwner == KUtils::get_pid()) {
            process.zeromq->terminate(KUtils::get_pid() == process.startupPid);
        } else {
            process.zeromq->abandon();
        }
        process.zeromq.reset();
        KLOG(2, "Destroyed 0MQ context");
    }
}

int Globals::get_global_resource_id() {
    auto& process = statics();
    // Gives -1 once all 16 slots are taken; callers must check for it, since resource(-1) converts
    // to a huge index and at() throws.
    if (process.nextResourceId >= kResourceSlots) return -1;
    return process.nextResourceId++;
}

const std::string& Globals::tmpdir() {
    return statics().tmpdir;
}

const std::optional<std::string>& Globals::host_name() {
    return statics().hostName;
}

const std::string& Globals::node_name() {
    auto& process = statics();
    // Computed lazily once per minit: the node_name setting, else the host name, else "korvaphp".
    if (!process.nodeName) {
        std::string_view configured = setting_text(KORVAPHP_G(node_name));
        if (!configured.empty()) {
            process.nodeName = std::string(configured);
        } else if (process.hostName) {
            process.nodeName = *process.hostName;
        } else {
            KLOG(1, "Failed to get node name; using default value");
            process.nodeName = "korvaphp";
        }
        KLOG(3, "Using node name {}", *process.nodeName);
    }
    return *process.nodeName;
}

ZMQ::Context* Globals::zeromq_ctx() {
    auto& process = statics();
    // Pre-forking servers create the context in the parent; a ZeroMQ context does not
    // survive fork(), so each child gets one of its own on first use.
    const int pid = KUtils::get_pid();
    // After a failed re-creation the stored context is null, so later calls return null without
    // trying again.
    if (process.zeromq && process.zeromqOwner != pid) {
        process.zeromq->abandon();
        auto context = std::make_unique<ZMQ::Context>();
        if (!context->valid()) {
            KLOG(0, "Failed to create ZeroMQ context: {}", ZMQ::errnoAsString(context->lastErrno()));
            process.zeromq.reset();
            return nullptr;
        }
        process.zeromq = std::move(context);
        process.zeromqOwner = pid;
        KLOG(3, "Created 0MQ context for process {}", pid);
    }
    return process.zeromq.get();
}

bool Globals::isSupportedSapi() {
    auto& process = statics();
    if (!process.supportedSapi) {
        KLOG(2, "Checking SAPI {}", sapi_name());
        bool supported = false;
        for (const char* name : kSupportedSapis)
            supported = supported || sapi_name() == name;
        process.supportedSapi = supported;
    }
    return *process.supportedSapi;
}

bool Globals::isCliMode() {
    auto& process = statics();
    if (!process.cliMode) {
        // Only the exact name "cli" counts as command-line mode.
        process.cliMode = sapi_name() == "cli";
        if (*process.cliMode) KLOG(2, "Detected PHP CLI Mode");
    }
    return *process.cliMode;
}

// ---- request hooks ----------------------------------------------------------------

bool Globals::activate() {
    MessageQueue* queue = MessageQueue::instance();
    // The queue is created once per process, on the first activate, and takes its daemon URIs and
    // host name from the settings at that moment.
    if (!queue) {
        MessageQueue::Settings settings;
        settings.daemonUri = std::string(setting_text(KORVAPHP_G(daemon_uri)));
        if (KORVAPHP_G(daemon_pub_uri)) settings.daemonPubUri = KORVAPHP_G(daemon_pub_uri);
        settings.hostName = host_name();
        ZMQ::Context* context = zeromq_ctx();
        if (!context) return false;
        queue = MessageQueue::createInstance(*context, std::move(settings));
        if (!queue->init()) return false;
    }
    if (!queue->initialized()) return false;
    // Only the low 16 bits are kept; for example, 65536 becomes 0 and activation fails for that
    // request.
    const auto requestId = static_cast<uint16_t>(queue->nextRequestId() & 0xFFFF);
    if (requestId == 0) return false;
    // The handlers activate before the Request exists; if one fails, no Request is made for this
    // request.
    if (!activate_handlers()) return false;
    request_ = std::make_unique<Request>(*this, requestId);
    return request_->activate();
}

bool Globals::activate_handlers() {
    return errorHandler_->activate() && sapiHandler_->activate() && execHandler_->activate() &&
           sensitiveDataHandler_->activate();
}

bool Globals::rinit() {
    if (!errorHandler_->rinit() || !sapiHandler_->rinit() || !execHandler_->rinit() ||
        !sensitiveDataHandler_->rinit()) {
        return false;
    }
    // With no Request (because activate failed), the handlers still start and the hook reports
    // success.
    if (!request_) return true;
    const bool started = request_->rinit();
    // What PHP did while it read the request, now that the features know the request.
    errorHandler_->pass_on_startup_errors();
    sapiHandler_->pass_on_startup_output();
    return started;
}

void Globals::rshutdown() {
    // The exec handler closes its open calls before the Request's own rshutdown runs.
    execHandler_->end_all_fcalls();
    if (request_) request_->rshutdown();
    sensitiveDataHandler_->rshutdown();
    execHandler_->rshutdown();
    sapiHandler_->rshutdown();
    errorHandler_->rshutdown();
}

void Globals::deactivate() {
    // The Request is destroyed before the handlers deactivate, which is the reverse of activate.
    if (request_) {
        request_->deactivate();
        request_.reset();
    }
    sensitiveDataHandler_->deactivate();
    execHandler_->deactivate();
    sapiHandler_->deactivate();
    errorHandler_->deactivate();
    // Between requests nothing holds a report message, and the next request starts its own
    // allowance of repeated warnings.
    messages_.recycle();
    // The queue ends the request and the repeat limiter resets only after every handler has
    // deactivated.
    if (MessageQueue* queue = MessageQueue::instance()) queue->endRequest();
    KLogRepeatLimit::end_request();
}

}  // namespace KorvaPHP
