/*
 * Follows a socket's connection by attaching a ZeroMQ socket monitor that publishes connection
 * events to a private inproc endpoint, where a PAIR socket reads them. watch() resets the counts,
 * starts the monitor and connects the reader. update() drains whatever events are queued, without
 * blocking, into the peer state and the drop and handshake counts. awaitHandshake() alternates
 * update() with a poll on the reader until a handshake is counted or the time runs out. stop()
 * detaches the monitor and closes the reader.
 */
#include "transport/zmq_connection_watch.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "support/ktime.h"

namespace ZMQ {

namespace {

// Only these four events are reported by the monitor, so update() never sees other ids.
constexpr int kWatchedEvents =
    ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED;

std::string next_monitor_endpoint() {
    // Each watch needs its own inproc name, since ZeroMQ binds the monitor's PAIR socket to it;
    // the atomic counter keeps names distinct across threads, giving "-0", "-1" and so on.
    static std::atomic<unsigned> counter{0};
    return "inproc://quorix-connection-watch-" + std::to_string(counter++);
}

}  // namespace

bool ConnectionWatch::watch(const Context& context, Socket& socket) {
    // Reset here so that peer(), drops() and handshakes() describe only this watch.
    peer_ = Peer::Unknown;
    drops_ = 0;
    handshakes_ = 0;
    endpoint_ = next_monitor_endpoint();
    if (zmq_socket_monitor(socket.handle(), endpoint_.c_str(), kWatchedEvents) != 0) return false;
    events_ = Socket(context, ZMQ_PAIR);
    // Linger 0 so that closing the reader never waits on pending messages.
    if (!events_.valid() || !events_.setLinger(0) || !events_.connect(endpoint_)) {
        // The monitor is already attached at this point, so stop() detaches it as well as closing
        // the reader.
        stop(socket);
        return false;
    }
    return true;
}

void ConnectionWatch::stop(Socket& socket) {
    if (socket.valid()) zmq_socket_monitor(socket.handle(), nullptr, 0);
    events_.close();
    peer_ = Peer::Unknown;
}

void ConnectionWatch::update() {
    if (!events_.valid()) return;
    // Each event is two frames: 16-bit event and 32-bit value, then the endpoint.
    for (;;) {
        Message event;
        // The loop ends on the first failed receive, which includes EAGAIN once the queue is
        // empty.
        if (!events_.receive(event, ZMQ_DONTWAIT)) break;
        const bool more = zmq_msg_more(event.get());
        // The id is copied in host byte order; a first frame shorter than two bytes is skipped
        // without changing any state.
        if (event.size() >= sizeof(uint16_t)) {
            uint16_t id = 0;
            std::memcpy(&id, event.data(), sizeof id);
            if (id == ZMQ_EVENT_CONNECTED) peer_ = Peer::Connected;
            if (id == ZMQ_EVENT_CONNECT_RETRIED) peer_ = Peer::Unreachable;
            if (id == ZMQ_EVENT_DISCONNECTED) {
                peer_ = Peer::Unreachable;
                ++drops_;
            }
            if (id == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) ++handshakes_;
        }
        // The endpoint frame is read and dropped, so the next pass starts at the first frame of
        // the next event.
        if (more) {
            Message address;
            events_.receive(address, ZMQ_DONTWAIT);
        }
    }
}

bool ConnectionWatch::awaitHandshake(long timeoutMs) {
    const KTime until = KTime::monotonicClock() + KTime::fromMilliseconds(timeoutMs);
    for (;;) {
        update();
        if (handshakes_ > 0) return true;
        // Rounding up keeps a fraction of a millisecond in play: 0.3 ms left becomes 1, so one
        // more poll runs instead of giving up early.
        const long left = static_cast<long>(std::ceil((until - KTime::monotonicClock()).milliseconds()));
        if (!events_.valid() || left <= 0) return false;
        zmq_pollitem_t item{events_.handle(), 0, ZMQ_POLLIN, 0};
        // An interrupted poll just loops, rereading events and recomputing the time left; any
        // other poll failure ends the wait.
        if (zmq_poll(&item, 1, left) < 0 && zmq_errno() != EINTR) return false;
    }
}

}  // namespace ZMQ
