#pragma once

#include <fmt/format.h>

namespace KorvaPHP {

// What the message queue worker does next. The numbers are part of its log lines
// ("STATE: 9 -> 10") and stay as they are.
enum class WorkerState : int {
    Stopped = -1,        // the worker ends
    Idle = 0,            // chooses between logging in and forwarding
    SendLogin = 1,       // sends LOGIN
    AwaitLoginAck = 2,   // waits for LOGIN_ACK
    AskRequestId = 3,    // sends GET_REQUEST_ID
    AwaitRequestId = 4,  // waits for REQUEST_ID
    AskConfId = 5,       // sends GET_CONF_ID
    AwaitConfId = 6,     // waits for CONF_ID
    AskConf = 7,         // sends GET_CONF
    AwaitConf = 8,       // waits for CONF
    Forward = 9,         // forwards the oldest pending message
    AwaitAck = 10,       // waits for its acknowledgement
    Reconnect = 11,      // replaces the daemon sockets
    CleanUp = 12,        // drops what can no longer be delivered
};

// A state that waits for the reply to the request sent by the state before it.
constexpr bool isWaiting(WorkerState state) {
    switch (state) {
        case WorkerState::AwaitLoginAck:
        case WorkerState::AwaitRequestId:
        case WorkerState::AwaitConfId:
        case WorkerState::AwaitConf:
        case WorkerState::AwaitAck:
            return true;
        default:
            return false;
    }
}

}  // namespace KorvaPHP

// States appear in log lines as their numbers.
template <>
struct fmt::formatter<KorvaPHP::WorkerState> : fmt::formatter<int> {
    template <typename FormatContext>
    auto format(KorvaPHP::WorkerState state, FormatContext& context) const {
        return fmt::formatter<int>::format(static_cast<int>(state), context);
    }
};
