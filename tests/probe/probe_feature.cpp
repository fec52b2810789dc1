// A recording feature compiled into test builds only (QUORIX_TEST_PROBE): when
// the file "quorix-probe.log" exists in "quorix.tmp_dir", it registers with every
// engine hook and appends one line per event it sees, so that tests can check
// callback order, forced ends and bailouts without a real feature.

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/korvaphp_features.h"
#include "core/korvaphp_globals.h"
#include "engine/korvaphp_error_handler.h"
#include "engine/korvaphp_exec_handler.h"
#include "engine/korvaphp_php_exception.h"
#include "engine/korvaphp_request.h"
#include "engine/korvaphp_sapi_handler.h"

namespace TestProbe {

namespace {

// Log of the current request; null when the probe file was missing, which turns every note() into
// a no-op.
std::FILE* out = nullptr;

// Formats one line, appends a newline, writes it and flushes at once, so lines already written are
// in the file even if the process dies later in the request.
template <typename... Args>
void note(fmt::format_string<Args...> format, Args&&... args) {
    if (!out) return;
    const std::string line = fmt::format(format, std::forward<Args>(args)...) + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

// Counts frames by following previous links, the given frame included, so a frame with no previous
// one has depth 1.
size_t depth(const KorvaPHP::PhpFrame& frame) {
    size_t frames = 0;
    for (const KorvaPHP::PhpFrame* at = &frame; at; at = at->previous)
        ++frames;
    return frames;
}

std::string_view name(const KorvaPHP::PhpFunction& function) {
    return function.full_name().view();
}

void activate(KorvaPHP::Request& request) {
    const std::string path = KorvaPHP::Globals::tmpdir() + "quorix-probe.log";
    // "r+" neither creates nor truncates, so the probe records only when a test has created the
    // file, and seeking to the end appends after earlier requests' lines.
    out = std::fopen(path.c_str(), "r+");
    if (!out) return;
    std::fseek(out, 0, SEEK_END);
    note("activate {} {}", request.id(), request.tracing() ? "tracing" : "not-tracing");

    auto& exec = request.globals().execHandler();
    // The general hooks and the strtoupper-only ones are both registered, so a strtoupper() call
    // is recorded by each and tests can check their relative order.
    exec.onEnterUserFunction([](KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
        note("enter-user {} depth={}", name(function), depth(frame));
    });
    exec.onReturnUserFunction([](const KorvaPHP::PhpFrame&, KorvaPHP::PhpFunction& function) {
        note("return-user {}", name(function));
    });
    exec.onLeaveUserFunction([](const KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
        note("leave-user {} live={}", name(function), frame.live() ? 1 : 0);
    });
    exec.onEnterInternalFunction([](KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
        note("enter-internal {} depth={}", name(function), depth(frame));
    });
    exec.onEnterInternalFunction("strtoupper", [](KorvaPHP::PhpFrame&, KorvaPHP::PhpFunction& function) {
        note("enter-by-name {}", name(function));
    });
    exec.onLeaveInternalFunction("strtoupper",
                                 [](const KorvaPHP::PhpFrame&, KorvaPHP::PhpFunction& function) {
                                     note("leave-by-name {}", name(function));
                                 });
    exec.onLeaveInternalFunction([](const KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
        note("leave-internal {} live={}", name(function), frame.live() ? 1 : 0);
    });

    auto& errors = request.globals().errorHandler();
    errors.onError([](int type, const char*, unsigned int line, const char* message) {
        note("error {} line={} {}", KorvaPHP::ErrorHandler::php_error_type_str(type), line, message);
    });
    errors.onException(
        [](const KorvaPHP::PhpException& exception) { note("exception{}", exception.dump()); });

    auto& sapi = request.globals().sapiHandler();
    // The header or its text may be null, in which case an empty text is written.
    sapi.onSapiHeader([](sapi_header_struct* header, sapi_header_op_enum operation, sapi_headers_struct*) {
        note("header op={} {}", static_cast<int>(operation),
             header && header->header ? std::string_view(header->header, header->header_len) : "");
    });
    sapi.onSapiSendHeaders(
        [](sapi_headers_struct* headers) { note("send-headers code={}", headers->http_response_code); });
    sapi.onSapiWrite([](const char*, size_t length) { note("write {}", length); });
    sapi.onSapiWriteEnd([] { note("write-end"); });
    sapi.onSapiFlush([](void*) { note("flush"); });
}

// Records how many frames are still open at request shutdown, or 0 when there is no top frame.
void rshutdown(KorvaPHP::Request& request) {
    const auto* top = request.globals().execHandler().top_frame();
    note("rshutdown open-frames={}", top ? depth(*top) : 0);
}

void deactivate() {
    note("deactivate");
    // Closing and clearing out makes later notes no-ops until the next activate() opens the file
    // again.
    if (out) std::fclose(out);
    out = nullptr;
}

// Forwards the request callbacks to the free functions; activate() returns true whether or not the
// file was opened.
class ProbeRequest final : public KorvaPHP::FeatureRequest {
  public:
    explicit ProbeRequest(KorvaPHP::Request& request) : request_(request) {}
    bool activate() override {
        TestProbe::activate(request_);
        return true;
    }
    void rshutdown() override { TestProbe::rshutdown(request_); }
    void deactivate() override { TestProbe::deactivate(); }

  private:
    KorvaPHP::Request& request_;
};

// Always enabled; it does nothing at module start and end and only creates a ProbeRequest for each
// request.
class Probe final : public KorvaPHP::Feature {
  public:
    bool enabled() const override { return true; }
    bool minit(int, int) override { return true; }
    void mshutdown(int, int) override {}
    std::unique_ptr<KorvaPHP::FeatureRequest> create_request(KorvaPHP::Request& request) override {
        return std::make_unique<ProbeRequest>(request);
    }
};

// Registers the feature, with rank Recorder, while static objects are initialized.
const KorvaPHP::Features::Registration registration(KorvaPHP::FeatureRank::Recorder,
                                                    std::make_unique<Probe>());

}  // namespace

}  // namespace TestProbe
