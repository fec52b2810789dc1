#pragma once

#include <string>

#include "transport/quorix_message.h"
#include "transport/zmq_owners.h"

// A REQ client of the development daemon, like the extension's connections.
class DevdClient {
  public:
    DevdClient(const ZMQ::Context& context, const std::string& endpoint) : socket_(context, ZMQ_REQ) {
        socket_.setLinger(0);
        socket_.connect(endpoint);
    }
    // The reply, or a message of type INVALID when none came within `patience`.
    Quorix::Message exchange(Quorix::Message request, long patience = 10000) {
        Quorix::Message reply;
        if (!socket_.send(request)) return reply;
        if (socket_.pollIn(patience) != ZMQ::Socket::PollResult::Readable) return Quorix::Message();
        socket_.receive(reply);
        return reply;
    }
    Quorix::Message ask(Quorix::MessageType type, long patience = 10000) {
        return exchange(Quorix::Message(type, 0), patience);
    }

  private:
    ZMQ::Socket socket_;
};
