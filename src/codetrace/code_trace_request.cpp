/*
 * Records one request's code trace into a buffer and sends it to the daemon. Each CT::Request
 * takes the process-wide SharedData (filter, buffers, time of the last trace) from a globals
 * resource slot. activate registers the internal-function filter. rinit decides from the monitor
 * whether to record, allocates the buffer and writes the startup checkpoint, then
 * register_callbacks hooks engine, error and SAPI events, each of which appends a checkpoint
 * through a Writer. A call checkpoint's address is kept in the frame's resource slot so the
 * matching return can close it. rshutdown writes the script-exit and shutdown checkpoints and,
 * when a reason was requested, report sends the header, the trace and the additional data.
 */
#include "codetrace/code_trace_request.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "codetrace/code_trace_filter.h"
#include "codetrace/code_trace_resolver.h"
#include "codetrace/code_trace_settings.h"
#include "codetrace/code_trace_values.h"
#include "codetrace/ct_add_data.h"
#include "codetrace/ct_writer.h"
#include "core/korvaphp_globals.h"
#include "engine/korvaphp_error_handler.h"
#include "engine/korvaphp_exec_handler.h"
#include "engine/korvaphp_php_frame.h"
#include "engine/korvaphp_request.h"
#include "engine/korvaphp_sapi_handler.h"
#include "engine/korvaphp_utils.h"
#include "monitor/monitor_request.h"
#include "ct.pb.h"
#include "support/klogger.h"

