#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "support/ktime.h"

namespace KorvaPHP {

// What the message queue takes from the settings and the process globals.
struct MessageQueueSettings {
    std::string daemonUri;                    // "quorix.daemon_uri"
    std::optional<std::string> daemonPubUri;  // "quorix.daemon_pub_uri", when set
    std::optional<std::string> hostName;      // the process host name, when known
    // Fixed at 5 s in the product; tests shorten it to keep reconnect cycles quick.
    KTime replyTimeout = KTime(5, 0);
    // ZeroMQ's pause between connection attempts when unset; tests shorten it to make
    // a long outage quickly.
    std::optional<int> reconnectIntervalMs{};
    // Bytes of messages the worker holds at most; beyond it drops the oldest requests.
    std::size_t backlogLimit = 32 * 1024 * 1024;
    // Bytes of messages on their way from the PHP thread to the worker at most: a burst of
    // events is held whole while memory allows; beyond it new messages are dropped and counted.
    std::size_t pipeLimit = 64 * 1024 * 1024;
};

}  // namespace KorvaPHP
