#pragma once

#include <string>

#include "transport/zmq_owners.h"

namespace ZMQ {

// Tells whether a socket's connection to its peer is up, from the events ZeroMQ
// reports on a monitor of the socket. Used by the worker to decide whether a
// login still under way at shutdown can finish.
class ConnectionWatch {
public:
    enum class Peer { Unknown, Connected, Unreachable };

    ConnectionWatch() = default;
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

    // Starts watching `socket`; call before it connects so that no event is missed.
    // Without a watch the peer stays Unknown.
    bool watch(const Context& context, Socket& socket);
    // Ends the watch; call before `socket` is closed.
    void stop(Socket& socket);
    // What the events seen so far say; reads the pending ones without waiting.
    Peer peer();

private:
    Socket events_;
    std::string endpoint_;
    Peer peer_ = Peer::Unknown;
};

}  // namespace ZMQ
