#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/ktime.h"
#include "transport/quorix_message.h"
#include "transport/zmq_owners.h"

namespace Quorix {

// The daemon test of quorixinfo(): a fresh connection that logs in, asks for the
// configuration id and measures the round trips. Plain C++; the PHP function
// prints or returns what it found.
class Info {
  public:
    struct DaemonTest {
        bool ok = false;
        std::string error;              // why the test failed
        KTime roundTrip;                // mean of the two exchanges
        std::string announcedEndpoint;  // publish endpoint the daemon announced, if any
        uint32_t configId = 0;
    };

    // A REQ socket of its own in the process context; closed (after disconnecting) on destruction.
    class Connector {
      public:
        Connector(const ZMQ::Context* context, const std::string& uri);
        ~Connector();
        Connector(const Connector&) = delete;
        Connector& operator=(const Connector&) = delete;

        void send_msg(Message& message);
        // Waits up to 5 seconds for a reply of `expected` type; throws KException otherwise.
        Message recv_msg(MessageType expected);

      private:
        ZMQ::Socket socket_;
        std::string uri_;
        bool connected_ = false;
    };

    // What the daemon test reads from a reply; each throws KException with the failure text.
    // Checks that `reply` is of `expected` type, with this protocol's version and API number.
    static void check_reply(const Message& reply, MessageType expected);
    // The publish endpoint a LOGIN_ACK announces (empty for none).
    static std::string announced_endpoint(const Message& loginAck);
    // The configuration id a CONF_ID reply carries.
    static uint32_t configuration_id(const Message& confIdReply);

    static DaemonTest test_daemon(const ZMQ::Context* context, const std::string& uri,
                                  const std::optional<std::string>& hostName);
    // Mean of two round trips; an invalid one is left out.
    static KTime mean_round_trip(const KTime& first, const KTime& second);
    // "1.500 s", "0.700 ms", "3.000 µs" or "250 ns".
    static std::string round_trip_text(const KTime& roundTrip);
};

}  // namespace Quorix
