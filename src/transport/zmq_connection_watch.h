#pragma once

#include <cstdint>
#include <string>

#include "transport/zmq_owners.h"

namespace ZMQ {

// Follows a socket's connection to its peer through the events ZeroMQ reports on a
// monitor of the socket.
//
// ZeroMQ's I/O thread hands each event over with a blocking send: once about two
// thousand are unread (a few minutes of reconnect attempts to a peer that is down), that
// thread stops, and with it every socket of the context, their close included. The owner
// therefore polls handle() with its other sockets and calls update() whenever it is
// readable.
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

    // The socket that turns readable when events wait; null without a watch.
    void* handle() const { return events_.handle(); }
    // Reads the events that have arrived, without waiting.
    void update();

    // What the events read so far say.
    Peer peer() const { return peer_; }
    // How often an established connection was lost since watch().
    std::uint64_t drops() const { return drops_; }
    // How often the socket completed its handshake with the peer since watch(): only then
    // does the peer hear what the socket tells it on connecting, a SUB socket's
    // subscription for one.
    std::uint64_t handshakes() const { return handshakes_; }
    // Waits up to `timeoutMs` for a handshake; true when one has been seen.
    bool awaitHandshake(long timeoutMs);

  private:
    Socket events_;
    std::string endpoint_;
    Peer peer_ = Peer::Unknown;
    std::uint64_t drops_ = 0;
    std::uint64_t handshakes_ = 0;
};

}  // namespace ZMQ
