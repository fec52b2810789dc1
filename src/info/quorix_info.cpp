/*
 * Runs the daemon test behind quorixinfo(). test_daemon opens a Connector, a REQ socket that does
 * not linger, then sends a LOGIN carrying the host name and a GET_CONF_ID, and times each
 * exchange. Every reply passes through recv_msg, which waits at most kReplyTimeoutMs and then
 * hands the envelope to check_reply, so a version, API, NACK or type mismatch becomes a
 * KException. The static readers parse the payloads. test_daemon catches any std::exception and
 * reports it as ok false with its text. The exchanges strictly alternate send and receive, as a
 * ZeroMQ REQ socket requires.
 */
#include "info/quorix_info.h"

#include <fmt/format.h>

#include "config.pb.h"
#include "korvaphp.pb.h"
#include "login.pb.h"
#include "support/kexception.h"

namespace Quorix {

namespace {

constexpr long kReplyTimeoutMs = 5000;

// A duration is valid when nsec lies within one second either way and does not point against the
// sign of sec: {1, -5} and {-1, 5} are rejected, while {0, -5} passes because sec is zero.
bool valid_duration(const KTime& time) {
    if (time.nsec < -999999999 || time.nsec > 999999999) return false;
    return !(time.sec > 0 && time.nsec < 0) && !(time.sec < 0 && time.nsec > 0);
}

}  // namespace

// Every setup step throws KException. A missing or invalid context has no socket errno to report,
// so ENOTSOCK is named instead.
Info::Connector::Connector(const ZMQ::Context* context, const std::string& uri) : uri_(uri) {
    if (!context || !context->valid()) {
        throw KException(fmt::format("failed to create ZeroMQ socket: {}", ZMQ::errnoAsString(ENOTSOCK)));
    }
    socket_ = ZMQ::Socket(*context, ZMQ_REQ);
    if (!socket_.valid()) {
        throw KException(
            fmt::format("failed to create ZeroMQ socket: {}", ZMQ::errnoAsString(socket_.lastErrno())));
    }
    // With linger 0, closing the socket drops an unsent request at once instead of waiting for an
    // absent daemon.
    if (!socket_.setLinger(0)) {
        throw KException(
            fmt::format("failed to set ZMQ_LINGER option: {}", ZMQ::errnoAsString(socket_.lastErrno())));
    }
    if (!socket_.connect(uri_))
        throw KException(fmt::format("failed to connect to the daemon endpoint '{}'", uri_));
    // Set only after connect succeeds, so the destructor disconnects, and send_msg sends, only on
    // a connected socket.
    connected_ = true;
}

Info::Connector::~Connector() {
    if (connected_) socket_.disconnect(uri_);
}

void Info::Connector::send_msg(Message& message) {
    if (!connected_) throw KException("not connected to the daemon");
    if (!socket_.send(message)) {
        throw KException(fmt::format("failed to send a request to the daemon: {}",
                                     ZMQ::errnoAsString(socket_.lastErrno())));
    }
}

Message Info::Connector::recv_msg(MessageType expected) {
    // Polling before receive keeps a silent daemon from blocking the caller for longer than 5
    // seconds.
    switch (socket_.pollIn(kReplyTimeoutMs)) {
        case ZMQ::Socket::PollResult::Failed:
            throw KException(fmt::format("zeromq failed to poll daemon connection: {}",
                                         ZMQ::errnoAsString(socket_.lastErrno())));
        case ZMQ::Socket::PollResult::TimedOut:
            throw KException("timed out waiting for a response from the daemon");
        case ZMQ::Socket::PollResult::Readable:
            break;
    }
    Message reply;
    if (!socket_.receive(reply)) {
        throw KException(fmt::format("failed to read response from the daemon: {}",
                                     ZMQ::errnoAsString(socket_.lastErrno())));
    }
    // check_reply either returns or throws, so a returned reply always has the expected type and
    // this protocol's version and API number.
    check_reply(reply, expected);
    return reply;
}

void Info::check_reply(const Message& reply, MessageType expected) {
    const EnvelopeCheck check = checkEnvelope(reply, expected);
    switch (check.fault) {
        case EnvelopeFault::None:
            return;
        case EnvelopeFault::Version:
            throw KException(fmt::format("received invalid message version {} (expected {}) from the daemon",
                                         check.version, kEnvelopeVersion));
        case EnvelopeFault::Api:
            throw KException(
                fmt::format("received invalid message API version {} (expected {}) from the daemon",
                            check.apiNumber, kProtocolApi));
        // A NACK carries an Error payload whose code and message become the exception text. A NACK
        // whose payload does not parse gets a message of its own.
        case EnvelopeFault::Nack: {
            korva::protobuf::KorvaPHP::Error error;
            if (!reply.parsePayload(error)) throw KException("failed to parse NACK message from the daemon");
            throw KException(
                fmt::format("daemon rejected our message with code {}: {}", error.code(), error.message()));
        }
        // A type mismatch leaves the switch and reaches the final throw, as does any fault value
        // not listed here.
        case EnvelopeFault::Type:
            break;
    }
    throw KException(
        fmt::format("daemon responded with an unexpected message {} (expected {})", check.type, expected));
}

Info::DaemonTest Info::test_daemon(const ZMQ::Context* context, const std::string& uri,
                                   const std::optional<std::string>& hostName) {
    DaemonTest result;
    try {
        // Fails before any socket is made, so no connection is opened without a host name to log
        // in with.
        if (!hostName) throw KException("cannot determine local hostname");
        Connector connector(context, uri);

        // Each timer spans one send and its matching receive, so the trip includes the poll wait
        // and the envelope check.
        KTime::Timer loginTimer;
        korva::protobuf::Login::Login login;
        login.set_host_name(*hostName);
        Message loginMessage = Message::fromProto(MessageType::LOGIN, login);
        connector.send_msg(loginMessage);
        const Message loginReply = connector.recv_msg(MessageType::LOGIN_ACK);
        const KTime loginTrip = loginTimer.stop();
        result.announcedEndpoint = announced_endpoint(loginReply);

        KTime::Timer confTimer;
        Message confIdMessage(MessageType::GET_CONF_ID, 0);
        connector.send_msg(confIdMessage);
        const Message confIdReply = connector.recv_msg(MessageType::CONF_ID);
        const KTime confTrip = confTimer.stop();
        result.configId = configuration_id(confIdReply);

        result.roundTrip = mean_round_trip(loginTrip, confTrip);
        result.ok = true;
    } catch (const std::exception& error) {
        result.ok = false;
        result.error = error.what();
    }
    return result;
}

std::string Info::announced_endpoint(const Message& loginAck) {
    korva::protobuf::Login::Config announced;
    if (!loginAck.parsePayload(announced))
        throw KException("failed to parse LOGIN ACK message from the daemon");
    return announced.pub_endpoint();
}

uint32_t Info::configuration_id(const Message& confIdReply) {
    korva::protobuf::Config::Set set;
    if (!confIdReply.parsePayload(set)) throw KException("failed to parse CONF_ID message from the daemon");
    return set.id();
}

// Averages without overflow of the nanosecond sum. Example: {1, 200000000} and {2, 600000000} give
// seconds 3 and nanos 400000000; the odd positive second adds 500000000, so the result is KTime(1,
// 900000000), which is 1.9 s.
KTime Info::mean_round_trip(const KTime& first, const KTime& second) {
    if (!valid_duration(first)) return second;
    if (!valid_duration(second)) return first;
    const int64_t seconds = first.sec + second.sec;
    int64_t nanos = (int64_t{first.nsec} + second.nsec) / 2;
    if (seconds % 2 != 0) nanos += seconds > 0 ? 500000000 : -500000000;
    return KTime(seconds / 2, nanos);
}

// Picks the unit by size. Any nonzero sec gives seconds. Otherwise nsec 700000 gives "0.700 ms",
// 3000 gives "3.000 µs" and 250 gives "250 ns", so each scaled value shown is at least 0.500 of
// its unit.
std::string Info::round_trip_text(const KTime& roundTrip) {
    if (roundTrip.sec != 0)
        return fmt::format("{:.3f} s", static_cast<double>(roundTrip.sec) + roundTrip.nsec / 1e9);
    if (roundTrip.nsec >= 500000) return fmt::format("{:.3f} ms", roundTrip.nsec / 1e6);
    if (roundTrip.nsec < 500) return fmt::format("{} ns", roundTrip.nsec);
    return fmt::format("{:.3f} µs", roundTrip.nsec / 1000.0);
}

}  // namespace Quorix
