#include "transport/korvaphp_message_queue.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <system_error>
#include <utility>

#include "korvaphp.pb.h"
#include "support/klogger.h"

namespace KorvaPHP {

using Quorix::MessageType;

namespace {

bool isWaitingState(int state) {
    return state == 2 || state == 4 || state == 6 || state == 8 || state == 10;
}

}  // namespace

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
    : daemonUri_(settings.daemonUri), context_(&context), settings_(std::move(settings)) {}

MessageQueue::~MessageQueue() {
    if (worker_.joinable() || inprocClient_.valid()) done();
}

bool MessageQueue::confIsNewer(std::uint32_t current, std::uint32_t received) {
    return current == 0 || static_cast<std::int32_t>(received - current) > 0;
}

bool MessageQueue::replyTimedOut(const KTime& sentAt, const KTime& now, const KTime& limit) {
    return now - sentAt >= limit;
}

// ---- PHP thread ---------------------------------------------------------------

bool MessageQueue::init() {
    if (initialized_) return true;
    if (!settings_.hostName || settings_.hostName->empty()) {
        KLOG(0, "Failed to get host name");
        return false;
    }
    hostName_ = *settings_.hostName;

    KLOG(3, "creating inproc client socket");
    inprocClient_ = ZMQ::Socket(*context_, ZMQ_PUSH);
    if (!inprocClient_.valid()) {
        KLOG(0, "Failed to create the inproc client socket: {}",
             ZMQ::errnoAsString(inprocClient_.lastErrno()));
        return false;
    }
    KLOG(3, "connecting inproc client socket to {}", kInprocEndpoint);
    if (!inprocClient_.connect(kInprocEndpoint)) {
        KLOG(0, "Failed to connect the inproc client socket to {}: {}", kInprocEndpoint,
             ZMQ::errnoAsString(inprocClient_.lastErrno()));
        // Without a pipe, send() must fail rather than queue into nowhere.
        inprocClient_.close();
        return false;
    }
    if (settings_.daemonPubUri) subEndpoint_ = *settings_.daemonPubUri;

    stop_.store(false, std::memory_order_release);
    try {
        worker_ = std::thread(&MessageQueue::run, this);
    } catch (const std::system_error& error) {
        KLOG(0, "Failed to start the ZeroMQ worker: {}", error.what());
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
    if (inprocClient_.send(message, ZMQ_DONTWAIT)) return {true, 0};
    return {false, inprocClient_.lastErrno()};
}

void MessageQueue::done() {
    initialized_ = false;
    KLOG(3, "terminating worker");
    stop_.store(true, std::memory_order_release);
    if (worker_.joinable()) {
        // An empty frame wakes an idle worker at once instead of after its next poll period.
        ZMQ::Message wake(std::size_t{0});
        if (inprocClient_.valid()) inprocClient_.send(wake, ZMQ_DONTWAIT);
        worker_.join();
    }
    worker_ = std::thread();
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
            state_ = 0;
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
    if (!createReqSocket(daemonUri_)) return false;
    KLOG(3, "creating inproc server socket");
    inprocServer_ = ZMQ::Socket(*context_, ZMQ_PULL);
    if (!inprocServer_.valid()) {
        KLOG(0, "Failed to create the inproc server socket: {}",
             ZMQ::errnoAsString(inprocServer_.lastErrno()));
        return false;
    }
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
    if (subSocket_.valid() && subEndpoint_) {
        KLOG(3, "closing daemon SUB socket");
        closeSubSocket("Failed to disconnect the daemon SUB socket from {}: {}");
    }
    if (reqSocket_.valid()) {
        KLOG(3, "closing daemon REQ socket");
        closeReqSocket("Failed to disconnect the daemon REQ socket from {}: {}");
    }
}

void MessageQueue::closeReqSocket(const char* failureText) {
    if (!reqSocket_.valid()) return;
    reqWatch_.stop(reqSocket_);
    if (reqConnected_) {
        if (!reqSocket_.disconnect(daemonUri_)) KLOG(1, failureText, daemonUri_, reqError());
        reqConnected_ = false;
    }
    reqSocket_.close();
}

void MessageQueue::closeSubSocket(const char* failureText) {
    if (!subSocket_.valid()) return;
    if (subEndpoint_ && !subSocket_.disconnect(*subEndpoint_))
        KLOG(1, failureText, *subEndpoint_, ZMQ::errnoAsString(subSocket_.lastErrno()));
    subSocket_.setLinger(0);
    subSocket_.close();
}

// ---- worker thread: the state machine ------------------------------------------

void MessageQueue::loop() {
    while (keepRunning()) {
        const long timeout = runAction();
        if (state_ == -1) break;
        if (!poll(pollTimeout(timeout))) {
            state_ = -1;
            break;
        }
        if (inprocReadable_ || reqReadable_ || subReadable_) {
            moveTo(receiveFromPhp());
            if (subReadable_ && state_ != -1) moveTo(recvSubMessages());
        }
        if (state_ == -1) break;
        if (isWaitingState(state_)) moveTo(receive(state_));
    }
}

// Once stop is requested the worker goes on only while it has something it can still
// deliver (logged in, or finishing a login over a connection that is up), and never past
// drainDeadline_: a process that ends right after its request must not lose that
// request's last messages, nor wait long for a daemon that does not answer.
bool MessageQueue::keepRunning() {
    if (state_ == -1) return false;
    if (!stop_.load(std::memory_order_acquire)) return true;
    if (!draining_) {
        draining_ = true;
        drainStart_ = KTime::monotonicClock();
        drainDeadline_ = drainStart_ + kDrainLimit;
        // Take what the PHP thread sent just before it asked us to stop.
        moveTo(receiveFromPhp());
        if (state_ == -1) return false;
    }
    if (drainWanted() && KTime::monotonicClock() < drainDeadline_) return true;
    if (!pending_.empty()) KLOG(3, "stopping with {} message(s) not forwarded", pending_.size());
    return false;
}

bool MessageQueue::drainWanted() {
    if (connected_) return isWaitingState(state_) || canForwardOldest();
    if (!loggingIn() || pending_.empty()) return false;
    switch (reqWatch_.peer()) {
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

// What sendMessage would forward (or ask an id for) next.
bool MessageQueue::canForwardOldest() const {
    if (pending_.empty()) return false;
    const auto& oldest = pending_.front();
    const auto entry = requests_.find(oldest.internalId());
    if (entry == requests_.end()) return false;
    return entry->second.has(RqstId::kIdKnown) || oldest.type() == MessageType::RINIT;
}

long MessageQueue::pollTimeout(long stateTimeout) const {
    if (!draining_) return stateTimeout;
    // While draining the worker only ever waits for a reply, and not past the deadline;
    // before the login is through it looks at the connection again every few milliseconds.
    if (!isWaitingState(state_)) return 0;
    const double left = (drainDeadline_ - KTime::monotonicClock()).milliseconds();
    const long ceiling = connected_ ? stateTimeout : kLoginDrainPollMs;
    return std::clamp(static_cast<long>(std::ceil(left)), 0L, ceiling);
}

long MessageQueue::runAction() {
    if (isWaitingState(state_)) return kPollPeriodMs;
    const int before = state_;
    moveTo(action(before));
    if (state_ == before) return 0;
    return state_ == 0 ? kPollPeriodMs : 0;
}

int MessageQueue::action(int current) {
    switch (current) {
        case 0:
            return connected_ ? 9 : 1;
        case 1:
            return sendLogin();
        case 3:
            return getRequestId();
        case 5:
            return getConfId();
        case 7:
            return getConf();
        case 9:
            return sendMessage();
        case 11:
            return reconnect();
        case 12:
            return cleanup();
        default:
            KLOG(0, "Invalid state {}", current);
            return -1;
    }
}

int MessageQueue::receive(int current) {
    switch (current) {
        case 2:
            return recvLoginAck();
        case 4:
            return recvRequestId();
        case 6:
            return recvConfId();
        case 8:
            return recvConf();
        default:
            return recvAck();
    }
}

void MessageQueue::moveTo(int next) {
    if (next != state_) KLOG(5, "STATE: {} -> {}", state_, next);
    state_ = next;
}

bool MessageQueue::poll(long timeoutMs) {
    zmq_pollitem_t items[] = {
        {inprocServer_.handle(), 0, ZMQ_POLLIN, 0},
        {reqSocket_.handle(), 0, ZMQ_POLLIN, 0},
        {subSocket_.handle(), 0, ZMQ_POLLIN, 0},
    };
    const int count = subSocket_.valid() ? 3 : 2;
    int ready;
    do {
        ready = zmq_poll(items, count, timeoutMs);
    } while (ready < 0 && zmq_errno() == EINTR);
    if (ready < 0) {
        KLOG(0, "Failed to poll: {}", ZMQ::errnoAsString(zmq_errno()));
        return false;
    }
    inprocReadable_ = (items[0].revents & ZMQ_POLLIN) != 0;
    reqReadable_ = (items[1].revents & ZMQ_POLLIN) != 0;
    subReadable_ = count == 3 && (items[2].revents & ZMQ_POLLIN) != 0;
    return true;
}

// ---- worker thread: messages from the PHP thread -----------------------------------

int MessageQueue::receiveFromPhp() {
    for (;;) {
        Quorix::ScryMessageWithId message;
        if (!inprocServer_.receive(message, ZMQ_DONTWAIT)) {
            if (inprocServer_.lastErrno() == EAGAIN) return state_;
            KLOG(0, "Failed to receive messages from the inproc socket: {}",
                 ZMQ::errnoAsString(inprocServer_.lastErrno()));
            return -1;
        }
        // done() wakes the worker with an empty frame; it carries nothing.
        if (message.size() == 0) continue;
        acceptFromPhp(std::move(message));
    }
}

void MessageQueue::acceptFromPhp(Quorix::ScryMessageWithId&& message) {
    const std::uint32_t id = message.internalId();
    const MessageType type = message.type();
    KLOG(5, "RECV msg {} id={} {}", type, id, static_cast<const void*>(message.data()));
    // Id 0 is no internal id: the reference is missing or already in the daemon's form.
    auto entry = id == 0 ? requests_.end() : requests_.find(id);
    if (type == MessageType::RINIT && id != 0) {
        entry = requests_.try_emplace(id).first;
    } else if (type == MessageType::RSHUTDOWN && entry != requests_.end()) {
        entry->second.flags |= RqstId::kEnded;
    } else if (type == MessageType::RINIT_DATA) {
        logOnce_ = 0;
    }
    if (entry == requests_.end()) {
        KLOG(3, "Message {} with id {} ignored", type, id);
        return;
    }
    pending_.push_back(std::move(message));
}

// ---- worker thread: forwarding -----------------------------------------------------

bool MessageQueue::sendRequest(Quorix::Message&& request) {
    if (!reqSocket_.send(request)) return false;
    sentAt_ = KTime::monotonicClock();
    return true;
}

bool MessageQueue::takeReply(const ReplyWait& wait, Quorix::Message& reply, int& next) {
    if (!reqReadable_) {
        next = wait.state;
        if (replyTimedOut(sentAt_, KTime::monotonicClock(), settings_.replyTimeout)) {
            warnOnce(wait.timeoutBit, wait.timeoutText);
            next = 11;
        }
        return false;
    }
    reqReadable_ = false;
    if (reqSocket_.receive(reply)) return true;
    KLOG(0, wait.receiveErrorText, reqError());
    next = -1;
    return false;
}

bool MessageQueue::firstTime(std::uint64_t bit) {
    if (logOnce_ & bit) return false;
    logOnce_ |= bit;
    return true;
}

void MessageQueue::warnOnce(std::uint64_t bit, const char* text) {
    if (firstTime(bit)) KLOG(1, text);
}

int MessageQueue::sendMessage() {
    if (pending_.empty()) return 12;
    auto& message = pending_.front();
    const auto entry = requests_.find(message.internalId());
    if (entry == requests_.end()) return 12;
    if (!entry->second.has(RqstId::kIdKnown)) {
        if (message.type() != MessageType::RINIT) return 12;
        waitingId_ = entry->first;
        return 3;
    }
    message.setExternalId(entry->second.externalId);
    if (message.type() == MessageType::RSHUTDOWN) requests_.erase(entry);
    if (!sendRequest(std::move(message))) {
        KLOG(0, "Failed to send a message to the daemon: {}", reqError());
        return -1;
    }
    pending_.pop_front();
    return 10;
}

int MessageQueue::getRequestId() {
    if (!sendRequest(Quorix::Message(MessageType::GET_REQUEST_ID, 0))) {
        KLOG(0, "Failed to request ID from the daemon: {}", reqError());
        return -1;
    }
    if (const auto entry = requests_.find(waitingId_); entry != requests_.end())
        entry->second.flags |= RqstId::kIdRequested;
    return 4;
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

int MessageQueue::recvRequestId() {
    Quorix::Message reply;
    int next;
    const bool arrived =
        takeReply({4, kLogRequestIdTimeout, "Timed out waiting for REQUEST ID from the daemon",
                   "Failed to receive REQUEST ID from the daemon: {}"},
                  reply, next);
    // A time-out (11) counts as an unusable id.
    if (!arrived && next != 11) return next;
    const std::uint32_t externalId = arrived ? externalIdFrom(reply) : 0;
    const auto entry = requests_.find(waitingId_);
    waitingId_ = 0;
    // After a time-out the REQ socket still owes a reply and can only be replaced.
    if (entry == requests_.end()) return arrived ? 9 : 11;
    if (externalId == 0) {
        entry->second.flags |= RqstId::kIdFailed;
        return 11;
    }
    // The id is known now; an earlier failed attempt no longer counts against the request.
    entry->second.flags = (entry->second.flags | RqstId::kIdKnown) & ~RqstId::kIdFailed;
    entry->second.externalId = externalId;
    KLOG(4, "Mapped internal request ID {} to external request ID {}", entry->first, externalId);
    return 9;
}

int MessageQueue::recvAck() {
    Quorix::Message reply;
    int next;
    if (!takeReply({10, kLogAckTimeout, "Timed out waiting for ACK from the daemon",
                    "Failed to receive ACK from the daemon: {}"},
                   reply, next))
        return next;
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
    return 9;
}

// ---- worker thread: reconnect and clean-up -------------------------------------------

int MessageQueue::reconnect() {
    connected_ = false;
    if (logsSockets()) KLOG(3, "Reconnecting (this message will not be repeated)");
    closeReqSocket("Failed to disconnect daemon REQ socket from {}: {}");
    if (subEndpoint_) closeSubSocket("Failed to disconnect daemon SUB socket from {}: {}");
    if (!createReqSocket(daemonUri_)) return -1;
    if (logsSockets()) {
        KLOG(3, "Created new daemon REQ socket (this message will not be repeated)");
        logOnce_ |= kLogSockets;
    }
    return 12;
}

int MessageQueue::cleanup() {
    const auto ended = [](const RqstId& request) { return request.has(RqstId::kEnded); };
    const auto endedAndFailed = [&](const RqstId& request) {
        return ended(request) && request.has(RqstId::kIdFailed);
    };
    std::deque<Quorix::ScryMessageWithId> kept;
    for (auto& message : pending_) {
        const auto entry = requests_.find(message.internalId());
        const bool keep = entry != requests_.end() && !endedAndFailed(entry->second) &&
                          (connected_ || !ended(entry->second));
        if (keep)
            kept.push_back(std::move(message));
        else
            KLOG(3, "message with id {} dropped", message.internalId());
    }
    pending_ = std::move(kept);
    std::erase_if(requests_, [&](const auto& item) {
        return connected_ ? endedAndFailed(item.second) : ended(item.second);
    });
    return 0;
}

}  // namespace KorvaPHP
