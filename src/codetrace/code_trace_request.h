#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "codetrace/ct_format.h"
#include "codetrace/membuf.h"
#include "core/php_engine.h"
#include "engine/korvaphp_feature_request.h"
#include "support/ktime.h"

namespace KorvaPHP {
class PhpFrame;
class PhpFunction;
class Request;
}  // namespace KorvaPHP

namespace CT {

class Filter;

// Why a trace is sent; a larger value is the more specific reason.
enum class Reason : uint8_t { User = 0, Event = 1, Request = 2, None = 3 };
const char* get_reason(Reason reason);

// What the requests of one process share.
struct SharedData {
    SharedData();
    ~SharedData();
    // Creation time of the request whose trace was last reported; none before the first, so
    // that a process started soon after boot is not taken to have traced at time zero.
    std::optional<KTime> lastTrace;
    std::unique_ptr<Filter> filter;
    // Source of the trace buffers; keeps the last one while requests keep being recorded.
    MemBuf::KeepingAllocator buffers;
};

// Code tracing's part of one request: decides at request start whether the request is
// recorded, records its checkpoints, and sends the trace at its end when somebody asked.
class Request final : public KorvaPHP::FeatureRequest, private Stamps {
  public:
    explicit Request(KorvaPHP::Request& request);
    ~Request() override;

    // Takes the function and process resource slots.
    static bool minit();

    bool activate() override;
    bool rinit() override;
    void rshutdown() override;

    bool request_trace(Reason reason, bool force);
    // The event's sequence number, or 0 when nothing was recorded.
    int user_event(std::string_view name);
    bool filterPhpFunction(const KorvaPHP::PhpFunction& function) const;
    bool allocateBuffer();
    bool report();

  private:
    // Stamps.
    void now(int64_t& seconds, int32_t& nanoseconds) const override;
    int64_t memory() const override;

    void register_callbacks();
    bool recording() const;

    void enterUserFunction(KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function);
    void leaveUserFunction(const KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function);
    void enterInternalFunction(KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function);
    void leaveInternalFunction(const KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function);
    void onPhpError(int type, const char* file, unsigned int line, const char* message);
    void onSapiHeader(sapi_header_struct* header, sapi_header_op_enum operation);
    void onSapiSendHeaders(sapi_headers_struct* headers);
    void onSapiWrite(const char* data, size_t length);
    void onSapiWriteEnd();
    void onSapiFlush();

    bool onPhpFunctionCall(KorvaPHP::PhpFrame& frame, uint32_t skippedFlags);
    bool onPhpFunctionReturn(const KorvaPHP::PhpFrame& frame, const KorvaPHP::PhpFunction& function);
    bool onPhpIncludeCall(KorvaPHP::PhpFrame& frame, const KorvaPHP::PhpFunction& function);
    bool onPhpIncludeReturn(const KorvaPHP::PhpFrame& frame);
    bool onStartup();
    bool onScriptEnd();
    bool onShutdown();
    void leave_traced_frame();
    // Logs a checkpoint that did not fit.
    bool failed(CheckpointType type, bool atHeader) const;
    // A copy of `text` that lives as long as the request object (the trace points to it).
    const char* keep(std::string_view text);

    static std::shared_ptr<SharedData> shared_data(KorvaPHP::Request& request);

    KorvaPHP::Request& request_;
    bool started_ = false;
    std::shared_ptr<SharedData> shared_;
    MemBuf::Buffer buffer_;
    bool truncated_ = false;
    int32_t depth_ = 0;
    uint8_t* openWrite_ = nullptr;
    uint8_t* scriptExit_ = nullptr;
    bool active_ = false;
    Reason reason_ = Reason::None;
    int32_t events_ = 0;
    // Texts the trace points to that the engine may free before the trace is sent.
    std::deque<std::string> kept_;
    std::unordered_set<std::string_view> keptIndex_;
    Options options_;
};

}  // namespace CT
