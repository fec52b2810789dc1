#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/php_engine.h"

namespace KorvaPHP {

class Globals;
enum class RequestPhase : uint8_t;

// Lets the features see what a request sends to its client: header
// operations, the sending of the headers, output writes and flushes. Four
// entries of sapi_module are replaced for the process; each forwards to the
// entry it replaced. What PHP sends while it starts the request (displayed start-up
// warnings, the headers they make it send) is kept and passed on once the request runs;
// what it sends after the request ended reaches no callback.
class SapiHandler {
  public:
    using HeaderCallback =
        std::function<void(sapi_header_struct*, sapi_header_op_enum, sapi_headers_struct*)>;
    using SendHeadersCallback = std::function<void(sapi_headers_struct*)>;
    using WriteCallback = std::function<void(const char*, size_t)>;
    using WriteEndCallback = std::function<void()>;
    using FlushCallback = std::function<void(void*)>;

    explicit SapiHandler(Globals& globals);
    static SapiHandler* instance();

    bool minit();
    void mshutdown();
    bool activate();
    bool rinit() { return true; }
    // The request runs: the headers sent and the output written while it started reach the
    // callbacks now.
    void pass_on_startup_output();
    void rshutdown() {}
    void deactivate() { reset(); }

    void onSapiHeader(HeaderCallback callback) { append(headerCallbacks_, std::move(callback)); }
    void onSapiSendHeaders(SendHeadersCallback callback) {
        append(sendHeadersCallbacks_, std::move(callback));
    }
    void onSapiWrite(WriteCallback callback) { append(writeCallbacks_, std::move(callback)); }
    void onSapiWriteEnd(WriteEndCallback callback) { append(writeEndCallbacks_, std::move(callback)); }
    void onSapiFlush(FlushCallback callback) { append(flushCallbacks_, std::move(callback)); }
    // True while the SAPI sends the header block: php-cgi and php-fpm write it through
    // ub_write, where it is no part of the response body.
    bool sending_headers() const { return sendingHeaders_; }

    static int header_handler(sapi_header_struct* header, sapi_header_op_enum operation,
                              sapi_headers_struct* headers);
    static int send_headers(sapi_headers_struct* headers);
    static size_t ub_write(const char* text, size_t length);
    static void flush(void* serverContext);

  private:
    template <typename List, typename Callback>
    static void append(List& list, Callback&& callback) {
        if (!callback) throw std::bad_function_call();
        list.push_back(std::forward<Callback>(callback));
    }
    void reset();
    // Where the current request is; Ended without one.
    RequestPhase phase() const;
    void keep_startup_output(const char* text, size_t length);

    // Start-up output is a few warnings; beyond this it is not passed on.
    static constexpr size_t kMaxStartupOutput = 1 << 20;

    Globals& globals_;
    bool headersSentAtStartup_ = false;
    std::string startupOutput_;
    size_t startupOutputDropped_ = 0;
    std::vector<HeaderCallback> headerCallbacks_;
    std::vector<SendHeadersCallback> sendHeadersCallbacks_;
    std::vector<WriteCallback> writeCallbacks_;
    std::vector<WriteEndCallback> writeEndCallbacks_;
    std::vector<FlushCallback> flushCallbacks_;
    bool sendingHeaders_ = false;
};

}  // namespace KorvaPHP
