#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/ktime.h"
#include "transport/korvaphp_message_queue_log_once.h"
#include "transport/korvaphp_message_queue_settings.h"
#include "transport/korvaphp_message_queue_state.h"
#include "transport/quorix_message.h"
#include "transport/zmq_connection_watch.h"
#include "transport/zmq_owners.h"

namespace KorvaPHP {

// The message queue worker's connection to the daemon: the request socket, the SUB socket
// for configuration broadcasts, and the login that opens each connection. The request
// socket is a DEALER framed as a REQ socket would be, so that several requests can be on
// their way at once: the daemon answers each, in order. Worker thread only.
class DaemonSession {
  public:
    // How the reply to the last request turned out.
    enum class Reply {
        Arrived,   // it is in `reply`
        Pending,   // not yet, and time is left
        TimedOut,  // the daemon is there but did not answer in time (warned once)
        Lost,      // the connection is gone: it dropped, or the daemon was out of reach
        Unusable,  // a reply came in several frames (warned once); they were discarded
        Failed,    // the socket failed to receive (logged)
    };

    // What a waiting state logs when its reply does not come.
    struct ReplyWait {
        LogOnce::Warning timeoutWarning;
        const char* timeoutText;
        const char* receiveErrorText;  // "...: {}" for the socket's error
    };

    DaemonSession(const ZMQ::Context& context, const MessageQueueSettings& settings, LogOnce& logOnce);
    DaemonSession(const DaemonSession&) = delete;
    DaemonSession& operator=(const DaemonSession&) = delete;

    // A reply sent at `sentAt` is overdue at `now`: `limit` or more has passed.
    static bool replyTimedOut(const KTime& sentAt, const KTime& now, const KTime& limit);

    // Creates the request socket, connected to the daemon.
    bool createReqSocket();
    // Closes both daemon sockets (the worker's last step).
    void close();
    // Replaces the request socket, whose replies no longer match its requests once one is
    // missing, and drops the SUB socket until the next login.
    WorkerState reconnect();

    WorkerState sendLogin();
    WorkerState recvLoginAck();
    // Logged in since the last reconnect.
    bool loggedIn() const { return connected_; }
    // True once after a login whose SUB socket reached the daemon only after the login's
    // CONF_ID check: a configuration broadcast in between was not received, so the check
    // is due again.
    bool subscribedAfterConfCheck();
    // False, logged, when the connection dropped since the last exchange: the daemon may
    // have restarted, and a daemon that comes back has to hear a login again.
    bool checkConnection();
    // The last exchange failed because the daemon was out of reach, not because it
    // answered wrongly or not at all: what waits for it is still worth keeping.
    bool daemonUnreachable() const { return unreachable_; }
    // Whether the request socket's connection is up, from the events seen so far.
    ZMQ::ConnectionWatch::Peer peer();

    // Sends a request on the request socket; false when it could not be sent.
    bool sendRequest(Quorix::Message&& request);
    // Requests sent whose replies have not come yet.
    std::size_t outstanding() const { return outstanding_; }
    // Logs a failed send with `failureText` ("...: {}" for the socket's error) and says where
    // the worker goes: a send that timed out had no connection to go out on, so the socket
    // is replaced; any other error ends the worker.
    WorkerState sendFailed(const char* failureText) const;
    // What the last poll said of the request socket.
    void setReplyReady(bool ready) { replyReady_ = ready; }
    // A reply is there to take without polling.
    bool replyReady() const { return replyReady_; }
    // The reply to the oldest outstanding request. It is overdue when the daemon answered
    // nothing for Settings::replyTimeout since that request went out or since its last reply.
    Reply takeReply(const ReplyWait& wait, Quorix::Message& reply);
    // Where a waiting state goes when no usable reply is there: it goes on waiting while
    // the reply is pending, reconnects when it will not come, and ends on a receive error.
    static WorkerState stateAfter(Reply outcome, WorkerState waiting);
    const char* reqError() const { return ZMQ::errnoAsString(reqSocket_.lastErrno()); }

    // For the worker's poll: the request socket, the SUB socket, and the request socket's
    // connection events, which must be read as they come (see ZMQ::ConnectionWatch).
    void* reqHandle() const { return reqSocket_.handle(); }
    ZMQ::Socket& subSocket() { return subSocket_; }
    void* connectionEventsHandle() const { return reqWatch_.handle(); }
    // Reads them; true when the connection dropped since the last request.
    bool readConnectionEvents() {
        reqWatch_.update();
        return reqWatch_.drops() != dropsAtSend_;
    }

  private:
    bool createSubSocket(const std::string& endpoint);
    void closeReqSocket(const char* failureText);
    void closeSubSocket(const char* failureText);
    bool logsSockets() const { return !logOnce_.logged(LogOnce::Warning::Sockets); }
    // Receives the frames of a reply after its delimiter; `reply` is the first of them.
    Reply receiveReply(const ReplyWait& wait, Quorix::Message& reply);
    // Receives the rest of a reply of several frames; false on a receive error.
    bool discardExtraFrames(const ReplyWait& wait);
    Reply connectionLost();

    const ZMQ::Context& context_;
    const MessageQueueSettings& settings_;
    LogOnce& logOnce_;

    std::string daemonUri_;
    std::optional<std::string> subEndpoint_;
    ZMQ::Socket reqSocket_;
    // Whether reqSocket_'s connection is up: a login under way at shutdown may finish then.
    ZMQ::ConnectionWatch reqWatch_;
    ZMQ::Socket subSocket_;
    // Watches subSocket_ until its subscription has reached the daemon.
    ZMQ::ConnectionWatch subWatch_;
    // A send on the request socket waits only when ZeroMQ holds no connection for it to go out
    // on; after a long daemon outage one was seen waiting for ever on a connection ZeroMQ had
    // given up. Bounded, the send fails and the socket is replaced.
    static constexpr int kSendTimeoutMs = 1000;
    // How long a login waits for that before it checks the CONF ID all the same.
    static constexpr long kSubscriptionWaitMs = 100;
    bool reqConnected_ = false;
    // When the oldest outstanding request went out, or the last reply came if later.
    KTime sentAt_;
    std::size_t outstanding_ = 0;
    // Connection drops seen when the last request went out.
    std::uint64_t dropsAtSend_ = 0;
    bool unreachable_ = false;
    bool connected_ = false;
    std::string hostName_;
    bool replyReady_ = false;
};

}  // namespace KorvaPHP