namespace CT {

namespace {

// Both ids stay -1 until minit succeeds. function_resource_id is used on functions, for the cached
// filter decision, and on frames, for the open call checkpoint.
int function_resource_id = -1;
int global_resource_id = -1;
// Per-process flags of the trace header.
uint32_t header_flags = 0;
// OR'ed into the header flags by report when the buffer overflowed during recording.
constexpr uint32_t kTruncatedFlag = 4;
constexpr uint32_t kFormatVersion = 1;
constexpr uint32_t kFormatApi = 20250925;
// 524288 bytes is 512 KiB. allocateBuffer raises any smaller configured size to this value.
constexpr size_t kMinimumBufferSize = 524288;

// Decision cache of internal functions in their code-trace slot.
void* const kTraced = reinterpret_cast<void*>(1);
// Both sentinels are non-null and distinct, so a null slot means "not decided yet". Each filtered
// function is matched against the expressions only until its slot is filled.
void* const kNotTraced = reinterpret_cast<void*>(2);

using TraceWriter = Writer<ZvalAccess>;

// A nameless user op array is recorded as an include (INCLUDE_CALL/INCLUDE_RETURN), not as a
// function call.
bool has_name(const KorvaPHP::PhpFunction& function) {
    return !function.function_name.empty();
}

// The place of the call: the caller's file and current line, else the frame's own.
void call_location(const KorvaPHP::PhpFrame& frame, const char*& file, int32_t& line) {
    file = nullptr;
    line = 0;
    if (frame.previous && frame.previous->function && frame.previous->function->is_user()) {
        file = frame.previous->function->file_name.empty() ? nullptr
                                                           : frame.previous->function->file_name.c_str();
        line = static_cast<int32_t>(frame.previous->current_line());
    } else if (frame.function->is_user()) {
        file = frame.function->file_name.empty() ? nullptr : frame.function->file_name.c_str();
        line = static_cast<int32_t>(frame.current_line());
    }
}

// An exception the frame is left with; exit() unwinds with an exception of its own that
// is no exception of the script's.
zend_object* pending_exception(const KorvaPHP::PhpFrame& frame) {
    zend_object* exception = EG(exception);
    // Returns null when the frame is gone, has no execute data, or no exception is pending.
    if (!frame.live() || !frame.execute_data || !exception) return nullptr;
    return zend_is_unwind_exit(exception) || zend_is_graceful_exit(exception) ? nullptr : exception;
}

uint32_t header_type(const uint8_t* header) {
    uint32_t word;
    std::memcpy(&word, header, sizeof word);
    // The first four bytes of the checkpoint header are copied with memcpy because the header need
    // not be aligned. Only the bits under kTypeMask give the checkpoint type.
    return word & Header::kTypeMask;
}

// A variable of the SAPI's environment; the engine hands out a request-allocated copy.
std::optional<std::string> environment(const char* name) {
    // Null means the variable is not set. Otherwise its text is copied into a std::string before
    // efree releases the engine's copy.
    char* value = sapi_getenv(const_cast<char*>(name), std::strlen(name));
    if (!value) return std::nullopt;
    std::string text(value);
    efree(value);
    return text;
}

}  // namespace

// Reason names used in log lines. None maps to the empty string.
const char* get_reason(Reason reason) {
    switch (reason) {
        case Reason::User:
            return "user";
        case Reason::Event:
            return "event";
        case Reason::Request:
            return "request";
        case Reason::None:
            break;
    }
    return "";
}

SharedData::SharedData() = default;
SharedData::~SharedData() = default;

// Both ids must be obtained, or the feature's minit fails. The header flags start at 0 in each
// process.
bool Request::minit() {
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
    header_flags = 0;
    return true;
}

// The first request of a process creates the SharedData and loads its filter. Later requests reuse
// it through the untyped slot, cast back here.
std::shared_ptr<SharedData> Request::shared_data(KorvaPHP::Request& request) {
    std::shared_ptr<void>& slot = request.globals().resource(global_resource_id);
    if (!slot) {
        auto shared = std::make_shared<SharedData>();
        shared->filter = std::make_unique<Filter>();
        shared->filter->load_filters();
        slot = shared;
    }
    return std::static_pointer_cast<SharedData>(slot);
}

// buffer_ is built from shared_->buffers, so this relies on shared_ being initialised before
// buffer_.
Request::Request(KorvaPHP::Request& request)
    : request_(request), shared_(shared_data(request)), buffer_(shared_->buffers) {
    Settings::check_limits();
}

// The process's buffers are released only when this request was not recording, so a process that
// keeps tracing keeps its buffer between requests.
Request::~Request() {
    buffer_.destroy();
    // A process whose requests stop being recorded does not hold a trace buffer.
    if (!active_) shared_->buffers.release();
}

// ---- phases ---------------------------------------------------------------------------

bool Request::activate() {
    // Only the selection of internal functions is registered here: it is made for the
    // process, before the script runs, so a request that observes no calls (HEAD) leaves
    // it to a later one. Recording callbacks wait for a request that records.
    if (request_.tracing())
        request_.globals().execHandler().onInternalFunctionFilter(
            [this](const KorvaPHP::PhpFunction& function) { return filterPhpFunction(function); });
    // Reloads the expressions when the configuration changed. It returns false only when the new
    // document is invalid.
    return shared_->filter->activate(*this);
}

// active_ comes from the monitor's code_trace decision. With request-triggered traces enabled,
// dump_data=1 or dump_data=2 in $_GET or $_POST forces a trace with Reason::Request; when that
// request succeeds, active_ is set even if the monitor did not choose this request.
bool Request::rinit() {
    const auto* monitor = request_.feature<Monitor::Request>();
    active_ = monitor && monitor->code_trace();
    if (Settings::enable_request()) {
        const auto dumpData = [](const char* superglobal) {
            const zend_string* value = KorvaPHP::SuperGlobals::find_string(superglobal, "dump_data");
            return value &&
                   (zend_string_equals_literal(value, "1") || zend_string_equals_literal(value, "2"));
        };
        if (dumpData("_GET") || dumpData("_POST")) request_trace(Reason::Request, true);
    }
    if (!active_) {
        KLOG(3, "Code Tracing is not active for this request");
        return true;
    }
    KLOG(3, "Code Tracing is active for this request");
    // The options are read once per recording request and shared with every Writer below.
    options_ = Settings::recording_options();
    // The request goes on unrecorded: the features after this one still start.
    if (!allocateBuffer() || !onStartup()) {
        active_ = false;
        return true;
    }
    // started_ is set only after the startup checkpoint is written. Every event handler checks it,
    // so nothing is appended before STARTUP.
    started_ = true;
    if (request_.tracing()) register_callbacks();
    return true;
}

// The error, header and output hooks are registered only when their settings are on. The four
// function hooks are always registered and check their settings on each call.
void Request::register_callbacks() {
    auto& globals = request_.globals();
    if (Settings::trace_errors()) {
        globals.errorHandler().onError(
            [this](int type, const char* file, unsigned int line, const char* message) {
                onPhpError(type, file, line, message);
            });
    }
    auto& sapi = globals.sapiHandler();
    if (Settings::trace_headers()) {
        sapi.onSapiHeader([this](sapi_header_struct* header, sapi_header_op_enum operation,
                                 sapi_headers_struct*) { onSapiHeader(header, operation); });
        sapi.onSapiSendHeaders([this](sapi_headers_struct* headers) { onSapiSendHeaders(headers); });
    }
    if (Settings::trace_write()) {
        sapi.onSapiWrite([this](const char* data, size_t length) { onSapiWrite(data, length); });
        sapi.onSapiWriteEnd([this] { onSapiWriteEnd(); });
        sapi.onSapiFlush([this](void*) { onSapiFlush(); });
    }
    auto& exec = globals.execHandler();
    exec.onEnterUserFunction([this](KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
        enterUserFunction(frame, function);
    });
    exec.onLeaveUserFunction([this](const KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
        leaveUserFunction(frame, function);
    });
    exec.onEnterInternalFunction([this](KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
        enterInternalFunction(frame, function);
    });
    exec.onLeaveInternalFunction([this](const KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
        leaveInternalFunction(frame, function);
    });
}

// depth_ > 0 means a traced frame never returned (for example, after exit), so the script-exit
// checkpoint is written here instead.
void Request::rshutdown() {
    if (!started_ || !active_) return;
    if (depth_ > 0) onScriptEnd();
    const bool ended = onShutdown();
    // Nothing is recorded after the trace ended (late output of the engine's own shutdown).
    started_ = false;
    // A trace is sent only if the shutdown checkpoint was written and some reason was requested. A
    // trace recorded without a reason is dropped.
    if (ended && reason_ != Reason::None) report();
}

bool Request::allocateBuffer() {
    // This is a reference into the setting, so the raised minimum is written back. For example, a
    // configured 100000 becomes 524288 and stays so for later requests.
    zend_long& size = Settings::buffer_size();
    if (size < static_cast<zend_long>(kMinimumBufferSize)) {
        size = static_cast<zend_long>(kMinimumBufferSize);
        KLOG(3, "Forcing buffer size to 512KB");
    }
    // The closing checkpoints' room is set aside in the block from the start, so that the
    // block never moves once recording began (links hold addresses inside it).
    if (!buffer_.make_space(static_cast<size_t>(size)) || !buffer_.reserve_tail(Header::kShutdownRoom)) {
        KLOG(1, "Cannot allocate buffer sized {}: {}", size, std::strerror(errno));
        return false;
    }
    KLOG(3, "Allocated Code Trace buffer {} bytes", size);
    return true;
}

// ---- trace requests --------------------------------------------------------------------

bool Request::request_trace(Reason reason, bool force) {
    // With no reason there is nothing to do. A request that is not forced and not active is
    // ignored but still reports success.
    if (reason == Reason::None) return true;
    if (!force && !active_) {
        KLOG(3, "Code Trace request ignored; Code Tracing is not active");
        return true;
    }
    // While a trace is already requested, a second request only raises the reason to a higher enum
    // value. No second CT_REQUESTED message is sent.
    if (reason_ != Reason::None) {
        if (reason > reason_) {
            reason_ = reason;
            KLOG(3, "Code Trace reason changed to more specific \"{}\"", get_reason(reason));
        }
        active_ = true;
        return true;
    }
    // Rate limit: at least max_freq seconds must pass between traces of this process, measured
    // between the creation times of the requests. For example, with max_freq 60 and a last trace
    // 20.5 s earlier, 60 > 20.5, so the request is suppressed.
    const zend_long maxFreq = Settings::max_freq();
    if (maxFreq > 0 && shared_ && shared_->lastTrace) {
        const KTime interval = request_.created() - *shared_->lastTrace;
        const double seconds = static_cast<double>(interval.sec) + interval.nsec / 1e9;
        if (static_cast<double>(maxFreq) > seconds) {
            KLOG(3, "Code Trace request suppressed - frequency {} seconds, current interval {} seconds",
                 maxFreq, seconds);
            return force || active_;
        }
    }
    // reason_ is set before the RINIT data is sent, and it is reset if that send fails, so
    // rshutdown will not report.
    reason_ = reason;
    if (!request_.send_rinit_data()) {
        reason_ = Reason::None;
        return false;
    }
    if (!KorvaPHP::message_queue_ready()) return false;
    if (!KorvaPHP::send_to_daemon(Quorix::MessageType::CT_REQUESTED, request_.id(), nullptr)) return false;
    KLOG(3, "Code Trace requested; reason \"{}\"", get_reason(reason));
    // Setting active_ here is what lets a forced request record even when the monitor declined it.
    active_ = true;
    return true;
}

// ---- report ----------------------------------------------------------------------------

bool Request::report() {
    // lastTrace is updated before any send, so the frequency limit also counts a report that then
    // fails.
    if (shared_) shared_->lastTrace = request_.created();
    if (!KorvaPHP::message_queue_ready()) return false;
    MemBuf::Buffer additional;
    const EngineResolver resolver(options_.sourceLines);
    // The additional data is derived from the recorded checkpoints, with the resolver supplying
    // source lines as the options ask. Each failure kind is logged and stops the report.
    const AddDataResult built = build_additional_data(buffer_, resolver, additional);
    switch (built.failure) {
        case AddDataFailure::None:
            break;
        case AddDataFailure::Calculate:
            KLOG(1, "Failed to calculate additional data size for Code Trace");
            KLOG(3, "Invalid Code Trace checkpoint header: {}", built.error);
            return false;
        case AddDataFailure::Allocate:
            KLOG(0, "Failed to allocate additional data buffer (requested size {})", built.size);
            return false;
        case AddDataFailure::Store:
            KLOG(1, "Failed to store additional Code Trace data");
            KLOG(3, "{}", built.error);
            return false;
    }
    KLOG(3, "Allocate Code Trace additional data buffer {} bytes", built.size);
    auto& header = request_.globals().messages().ctHeader();
    header.Clear();
    header.set_flags(header_flags | (truncated_ ? kTruncatedFlag : 0));
    header.set_format_version(kFormatVersion);
    header.set_format_api(kFormatApi);
    header.set_reason(reason_ == Reason::User    ? korva::protobuf::CT::Header::REASON_USER
                      : reason_ == Reason::Event ? korva::protobuf::CT::Header::REASON_EVENT
                                                 : korva::protobuf::CT::Header::REASON_REQUEST);
    // Sizes are sent as 32-bit values. The two bases are the blocks' addresses in this process,
    // sent next to the data that refers to them.
    header.set_trace_size(static_cast<uint32_t>(buffer_.used()));
    header.set_add_data_size(static_cast<uint32_t>(additional.used()));
    header.set_trace_base(reinterpret_cast<uintptr_t>(buffer_.data()));
    header.set_add_data_base(reinterpret_cast<uintptr_t>(additional.data()));
    // Sent in order: CT_HEADER, then CT_DATA, then CT_ADD_DATA. The first failed send stops the
    // rest and returns false.
    if (!KorvaPHP::send_to_daemon(Quorix::MessageType::CT_HEADER, request_.id(), &header)) return false;
    for (const auto& [type, block] : {std::pair{Quorix::MessageType::CT_DATA, buffer_.bytes()},
                                      std::pair{Quorix::MessageType::CT_ADD_DATA, additional.bytes()}}) {
        Quorix::ScryMessageWithId message(type, request_.id(), block.size());
        if (!message.valid()) return false;
        // The body of an empty block is left uncopied.
        if (!block.empty()) std::memcpy(message.body().data(), block.data(), block.size());
        if (!KorvaPHP::send_to_daemon(std::move(message))) return false;
    }
    KLOG(3, "Code Trace sent");
    return true;
}

// ---- recording ---------------------------------------------------------------------------

void Request::now(int64_t& seconds, int32_t& nanoseconds) const {
    // Checkpoint times come from the monotonic clock, not wall time.
    const KTime time = KTime::monotonicClock();
    seconds = time.sec;
    nanoseconds = time.nsec;
}

int64_t Request::memory() const {
    return static_cast<int64_t>(zend_memory_usage(false));
}

// The function hooks need all three conditions. The SAPI handlers check only started_ and active_.
bool Request::recording() const {
    return started_ && active_ && request_.tracing();
}

// Always returns false, so callers can return failed(...) directly. atHeader tells whether the
// header itself could not be created or whether storing its contents failed.
bool Request::failed(CheckpointType type, bool atHeader) const {
    if (atHeader) {
        KLOG(1, "Failed to create {} Code Trace checkpoint (buffer size {} bytes, allocated {} bytes)",
             checkpoint_type_name(static_cast<uint32_t>(type)), buffer_.used(), buffer_.capacity());
    } else {
        KLOG(1, "Failed to store {} Code Trace checkpoint (buffer size {} bytes, allocated {} bytes)",
             checkpoint_type_name(static_cast<uint32_t>(type)), buffer_.used(), buffer_.capacity());
    }
    return false;
}

// Interns text for the request. The same text returns the pointer of its first copy, because
// keptIndex_ looks entries up among the strings held in kept_.
const char* Request::keep(std::string_view text) {
    const auto found = keptIndex_.find(text);
    if (found != keptIndex_.end()) return found->data();
    const std::string& copy = kept_.emplace_back(text);
    keptIndex_.insert(copy);
    return copy.c_str();
}

void Request::enterUserFunction(KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
    if (!recording()) return;
    // depth_ counts every recorded user frame, named or not. leaveUserFunction always decrements
    // it, so the two stay balanced even when a setting skips the checkpoint.
    ++depth_;
    if (has_name(function)) {
        if (Settings::trace_user_functions())
            onPhpFunctionCall(frame, ZEND_ACC_CALL_VIA_TRAMPOLINE | ZEND_ACC_CLOSURE);
    } else if (Settings::trace_includes()) {
        onPhpIncludeCall(frame, function);
    }
}

void Request::leaveUserFunction(const KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
    if (!recording()) return;
    if (has_name(function)) {
        if (Settings::trace_user_functions()) onPhpFunctionReturn(frame, function);
    } else if (Settings::trace_includes()) {
        onPhpIncludeReturn(frame);
    }
    leave_traced_frame();
}

void Request::enterInternalFunction(KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
    // Only functions the exec handler marked as filtered are considered.
    if (!recording() || !Settings::trace_internal_functions() || !function.filtered) return;
    void* decision = function.get_resource(function_resource_id);
    if (!decision) {
        // The filter runs once per function and its result is cached in the function's slot. For
        // example, with the expression "str.*", strlen gets kTraced and count gets kNotTraced.
        decision = shared_->filter->function_match(function) ? kTraced : kNotTraced;
        function.set_resource(function_resource_id, decision);
    }
    if (decision != kTraced) return;
    // Only traced internal calls count toward depth_, which matches leaveInternalFunction checking
    // the same cached decision.
    ++depth_;
    onPhpFunctionCall(frame, ZEND_ACC_CALL_VIA_TRAMPOLINE);
}

void Request::leaveInternalFunction(const KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
    if (!recording() || !Settings::trace_internal_functions() || !function.filtered) return;
    if (function.get_resource(function_resource_id) != kTraced) return;
    onPhpFunctionReturn(frame, function);
    leave_traced_frame();
}

void Request::leave_traced_frame() {
    // When the outermost traced frame returns (depth 1 → 0), the script-exit checkpoint is
    // written. A depth already at 0 stays 0.
    if (depth_ > 0 && --depth_ == 0) onScriptEnd();
}

bool Request::onPhpFunctionCall(KorvaPHP::PhpFrame& frame, uint32_t skippedFlags) {
    // Once the buffer overflowed, no more checkpoints are written.
    if (buffer_.overflow() || !frame.execute_data) return false;
    const zend_function* function = frame.execute_data->func;
    if (!function || (function->common.fn_flags & skippedFlags)) return false;
    const char* file;
    int32_t line;
    call_location(frame, file, line);
    const bool withArguments = Settings::trace_arguments();
    const ZvalAccess::Value self{frame.this_};
    const ZvalAccess::Value arguments{nullptr, &frame};
    TraceWriter writer(buffer_, options_, *this);
    // The object is passed only when arguments are traced and there is a $this. That is also what
    // makes the failure a MethodCall rather than a FunctionCall.
    uint8_t* header = writer.call(function, file, line, withArguments && frame.this_ ? &self : nullptr,
                                  withArguments ? &arguments : nullptr);
    if (!header)
        return failed(
            withArguments && frame.this_ ? CheckpointType::MethodCall : CheckpointType::FunctionCall,
            writer.failed_at_header());
    // The frame keeps the call checkpoint's address so onPhpFunctionReturn can find and close it.
    frame.set_resource(function_resource_id, header);
    return true;
}

bool Request::onPhpFunctionReturn(const KorvaPHP::PhpFrame& frame, const KorvaPHP::PhpFunction& function) {
    if (buffer_.overflow()) return false;
    const auto* call = static_cast<const uint8_t*>(frame.get_resource(function_resource_id));
    // A frame can return without a call checkpoint, for example when it was entered before
    // recording started or when its call write failed.
    if (!call) {
        KLOG(5, "No FUNCTION_CALL checkpoint for {}", function.full_name().view());
        return false;
    }
    const uint32_t type = header_type(call);
    if (type != static_cast<uint32_t>(CheckpointType::FunctionCall) &&
        type != static_cast<uint32_t>(CheckpointType::MethodCall)) {
        KLOG(1, "Invalid checkpoint type; expected FUNCTION_CALL or METHOD_CALL, got {}",
             checkpoint_type_name(type));
        return false;
    }
    TraceWriter writer(buffer_, options_, *this);
    // A pending script exception closes the call with FunctionException instead of FunctionReturn.
    // The exception object is included only when trace_exceptions is on.
    if (zend_object* pending = pending_exception(frame)) {
        zval exception;
        ZVAL_OBJ(&exception, pending);
        const ZvalAccess::Value thrown{&exception};
        if (!writer.closing(CheckpointType::FunctionException, call,
                            Settings::trace_exceptions() ? &thrown : nullptr))
            return failed(CheckpointType::FunctionException, writer.failed_at_header());
        return true;
    }
    // The return value is recorded only when it was set, that is, not IS_UNDEF.
    const bool withValue =
        Settings::trace_return_values() && frame.return_value && Z_TYPE_P(frame.return_value) != IS_UNDEF;
    const ZvalAccess::Value returned{frame.return_value};
    if (!writer.closing(CheckpointType::FunctionReturn, call, withValue ? &returned : nullptr))
        return failed(CheckpointType::FunctionReturn, writer.failed_at_header());
    return true;
}

bool Request::onPhpIncludeCall(KorvaPHP::PhpFrame& frame, const KorvaPHP::PhpFunction& function) {
    if (buffer_.overflow()) return false;
    const char* file;
    int32_t line;
    call_location(frame, file, line);
    TraceWriter writer(buffer_, options_, *this);
    uint8_t* header =
        writer.include_call(file, line, function.file_name.empty() ? nullptr : function.file_name.c_str());
    if (!header) return failed(CheckpointType::IncludeCall, writer.failed_at_header());
    // The include checkpoint is kept on the frame so onPhpIncludeReturn can close it.
    frame.set_resource(function_resource_id, header);
    return true;
}

bool Request::onPhpIncludeReturn(const KorvaPHP::PhpFrame& frame) {
    if (buffer_.overflow()) return false;
    const auto* include = static_cast<const uint8_t*>(frame.get_resource(function_resource_id));
    if (!include) {
        KLOG(1, "No INCLUDE_CALL checkpoint");
        return false;
    }
    const uint32_t type = header_type(include);
    if (type != static_cast<uint32_t>(CheckpointType::IncludeCall)) {
        KLOG(1, "Invalid checkpoint type; expected INCLUDE_CALL, got {}", checkpoint_type_name(type));
        return false;
    }
    TraceWriter writer(buffer_, options_, *this);
    if (zend_object* pending = pending_exception(frame)) {
        zval exception;
        ZVAL_OBJ(&exception, pending);
        const ZvalAccess::Value thrown{&exception};
        if (!writer.closing(CheckpointType::IncludeException, include,
                            Settings::trace_exceptions() ? &thrown : nullptr))
            return failed(CheckpointType::IncludeException, writer.failed_at_header());
        return true;
    }
    if (!writer.include_return(include))
        return failed(CheckpointType::IncludeReturn, writer.failed_at_header());
    return true;
}

void Request::onPhpError(int type, const char* file, unsigned int line, const char* message) {
    if (!recording() || buffer_.overflow()) return;
    TraceWriter writer(buffer_, options_, *this);
    // The file name is interned with keep. The message is passed as is.
    if (!writer.script_error(file ? keep(file) : nullptr, static_cast<int32_t>(line), type, message))
        failed(CheckpointType::ScriptError, writer.failed_at_header());
}

void Request::onSapiHeader(sapi_header_struct* header, sapi_header_op_enum operation) {
    if (!started_ || !active_ || buffer_.overflow()) return;
    const auto op = static_cast<uint8_t>(operation);
    // Text is recorded only for operations 0 to 2 and only when the header carries text. Other
    // operations are recorded without text.
    const bool withText = op <= 2 && header && header->header;
    TraceWriter writer(buffer_, options_, *this);
    if (!writer.header(op, withText ? header->header : "", withText ? header->header_len : 0))
        failed(CheckpointType::SapiHeader, writer.failed_at_header());
}

void Request::onSapiSendHeaders(sapi_headers_struct* headers) {
    if (!started_ || !active_ || buffer_.overflow() || !headers) return;
    TraceWriter writer(buffer_, options_, *this);
    if (!writer.send_headers(headers->http_response_code, headers->http_status_line))
        failed(CheckpointType::SapiSendHeaders, writer.failed_at_header());
}

void Request::onSapiWrite(const char* data, size_t length) {
    if (!started_ || !active_ || buffer_.overflow()) return;
    TraceWriter writer(buffer_, options_, *this);
    uint8_t* header = writer.write_start(data, length);
    if (!header) {
        failed(CheckpointType::SapiWriteStart, writer.failed_at_header());
        return;
    }
    // The open SAPI_WRITE_START stays here until onSapiWriteEnd closes it. A second write before
    // the end replaces it.
    openWrite_ = header;
}

void Request::onSapiWriteEnd() {
    if (!started_ || !active_ || buffer_.overflow()) return;
    if (!openWrite_) {
        KLOG(1, "No SAPI_WRITE_START checkpoint");
        return;
    }
    // exchange clears the open write, so a repeated end logs a missing start instead of closing
    // the same write twice.
    const uint8_t* start = std::exchange(openWrite_, nullptr);
    TraceWriter writer(buffer_, options_, *this);
    if (!writer.write_end(start)) failed(CheckpointType::SapiWriteEnd, writer.failed_at_header());
}

void Request::onSapiFlush() {
    if (!started_ || !active_ || buffer_.overflow()) return;
    TraceWriter writer(buffer_, options_, *this);
    if (!writer.flush()) failed(CheckpointType::SapiFlush, writer.failed_at_header());
}

int Request::user_event(std::string_view name) {
    if (!started_ || !active_ || !Settings::trace_events() || buffer_.overflow()) return 0;
    TraceWriter writer(buffer_, options_, *this);
    // The event is written with events_ + 1, and the counter grows only on success, so recorded
    // events are numbered 1, 2, 3 with no gaps.
    if (!writer.user_event(keep(name), events_ + 1)) {
        failed(CheckpointType::UserEvent, writer.failed_at_header());
        return 0;
    }
    return ++events_;
}

bool Request::onStartup() {
    const sapi_request_info& info = SG(request_info);
    std::optional<std::string> url;
    // The URL is the first of these environment variables that is set. Failing that,
    // $_SERVER["PHP_SELF"] is used, then the translated path.
    for (const char* name : {"HTTP_X_REWRITE_URL", "REQUEST_URI", "ORIG_PATH_INFO", "PHP_SELF"}) {
        if ((url = environment(name))) break;
    }
    if (!url) {
        const zend_string* self = KorvaPHP::SuperGlobals::find_string("_SERVER", "PHP_SELF");
        if (self) {
            url.emplace(ZSTR_VAL(self), ZSTR_LEN(self));
        } else if (info.path_translated) {
            url.emplace(info.path_translated);
        }
    }
    const char* keptUrl = url ? keep(*url) : nullptr;
    // The request URI falls back to the URL. The host comes from HTTP_HOST, else from the
    // request's own host.
    const char* requestUri = info.request_uri ? keep(info.request_uri) : keptUrl;
    const std::optional<std::string> host = environment("HTTP_HOST");
    TraceWriter writer(buffer_, options_, *this);
    if (!writer.startup(requestUri, keptUrl, keep(host ? *host : request_.host()), keep(request_.method())))
        return failed(CheckpointType::Startup, writer.failed_at_header());
    return true;
}

bool Request::onScriptEnd() {
    // The script-exit checkpoint is written at most once, whether it comes from the last traced
    // frame or from rshutdown.
    if (scriptExit_) return true;
    if (buffer_.overflow()) return false;
    TraceWriter writer(buffer_, options_, *this);
    scriptExit_ = writer.script_exit();
    if (!scriptExit_) return failed(CheckpointType::ScriptExit, writer.failed_at_header());
    return true;
}

bool Request::onShutdown() {
    // After an overflow the trace is still closed and sent, marked truncated.
    if (buffer_.overflow()) {
        KLOG(1, "Code Trace buffer overflow at size {} bytes (allocated {} bytes)", buffer_.used(),
             buffer_.capacity());
        truncated_ = true;
    }
    const size_t required = buffer_.used() + Header::kShutdownRoom;
    KLOG(3, "Required buffer size {} bytes (allocated {}) for TIME_SHUTDOWN checkpoint", required,
         buffer_.used());
    // Taking the max of required and capacity means the block never shrinks. It grows only when
    // the used bytes plus the shutdown room no longer fit.
    if (!buffer_.make_space(std::max(required, buffer_.capacity()))) {
        KLOG(1, "Cannot re-allocate buffer for size {} bytes: {}", required, std::strerror(errno));
        return false;
    }
    TraceWriter writer(buffer_, options_, *this);
    if (!writer.shutdown()) return failed(CheckpointType::Shutdown, writer.failed_at_header());
    return true;
}

// The exec handler's internal-function filter callback. It runs the filter directly, without the
// per-function cache.
bool Request::filterPhpFunction(const KorvaPHP::PhpFunction& function) const {
    return shared_->filter->function_match(function);
}

}  // namespace CT
