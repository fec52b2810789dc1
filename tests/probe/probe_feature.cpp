#include "probe_feature.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/korvaphp_globals.h"
#include "engine/korvaphp_error_handler.h"
#include "engine/korvaphp_exec_handler.h"
#include "engine/korvaphp_php_exception.h"
#include "engine/korvaphp_request.h"
#include "engine/korvaphp_sapi_handler.h"

namespace TestProbe {

namespace {

std::FILE* out = nullptr;

template <typename... Args>
void note(fmt::format_string<Args...> format, Args&&... args) {
    if (!out) return;
    const std::string line = fmt::format(format, std::forward<Args>(args)...) + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

size_t depth(const KorvaPHP::PhpFrame& frame) {
    size_t frames = 0;
    for (const KorvaPHP::PhpFrame* at = &frame; at; at = at->previous) ++frames;
    return frames;
}

std::string_view name(const KorvaPHP::PhpFunction& function) { return function.full_name().view(); }

}  // namespace

void activate(KorvaPHP::Request& request) {
    const std::string path = KorvaPHP::Globals::tmpdir() + "quorix-probe.log";
    out = std::fopen(path.c_str(), "r+");
    if (!out) return;
    std::fseek(out, 0, SEEK_END);
    note("activate {} {}", request.id(), request.tracing() ? "tracing" : "not-tracing");

    auto& exec = request.globals().execHandler();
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
    exec.onLeaveInternalFunction("strtoupper", [](const KorvaPHP::PhpFrame&, KorvaPHP::PhpFunction& function) {
        note("leave-by-name {}", name(function));
    });
    exec.onLeaveInternalFunction([](const KorvaPHP::PhpFrame& frame, KorvaPHP::PhpFunction& function) {
        note("leave-internal {} live={}", name(function), frame.live() ? 1 : 0);
    });

    auto& errors = request.globals().errorHandler();
    errors.onError([](int type, const char*, unsigned int line, const char* message) {
        note("error {} line={} {}", KorvaPHP::ErrorHandler::php_error_type_str(type), line, message);
    });
    errors.onException([](const KorvaPHP::PhpException& exception) {
        note("exception{}", exception.dump());
    });

    auto& sapi = request.globals().sapiHandler();
    sapi.onSapiHeader([](sapi_header_struct* header, sapi_header_op_enum operation, sapi_headers_struct*) {
        note("header op={} {}", static_cast<int>(operation),
             header && header->header ? std::string_view(header->header, header->header_len) : "");
    });
    sapi.onSapiSendHeaders([](sapi_headers_struct* headers) { note("send-headers code={}", headers->http_response_code); });
    sapi.onSapiWrite([](const char*, size_t length) { note("write {}", length); });
    sapi.onSapiWriteEnd([] { note("write-end"); });
    sapi.onSapiFlush([](void*) { note("flush"); });
}

void rshutdown(KorvaPHP::Request& request) {
    const auto* top = request.globals().execHandler().top_frame();
    note("rshutdown open-frames={}", top ? depth(*top) : 0);
}

void deactivate() {
    note("deactivate");
    if (out) std::fclose(out);
    out = nullptr;
}

}  // namespace TestProbe
