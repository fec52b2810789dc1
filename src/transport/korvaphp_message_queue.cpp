#include "transport/korvaphp_message_queue.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <utility>

#include "korvaphp.pb.h"
#include "support/klogger.h"

namespace KorvaPHP {

using Quorix::MessageType;

using Warning = LogOnce::Warning;
using Reply = DaemonSession::Reply;
using Oldest = RequestBacklog::Oldest;

std::unique_ptr<MessageQueue> MessageQueue::s_instance;

MessageQueue* MessageQueue::instance() {
    return s_instance.get();
}

MessageQueue* MessageQueue::createInstance(const ZMQ::Context& context, Settings settings) {
    if (!s_instance) s_instance = std::make_unique<MessageQueue>(context, std::move(settings));
    return s_instance.get();
}

void MessageQueue::destroyInstance() {
    s_instance.reset();
}

MessageQueue::MessageQueue(const ZMQ::Context& context, Settings settings)
    : settings_(std::move(settings)),
      context_(&context),
      session_(context, settings_, logOnce_),
      configSync_(session_),
      backlog_(settings_.backlogLimit) {}

MessageQueue::~MessageQueue() {
    if (worker_.running() || inprocClient_.valid()) done();
}

// ---- PHP thread ---------------------------------------------------------------

bool MessageQueue::init() {
    if (initialized_) return true;
    if (!settings_.hostName || settings_.hostName->empty()) {
        KLOG(0, "Failed to get host name");
        return false;
    }

    KLOG(3, "creating inproc client socket");
    inprocClient_ = ZMQ::Socket(*context_, ZMQ_PUSH);
    if (!inprocClient_.valid()) {
        KLOG(0, "Failed to create the inproc client socket: {}",
             ZMQ::errnoAsString(inprocClient_.lastErrno()));
        return false;
    }
    // The pipe is bounded in bytes by send(), not by ZeroMQ's count of messages.
    const int unbounded = 0;
    inprocClient_.setOption(ZMQ_SNDHWM, &unbounded, sizeof unbounded);
    KLOG(3, "connecting inproc client socket to {}", kInprocEndpoint);
    if (!inprocClient_.connect(kInprocEndpoint)) {
        KLOG(0, "Failed to connect the inproc client socket to {}: {}", kInprocEndpoint,
             ZMQ::errnoAsString(inprocClient_.lastErrno()));
        // Without a pipe, send() must fail rather than queue into nowhere.
        inprocClient_.close();
        return false;
    }

    stop_.store(false, std::memory_order_release);
    std::string error;
    if (!worker_.start([this] { run(); }, error)) {
        KLOG(0, "Failed to start the ZeroMQ worker: {}", error);
        inprocClient_.setLinger(0);
        inprocClient_.close();
        return false;
    }
    initialized_ = true;
    return true;
}

MessageQueue::SendResult MessageQueue::send(Quorix::ScryMessageWithId&& message) {
    if (!inprocClient_.valid()) return {false, ENOTSOCK};
    KLOG(5, "SEND msg {} id={} {}", message.type(), message.internalId(),
         static_cast<const void*>(message.data()));
    const std::size_t size = message.size();
    if (pipeBytes_.load(std::memory_order_relaxed) + size > settings_.pipeLimit) {
        ++droppedTotal_;
        ++droppedInRequest_;
        return {false, ENOBUFS};
    }
    pipeBytes_.fetch_add(size, std::memory_order_relaxed);
    if (inprocClient_.send(message, ZMQ_DONTWAIT)) return {true, 0};
    pipeBytes_.fetch_sub(size, std::memory_order_relaxed);
    ++droppedTotal_;
    ++droppedInRequest_;
    return {false, inprocClient_.lastErrno()};
}

void MessageQueue::endRequest() {
    if (droppedInRequest_ == 0) return;
    KLOG(1, "Dropped {} message(s) of this request: the queue to the worker was full or closed",
         droppedInRequest_);
    droppedInRequest_ = 0;
}

void MessageQueue::done() {
    initialized_ = false;
    KLOG(3, "terminating worker");
    stop_.store(true, std::memory_order_release);
    if (worker_.running()) {
        // An empty frame wakes an idle worker at once instead of after its next poll period.
        ZMQ::Message wake(std::size_t{0});
        if (inprocClient_.valid()) inprocClient_.send(wake, ZMQ_DONTWAIT);
        worker_.join();
    }
    if (inprocClient_.valid()) {
        KLOG(3, "closing inproc client");
        // The worker's unbind may have ended the connection already: nothing left to undo.
        if (!inprocClient_.disconnect(kInprocEndpoint) && inprocClient_.lastErrno() != ENOENT)
            KLOG(0, "Failed to disconnect the inproc client socket from {}: {}", kInprocEndpoint,
                 ZMQ::errnoAsString(inprocClient_.lastErrno()));
        // Whatever the worker did not take is lost anyway; never hold up the context.
        inprocClient_.setLinger(0);
        inprocClient_.close();
    }
}

// ---- worker thread: life cycle --------------------------------------------------

void MessageQueue::run() {
    try {
        if (winit()) {
            KLOG(3, "running ZeroMQ worker");
            state_ = WorkerState::Idle;
            KLOG(5, "STATE: {}", state_);
            loop();
            KLOG(3, "ZeroMQ worker is finished");
        }
    } catch (const std::exception& error) {
        // Nothing may escape a thread: that would end the whole PHP process.
        KLOG(0, "ZeroMQ worker failed: {}", error.what());
    }
    wdone();
}

bool MessageQueue::winit() {
    if (!session_.createReqSocket()) return false;
    KLOG(3, "creating inproc server socket");
    inprocServer_ = ZMQ::Socket(*context_, ZMQ_PULL);
    if (!inprocServer_.valid()) {
        KLOG(0, "Failed to create the inproc server socket: {}",
             ZMQ::errnoAsString(inprocServer_.lastErrno()));
        return false;
    }
    const int unbounded = 0;
    inprocServer_.setOption(ZMQ_RCVHWM, &unbounded, sizeof unbounded);
    KLOG(3, "binding inproc server socket to {}", kInprocEndpoint);
    if (!inprocServer_.bind(kInprocEndpoint)) {
        KLOG(0, "Failed to bind the inproc server socket to {}: {}", kInprocEndpoint,
             ZMQ::errnoAsString(inprocServer_.lastErrno()));
        inprocServer_.close();
        return false;
    }
    return true;
}

void MessageQueue::wdone() {
    if (inprocServer_.valid()) {
        KLOG(3, "closing inproc server socket");
        if (!inprocServer_.unbind(kInprocEndpoint))
            KLOG(1, "Failed to unbind the inproc server socket from {}: {}", kInprocEndpoint,
                 ZMQ::errnoAsString(inprocServer_.lastErrno()));
        inprocServer_.setLinger(0);
        inprocServer_.close();
    }
    session_.close();
}

// ---- worker thread: the state machine ------------------------------------------

void MessageQueue::loop() {
    while (keepRunning()) {
        const long timeout = runAction();
        if (state_ == WorkerState::Stopped) break;
        if (!poll(pollTimeout(timeout))) {
            state_ = WorkerState::Stopped;
            break;
        }
        if (connectionEventsReadable_) session_.readConnectionEvents();
        if (inprocReadable_ || replyReadable_ || subReadable_) {
            moveTo(receiveFromPhp());
            if (subReadable_ && state_ != WorkerState::Stopped) moveTo(configSync_.recvSubMessages(state_));
        }
        if (state_ == WorkerState::Stopped) break;
        // Every reply that is there, each without a poll of its own.
        if (isWaiting(state_)) {
            do {
                moveTo(receive(state_));
            } while (state_ == WorkerState::AwaitAck && session_.replyReady());
        }
    }
}

// Once stop is requested the worker goes on only while it has something it can still
// deliver (logged in, or finishing a login over a connection that is up), and never past
// drainDeadline_: a process that ends right after its request must not lose that
// request's last messages, nor wait long for a daemon that does not answer.
bool MessageQueue::keepRunning() {
    if (state_ == WorkerState::Stopped) return false;
    if (!stop_.load(std::memory_order_acquire)) return true;
    if (!draining_) {
        draining_ = true;
        drainStart_ = KTime::monotonicClock();
        drainDeadline_ = drainStart_ + kDrainLimit;
        // Take what the PHP thread sent just before it asked us to stop.
        moveTo(receiveFromPhp());
        if (state_ == WorkerState::Stopped) return false;
    }
    if (drainWanted()) {
        if (KTime::monotonicClock() < drainDeadline_) return true;
        if (!drainCut_) {
            cutDrain();
            if (drainWanted()) return true;
        }
    }
    if (!backlog_.empty()) KLOG(3, "stopping with {} message(s) not forwarded", backlog_.size());
    return false;
}

// Out of time with the daemon still answering: requests not begun at the daemon are left
// out whole, and those under way get only what ends them, within a short grace, so that
// none of them stays open there.
void MessageQueue::cutDrain() {
    drainCut_ = true;
    const std::uint64_t droppedBefore = backlog_.dropped();
    const std::size_t requests = backlog_.keepOnlyEnds();
    backlogDropped_.store(backlog_.dropped(), std::memory_order_relaxed);
    KLOG(1, "Exit drain out of time: {} request(s) not delivered, {} message(s) dropped", requests,
         backlog_.dropped() - droppedBefore);
    drainDeadline_ = KTime::monotonicClock() + kEndGrace;
}

bool MessageQueue::drainWanted() {
    if (session_.loggedIn()) {
        const Oldest oldest = backlog_.oldest();
        return isWaiting(state_) || oldest == Oldest::Ready || oldest == Oldest::NeedsId;
    }
    if (!loggingIn() || backlog_.empty()) return false;
    switch (session_.peer()) {
        case ZMQ::ConnectionWatch::Peer::Connected:
            return true;
        case ZMQ::ConnectionWatch::Peer::Unreachable:
            return false;
        case ZMQ::ConnectionWatch::Peer::Unknown:
            break;
    }
    // A connection to a local daemon completes within moments; do not wait for a silent one.
    return KTime::monotonicClock() - drainStart_ < kConnectGrace;
}

bool MessageQueue::loggingIn() const {
    return !session_.loggedIn() && (state_ == WorkerState::Idle || state_ == WorkerState::SendLogin ||
                                    state_ == WorkerState::AwaitLoginAck);
}

long MessageQueue::pollTimeout(long stateTimeout) const {
    if (!draining_) return stateTimeout;
    // While draining the worker only ever waits for a reply, and not past the deadline;
    // before the login is through it looks at the connection again every few milliseconds.
    if (!isWaiting(state_)) return 0;
    const double left = (drainDeadline_ - KTime::monotonicClock()).milliseconds();
    const long ceiling = session_.loggedIn() ? stateTimeout : kLoginDrainPollMs;
    return std::clamp(static_cast<long>(std::ceil(left)), 0L, ceiling);
}

long MessageQueue::runAction() {
    if (isWaiting(state_)) return kPollPeriodMs;
    const WorkerState before = state_;
    moveTo(action(before));
    if (state_ == before) return 0;
    return state_ == WorkerState::Idle ? kPollPeriodMs : 0;
}

WorkerState MessageQueue::action(WorkerState current) {
    switch (current) {
        case WorkerState::Idle:
            if (!session_.loggedIn()) return WorkerState::SendLogin;
            return session_.subscribedAfterConfCheck() ? WorkerState::AskConfId : WorkerState::Forward;
        case WorkerState::SendLogin:
            return session_.sendLogin();
        case WorkerState::AskRequestId:
            return getRequestId();
        case WorkerState::AskConfId:
            return configSync_.getConfId();
        case WorkerState::AskConf:
            return configSync_.getConf();
        case WorkerState::Forward:
            return sendMessage();
        case WorkerState::Reconnect:
            return session_.reconnect();
        case WorkerState::CleanUp:
            return cleanup();
        default:
            KLOG(0, "Invalid state {}", current);
            return WorkerState::Stopped;
    }
}

WorkerState MessageQueue::receive(WorkerState current) {
    switch (current) {
        case WorkerState::AwaitLoginAck:
            return session_.recvLoginAck();
        case WorkerState::AwaitRequestId:
            return recvRequestId();
        case WorkerState::AwaitConfId:
            return configSync_.recvConfId();
        case WorkerState::AwaitConf:
            return configSync_.recvConf();
        default:
            return recvAck();
    }
}

void MessageQueue::moveTo(WorkerState next) {
    if (next != state_) KLOG(5, "STATE: {} -> {}", state_, next);
    state_ = next;
}

bool MessageQueue::poll(long timeoutMs) {
    const KTime until = KTime::monotonicClock() + KTime::fromMilliseconds(timeoutMs);
    for (;;) {
        if (!pollOnce(timeoutMs)) return false;
        if (!connectionEventsReadable_ || inprocReadable_ || replyReadable_ || subReadable_) return true;
        // Connection events alone wake the worker only when the connection dropped; the
        // state's own wait goes on otherwise.
        if (session_.readConnectionEvents()) return true;
        timeoutMs = static_cast<long>(std::ceil((until - KTime::monotonicClock()).milliseconds()));
        if (timeoutMs <= 0) return true;
    }
}

bool MessageQueue::pollOnce(long timeoutMs) {
    zmq_pollitem_t items[4];
    int count = 0;
    // Where each socket sits in `items`; -1 when it is not polled.
    const auto add = [&](void* socket) {
        if (!socket) return -1;
        items[count] = {socket, 0, ZMQ_POLLIN, 0};
        return count++;
    };
    const int inproc = add(inprocServer_.handle());
    const int reply = add(session_.reqHandle());
    const int sub = add(session_.subSocket().handle());
    const int connectionEvents = add(session_.connectionEventsHandle());
    int ready;
    do {
        ready = zmq_poll(items, count, timeoutMs);
    } while (ready < 0 && zmq_errno() == EINTR);
    if (ready < 0) {
        KLOG(0, "Failed to poll: {}", ZMQ::errnoAsString(zmq_errno()));
        return false;
    }
    const auto readable = [&](int index) { return index >= 0 && (items[index].revents & ZMQ_POLLIN) != 0; };
    inprocReadable_ = readable(inproc);
    replyReadable_ = readable(reply);
    subReadable_ = readable(sub);
    connectionEventsReadable_ = readable(connectionEvents);
    session_.setReplyReady(replyReadable_);
    return true;
}

// ---- worker thread: messages from the PHP thread -----------------------------------

WorkerState MessageQueue::receiveFromPhp() {
    for (;;) {
        Quorix::ScryMessageWithId message;
        if (!inprocServer_.receive(message, ZMQ_DONTWAIT)) {
            if (inprocServer_.lastErrno() == EAGAIN) return state_;
            KLOG(0, "Failed to receive messages from the inproc socket: {}",
                 ZMQ::errnoAsString(inprocServer_.lastErrno()));
            return WorkerState::Stopped;
        }
        // done() wakes the worker with an empty frame; it carries nothing.
        if (message.size() == 0) continue;
        acceptFromPhp(std::move(message));
    }
}

void MessageQueue::acceptFromPhp(Quorix::ScryMessageWithId&& message) {
    pipeBytes_.fetch_sub(message.size(), std::memory_order_relaxed);
    KLOG(5, "RECV msg {} id={} {}", message.type(), message.internalId(),
         static_cast<const void*>(message.data()));
    // A new request: the warnings are due again.
    if (message.type() == MessageType::RINIT_DATA) logOnce_.clear();
    if (!backlog_.accept(std::move(message)) && logOnce_.firstTime(Warning::BacklogFull))
        KLOG(1, "Message backlog over {} bytes: dropping repeated events, then the oldest requests",
             settings_.backlogLimit);
    backlogDropped_.store(backlog_.dropped(), std::memory_order_relaxed);
}

// ---- worker thread: forwarding -----------------------------------------------------

WorkerState MessageQueue::sendMessage() {
    // A daemon that went away since the last exchange hears a login first when it is back.
    if (!session_.checkConnection()) return WorkerState::Reconnect;
    switch (backlog_.oldest()) {
        case Oldest::None:
        case Oldest::Waits:
            return WorkerState::CleanUp;
        case Oldest::NeedsId:
            waitingId_ = backlog_.oldestId();
            return WorkerState::AskRequestId;
        case Oldest::Ready:
            break;
    }
    const WorkerState next = fillWindow();
    return next == WorkerState::Forward ? WorkerState::AwaitAck : next;
}

WorkerState MessageQueue::fillWindow() {
    while (backlog_.inFlight() < kWindow && backlog_.oldest() == Oldest::Ready) {
        if (backlog_.inFlight() > 0 && !session_.checkConnection()) {
            backlog_.requeueInFlight();
            return WorkerState::Reconnect;
        }
        if (!session_.sendRequest(backlog_.takeOldest())) {
            // They go first again on the next connection.
            backlog_.requeueInFlight();
            return session_.sendFailed("Failed to send a message to the daemon: {}");
        }
    }
    return WorkerState::Forward;
}

WorkerState MessageQueue::getRequestId() {
    if (!session_.sendRequest(Quorix::Message(MessageType::GET_REQUEST_ID, 0))) {
        return session_.sendFailed("Failed to request ID from the daemon: {}");
    }
    if (RqstId* request = backlog_.entry(waitingId_)) request->flags |= RqstId::kIdRequested;
    return WorkerState::AwaitRequestId;
}

std::uint32_t MessageQueue::externalIdFrom(const Quorix::Message& reply) {
    if (reply.type() != MessageType::REQUEST_ID) {
        KLOG(1, "Received invalid message type {} (expected {})", reply.type(), MessageType::REQUEST_ID);
        return 0;
    }
    const auto payload = reply.payload();
    if (payload.size() < 4) return 0;
    const std::uint32_t id = Quorix::loadBigEndian32(payload.data());
    return id & Quorix::ScryMessageWithId::kInternalFlag ? 0 : id;
}

WorkerState MessageQueue::recvRequestId() {
    Quorix::Message reply;
    const Reply outcome =
        session_.takeReply({Warning::RequestIdTimeout, "Timed out waiting for REQUEST ID from the daemon",
                            "Failed to receive REQUEST ID from the daemon: {}"},
                           reply);
    if (outcome == Reply::Pending || outcome == Reply::Failed)
        return DaemonSession::stateAfter(outcome, WorkerState::AwaitRequestId);
    const std::uint32_t id = std::exchange(waitingId_, 0);
    // The daemon never saw the question or cannot answer it now: it is asked again after
    // the next login, as if never asked.
    if (outcome == Reply::Lost) return WorkerState::Reconnect;
    // A time-out or a reply in several frames counts as an unusable id.
    const bool answered = outcome != Reply::TimedOut;
    const std::uint32_t externalId = outcome == Reply::Arrived ? externalIdFrom(reply) : 0;
    RqstId* request = backlog_.entry(id);
    // After a time-out the REQ socket still owes a reply and can only be replaced.
    if (!request) return answered ? WorkerState::Forward : WorkerState::Reconnect;
    if (externalId == 0) {
        request->flags |= RqstId::kIdFailed;
        return WorkerState::Reconnect;
    }
    // The id is known now; an earlier failed attempt no longer counts against the request.
    request->flags = (request->flags | RqstId::kIdKnown) & ~RqstId::kIdFailed;
    request->externalId = externalId;
    KLOG(4, "Mapped internal request ID {} to external request ID {}", id, externalId);
    return WorkerState::Forward;
}

WorkerState MessageQueue::recvAck() {
    Quorix::Message reply;
    const Reply outcome =
        session_.takeReply({Warning::AckTimeout, "Timed out waiting for ACK from the daemon",
                            "Failed to receive ACK from the daemon: {}"},
                           reply);
    switch (outcome) {
        case Reply::Pending:
            // Room in the window goes to what came from PHP meanwhile.
            return afterAck();
        case Reply::Failed:
            return DaemonSession::stateAfter(outcome, WorkerState::AwaitAck);
        case Reply::Lost:
            // Whether they arrived is not known: better twice than never.
            backlog_.requeueInFlight();
            return WorkerState::Reconnect;
        case Reply::TimedOut:
            // A daemon this slow may still be working on them: not sent twice.
            backlog_.settleAllInFlight();
            return WorkerState::Reconnect;
        case Reply::Unusable:
            // Like any other unexpected reply, it completes the exchange.
            backlog_.settleInFlight();
            return afterAck();
        case Reply::Arrived:
            backlog_.settleInFlight();
            KLOG(5, "Reply received, {} message(s) on their way", backlog_.inFlight());
            break;
    }
    const MessageType type = reply.type();
    // Whatever came, the exchange is complete and the socket is ready for the next message;
    // even a garbled NACK is no reason to stop forwarding for the rest of the process.
    if (type == MessageType::NACK) {
        korva::protobuf::KorvaPHP::Error error;
        if (reply.parsePayload(error))
            KLOG(1, "Daemon responded to our request with NACK {} : {}", error.code(), error.message());
        else
            KLOG(1, "Failed to parse NACK message from the daemon");
    } else if (type != MessageType::ACK) {
        KLOG(1, "Received invalid message type {} (expected {})", type, MessageType::ACK);
    }
    return afterAck();
}

WorkerState MessageQueue::afterAck() {
    // With the window empty, Forward asks for ids and cleans up as needed.
    if (backlog_.inFlight() == 0) return WorkerState::Forward;
    const WorkerState next = fillWindow();
    return next == WorkerState::Forward ? WorkerState::AwaitAck : next;
}

// ---- worker thread: clean-up ---------------------------------------------------------

WorkerState MessageQueue::cleanup() {
    backlog_.cleanUp(session_.loggedIn(), session_.daemonUnreachable());
    backlogDropped_.store(backlog_.dropped(), std::memory_order_relaxed);
    return WorkerState::Idle;
}

}  // namespace KorvaPHP
