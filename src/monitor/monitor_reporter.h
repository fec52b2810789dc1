#pragma once

#include <cstdint>
#include <string_view>

#include "core/php_engine.h"
#include "transport/quorix_message.h"

namespace korva::protobuf::Monitor {
class Event;
}
namespace KorvaPHP {
class PhpFrame;
}

namespace Monitor {

class Request;
class Rule;

// What a script passes with a custom event.
struct CustomEvent {
    std::string_view type;
    std::string_view text;
    int64_t severity = -2;
    const zval* userData = nullptr;  // null when not given
};

// Turns rule matches into messages to the daemon. Before the first event of a
// request it announces the request (RINIT_DATA) and sends its superglobals.
class Reporter {
  public:
    bool activate(Request& request);
    void reset() {}

    bool prepare(Request& request);
    bool send_server_vars(Request& request);

    void slow_function_exec_event(const Rule& rule, Request& request, const KorvaPHP::PhpFrame& frame);
    void function_error_event(const Rule& rule, Request& request, const KorvaPHP::PhpFrame& frame);
    void slow_request_event(const Rule& rule, Request& request);
    void high_memory_usage_event(const Rule& rule, Request& request);
    void php_error_event(const Rule& rule, Request& request, int type, const char* file, unsigned int line,
                         const char* message);
    void custom_event(const Rule& rule, Request& request, const CustomEvent& event);

  private:
    // The reusable event, cleared and filled with what every event carries; null when
    // the daemon cannot be told (no worker, or announcing the request failed).
    korva::protobuf::Monitor::Event* begin_event(const Rule& rule, Request& request);
    // Builds the event of `type` with `fill` and sends it, unless another event is being built.
    template <typename Fill>
    void report(const Rule& rule, Request& request, Quorix::MessageType type, Fill&& fill);

    bool building_ = false;
    bool requestAnnounced_ = false;
    bool superglobalsSent_ = false;
};

}  // namespace Monitor
