// The worker's connection to the daemon: its sockets, the exchanges on the request socket,
// and the login.
#include "transport/korvaphp_message_queue_session.h"

#include <cerrno>

#include "korvaphp.pb.h"
#include "login.pb.h"
#include "support/klogger.h"

namespace KorvaPHP {

using Quorix::MessageType;
using Warning = LogOnce::Warning;

// subEndpoint_ starts as the configured pub URI; the LOGIN_ACK can fill it only when none is
// configured. An unknown host name goes out in LOGIN as an empty string.
DaemonSession::DaemonSession(const ZMQ::Context& context, const MessageQueueSettings& settings,
                             LogOnce& logOnce)
    : context_(context),
      settings_(settings),
      logOnce_(logOnce),
      daemonUri_(settings.daemonUri),
      subEndpoint_(settings.daemonPubUri),
      hostName_(settings.hostName.value_or(std::string())) {}

bool DaemonSession::replyTimedOut(const KTime& sentAt, const KTime& now, const KTime& limit) {
    // Example: sent at 10 s, checked at 15 s with a 5 s limit gives 5 s, which equals the limit,
    // so the reply counts as overdue.
    return now - sentAt >= limit;
}

// ---- sockets ----------------------------------------------------------------------

bool DaemonSession::createReqSocket() {
    if (logsSockets()) KLOG(3, "Creating daemon REQ/REP socket");
    // The old socket's request bookkeeping is reset along with it, since replies to requests sent
    // on it can never arrive on the new one.
    reqWatch_.stop(reqSocket_);
    reqSocket_ = ZMQ::Socket(context_, ZMQ_DEALER);
    reqConnected_ = false;
    dropsAtSend_ = 0;
    outstanding_ = 0;
    replyReady_ = false;
    if (!reqSocket_.valid()) {
        KLOG(0, "Failed to create the daemon REQ/REP socket: {}", reqError());
        return false;
    }
    // With linger 0, closing the socket discards unsent messages instead of blocking the worker.
    if (!reqSocket_.setLinger(0)) {
        KLOG(0, "Failed to set the ZMQ_LINGER option: {}", reqError());
        return false;
    }
    // Set only when configured; otherwise ZeroMQ's own reconnect interval applies.
    if (settings_.reconnectIntervalMs)
        reqSocket_.setOption(ZMQ_RECONNECT_IVL, &*settings_.reconnectIntervalMs, sizeof(int));
    reqSocket_.setOption(ZMQ_SNDTIMEO, &kSendTimeoutMs, sizeof kSendTimeoutMs);
    // The connection watch is started before connect, so the events of the first connection
    // attempt can be observed.
    reqWatch_.watch(context_, reqSocket_);
    if (logsSockets()) KLOG(3, "connecting daemon REQ/REP socket to {}", daemonUri_);
    if (!reqSocket_.connect(daemonUri_)) {
        KLOG(0, "Failed to connect the daemon REQ/REP socket to {}: {}", daemonUri_, reqError());
        return false;
    }
    // Set only after a successful connect, so closeReqSocket disconnects only an endpoint that was
    // actually connected.
    reqConnected_ = true;
    return true;
}

bool DaemonSession::createSubSocket(const std::string& endpoint) {
    const auto error = [this] { return ZMQ::errnoAsString(subSocket_.lastErrno()); };
    if (logsSockets()) KLOG(3, "Creating daemon SUB socket");
    subSocket_ = ZMQ::Socket(context_, ZMQ_SUB);
    if (!subSocket_.valid()) {
        KLOG(0, "Failed to create the daemon SUB socket: {}", error());
        return false;
    }
    // An empty prefix subscribes to every published message.
    if (!subSocket_.subscribe("")) {
        KLOG(0, "Failed to set the ZMQ_SUBSCRIBE option: {}", error());
        return false;
    }
    subWatch_.watch(context_, subSocket_);
    if (logsSockets()) KLOG(3, "connecting daemon SUB socket to {}", endpoint);
    if (!subSocket_.connect(endpoint)) {
        KLOG(0, "Failed to connect the daemon SUB socket to {}: {}", endpoint, error());
        return false;
    }
    // The publisher drops what it sends before the subscription reaches it. The CONF_ID
    // check that follows the login must come after that, or a configuration published in
    // between is missed for the life of the connection; a local daemon takes moments.
    if (subWatch_.awaitHandshake(kSubscriptionWaitMs)) subWatch_.stop(subSocket_);
    return true;
}

bool DaemonSession::subscribedAfterConfCheck() {
    // A stopped watch means the handshake came in time, or no SUB socket was made, so no recheck
    // is due.
    if (!subWatch_.handle()) return false;
    subWatch_.update();
    if (subWatch_.handshakes() == 0) return false;
    // Stopping the watch makes this report true only once per SUB socket.
    subWatch_.stop(subSocket_);
    KLOG(3, "The daemon SUB socket connected after the CONF ID check");
    return true;
}

void DaemonSession::closeReqSocket(const char* failureText) {
    if (!reqSocket_.valid()) return;
    reqWatch_.stop(reqSocket_);
    if (reqConnected_) {
        // failureText is formatted with the URI and then the socket's error.
        if (!reqSocket_.disconnect(daemonUri_)) KLOG(1, failureText, daemonUri_, reqError());
        reqConnected_ = false;
    }
    reqSocket_.close();
}

void DaemonSession::closeSubSocket(const char* failureText) {
    if (!subSocket_.valid()) return;
    subWatch_.stop(subSocket_);
    // There is nothing to disconnect unless an endpoint is known; the socket only exists after a
    // login that found one.
    if (subEndpoint_ && !subSocket_.disconnect(*subEndpoint_))
        KLOG(1, failureText, *subEndpoint_, ZMQ::errnoAsString(subSocket_.lastErrno()));
    subSocket_.setLinger(0);
    subSocket_.close();
}

void DaemonSession::close() {
    if (subSocket_.valid() && subEndpoint_) {
        KLOG(3, "closing daemon SUB socket");
        closeSubSocket("Failed to disconnect the daemon SUB socket from {}: {}");
    }
    if (reqSocket_.valid()) {
        KLOG(3, "closing daemon REQ socket");
        closeReqSocket("Failed to disconnect the daemon REQ socket from {}: {}");
    }
}

WorkerState DaemonSession::reconnect() {
    // Cleared first, so the worker logs in again on the new socket and a drop seen meanwhile is
    // not logged as a lost connection.
    connected_ = false;
    if (logsSockets()) KLOG(3, "Reconnecting (this message will not be repeated)");
    closeReqSocket("Failed to disconnect daemon REQ socket from {}: {}");
    if (subEndpoint_) closeSubSocket("Failed to disconnect daemon SUB socket from {}: {}");
    // A request socket that cannot be made ends the worker.
    if (!createReqSocket()) return WorkerState::Stopped;
    if (logsSockets()) {
        KLOG(3, "Created new daemon REQ socket (this message will not be repeated)");
        // Once Sockets is marked, logsSockets turns false and later reconnects stop logging their
        // socket steps.
        logOnce_.mark(Warning::Sockets);
    }
    return WorkerState::CleanUp;
}

ZMQ::ConnectionWatch::Peer DaemonSession::peer() {
    reqWatch_.update();
    return reqWatch_.peer();
}

// ---- one exchange -------------------------------------------------------------------

WorkerState DaemonSession::stateAfter(Reply outcome, WorkerState waiting) {
    // Pending keeps the caller in its waiting state, Failed ends the worker, and TimedOut, Lost
    // and Unusable replace the sockets. recvLoginAck passes only outcomes other than Arrived.
    switch (outcome) {
        case Reply::Pending:
            return waiting;
        case Reply::Failed:
            return WorkerState::Stopped;
        default:
            return WorkerState::Reconnect;
    }
}

bool DaemonSession::sendRequest(Quorix::Message&& request) {
    // The empty delimiter a REQ socket puts before each request: the daemon answers REQ peers.
    ZMQ::Message delimiter(std::size_t{0});
    if (!reqSocket_.send(delimiter, ZMQ_SNDMORE) || !reqSocket_.send(request)) return false;
    // The clock starts only for a request sent while none are outstanding, because the timeout
    // runs from the oldest one. Example: requests sent at 1 s and 2 s leave sentAt_ at 1 s.
    if (outstanding_++ == 0) sentAt_ = KTime::monotonicClock();
    // Snapshot of the drop count, so a drop after this send is told apart from earlier ones.
    dropsAtSend_ = reqWatch_.drops();
    return true;
}

WorkerState DaemonSession::sendFailed(const char* failureText) const {
    KLOG(0, failureText, reqError());
    // EAGAIN is what a send gets when kSendTimeoutMs runs out.
    return reqSocket_.lastErrno() == EAGAIN ? WorkerState::Reconnect : WorkerState::Stopped;
}

// The daemon is not waited for once the connection that carried the request is gone: a
// daemon that went away never answers it, and one that comes back is reached at once by
// the login of a new socket.
DaemonSession::Reply DaemonSession::takeReply(const ReplyWait& wait, Quorix::Message& reply) {
    if (!replyReady_) {
        // A drop is checked before the timeout, so a lost connection is reported at once rather
        // than after replyTimeout.
        if (reqWatch_.drops() != dropsAtSend_) return connectionLost();
        if (!replyTimedOut(sentAt_, KTime::monotonicClock(), settings_.replyTimeout)) return Reply::Pending;
        logOnce_.warn(wait.timeoutWarning, wait.timeoutText);
        // An overdue reply with an unreachable peer counts as a lost connection, which sets
        // unreachable_; otherwise the daemon is there and merely silent.
        if (reqWatch_.peer() == ZMQ::ConnectionWatch::Peer::Unreachable) return connectionLost();
        unreachable_ = false;
        return Reply::TimedOut;
    }
    const Reply outcome = receiveReply(wait, reply);
    if (outcome == Reply::Failed) return outcome;
    unreachable_ = false;
    // The guard keeps the unsigned count from wrapping. Example: with 2 outstanding, a reply
    // leaves 1 and restarts the clock from now, so the next reply gets a full replyTimeout; with 1
    // outstanding the count drops to 0 and sentAt_ is left alone.
    if (outstanding_ > 0 && --outstanding_ > 0) sentAt_ = KTime::monotonicClock();
    // A further reply already queued is taken on the next call without waiting for a poll.
    replyReady_ = reqSocket_.hasInput();
    return outcome;
}

DaemonSession::Reply DaemonSession::receiveReply(const ReplyWait& wait, Quorix::Message& reply) {
    ZMQ::Message delimiter;
    if (!reqSocket_.receive(delimiter)) {
        KLOG(0, wait.receiveErrorText, reqError());
        return Reply::Failed;
    }
    // A reply is [empty delimiter][message]; a REQ socket would have dropped anything else.
    if (delimiter.size() != 0 || !zmq_msg_more(delimiter.get())) {
        if (!zmq_msg_more(delimiter.get())) return Reply::Unusable;
        return discardExtraFrames(wait) ? Reply::Unusable : Reply::Failed;
    }
    if (!reqSocket_.receive(reply)) {
        KLOG(0, wait.receiveErrorText, reqError());
        return Reply::Failed;
    }
    // Exactly one frame after the delimiter is the only shape accepted as a reply.
    if (!zmq_msg_more(reply.get())) return Reply::Arrived;
    return discardExtraFrames(wait) ? Reply::Unusable : Reply::Failed;
}

bool DaemonSession::discardExtraFrames(const ReplyWait& wait) {
    // The count starts at 1 for the frame already received. Example: a reply frame followed by two
    // extra frames ends the loop with frames at 3.
    std::size_t frames = 1;
    for (bool more = true; more; ++frames) {
        ZMQ::Message extra;
        if (!reqSocket_.receive(extra)) {
            KLOG(0, wait.receiveErrorText, reqError());
            return false;
        }
        more = zmq_msg_more(extra.get());
    }
    if (logOnce_.firstTime(Warning::ReplyFrames))
        KLOG(1, "Received a reply of {} frames from the daemon (expected 1)", frames);
    return true;
}

DaemonSession::Reply DaemonSession::connectionLost() {
    // Logged only while logged in, so repeated failures while the daemon is down stay quiet.
    if (connected_) KLOG(2, "Lost the connection to the Quorix daemon");
    unreachable_ = true;
    return Reply::Lost;
}

bool DaemonSession::checkConnection() {
    // A drop since the last send means the daemon may not remember this worker's login.
    if (reqWatch_.drops() == dropsAtSend_) return true;
    connectionLost();
    return false;
}

// ---- login ----------------------------------------------------------------------------

WorkerState DaemonSession::sendLogin() {
    korva::protobuf::Login::Login login;
    login.set_host_name(hostName_);
    if (!sendRequest(Quorix::Message::fromProto(MessageType::LOGIN, login)))
        return sendFailed("Failed to send LOGIN to the daemon: {}");
    // The reply is taken in recvLoginAck once the worker's poll finds input.
    return WorkerState::AwaitLoginAck;
}

WorkerState DaemonSession::recvLoginAck() {
    Quorix::Message reply;
    const Reply outcome = takeReply({Warning::LoginTimeout, "Timed out waiting for login ACK from the daemon",
                                     "Failed to receive LOGIN ACK from the daemon: {}"},
                                    reply);
    // Anything but an arrived reply goes on waiting, reconnects or ends the worker as stateAfter
    // decides.
    if (outcome != Reply::Arrived) return stateAfter(outcome, WorkerState::AwaitLoginAck);
    const Quorix::EnvelopeCheck check = Quorix::checkEnvelope(reply, MessageType::LOGIN_ACK);
    // Faults come from checkEnvelope in a fixed order, so a NACK with a wrong version is reported
    // as a version fault. Every fault replaces the sockets, and each kind of warning is logged
    // once.
    switch (check.fault) {
        case Quorix::EnvelopeFault::Version:
            if (logOnce_.firstTime(Warning::Envelope))
                KLOG(1, "Received invalid message version {} (expected {})", check.version,
                     Quorix::kEnvelopeVersion);
            return WorkerState::Reconnect;
        case Quorix::EnvelopeFault::Api:
            if (logOnce_.firstTime(Warning::Envelope))
                KLOG(1, "Received invalid message API version {} (expected {})", check.apiNumber,
                     Quorix::kProtocolApi);
            return WorkerState::Reconnect;
        case Quorix::EnvelopeFault::Nack:
            if (logOnce_.firstTime(Warning::LoginNack)) {
                korva::protobuf::KorvaPHP::Error error;
                if (reply.parsePayload(error))
                    KLOG(1, "Daemon responded to our LOGIN request with NACK {} : {}", error.code(),
                         error.message());
                else
                    KLOG(1, "Failed to parse NACK message from the daemon");
            }
            return WorkerState::Reconnect;
        case Quorix::EnvelopeFault::Type:
            if (logOnce_.firstTime(Warning::LoginType))
                KLOG(1, "Received invalid message type {} (expected {})", check.type, MessageType::LOGIN_ACK);
            return WorkerState::Reconnect;
        case Quorix::EnvelopeFault::None:
            break;
    }

    korva::protobuf::Login::Config config;
    if (!reply.parsePayload(config)) {
        KLOG(1, "Failed to parse LOGIN ACK message from the daemon");
        return WorkerState::Reconnect;
    }
    // A successful login resets the once-only warnings, so a later failure is logged again.
    logOnce_.clear();
    // A configured endpoint wins over the announced one.
    if (!config.pub_endpoint().empty() && !settings_.daemonPubUri) subEndpoint_ = config.pub_endpoint();
    // With neither a configured nor an announced endpoint, no SUB socket is made and configuration
    // broadcasts are not received.
    if (subEndpoint_) {
        KLOG(3, "Daemon SUB endpoint: {}", *subEndpoint_);
        if (!createSubSocket(*subEndpoint_)) return WorkerState::Reconnect;
    }
    // Set only after the SUB socket is up, so a failure there leaves the worker logged out and
    // reconnecting.
    connected_ = true;
    KLOG(2, "Connected to the Quorix daemon");
    return WorkerState::AskConfId;
}

}  // namespace KorvaPHP
