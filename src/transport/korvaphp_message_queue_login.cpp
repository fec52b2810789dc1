// The worker's own exchanges with the daemon: its sockets, the login, the configuration
// check and fetch, and configuration broadcasts.
#include <cerrno>
#include <optional>

#include "config.pb.h"
#include "config/korvaphp_config.h"
#include "korvaphp.pb.h"
#include "login.pb.h"
#include "support/klogger.h"
#include "transport/korvaphp_message_queue.h"

namespace KorvaPHP {

using Quorix::MessageType;

// A reply of another type, or one whose payload cannot be parsed as a Config::Set, is logged at
// level 1 and gives nullopt.
std::optional<korva::protobuf::Config::Set> MessageQueue::setFrom(const Quorix::Message& reply,
                                                                  MessageType expected,
                                                                  const char* parseFailureText) {
    if (reply.type() != expected) {
        KLOG(1, "Received invalid message type {} (expected {})", reply.type(), expected);
        return std::nullopt;
    }
    korva::protobuf::Config::Set set;
    if (!reply.parsePayload(set)) {
        KLOG(1, parseFailureText);
        return std::nullopt;
    }
    return set;
}

bool MessageQueue::createReqSocket(const std::string& uri) {
    if (logsSockets()) KLOG(3, "Creating daemon REQ/REP socket");
    // The old REQ socket stops being watched before it is replaced.
    reqWatch_.stop(reqSocket_);
    reqSocket_ = ZMQ::Socket(*context_, ZMQ_REQ);
    // reqConnected_ becomes true only after connect() succeeds, so a failure at any step leaves it
    // false.
    reqConnected_ = false;
    if (!reqSocket_.valid()) {
        KLOG(0, "Failed to create the daemon REQ/REP socket: {}", reqError());
        return false;
    }
    // With linger 0, closing the socket discards unsent requests at once instead of waiting on
    // them.
    if (!reqSocket_.setLinger(0)) {
        KLOG(0, "Failed to set the ZMQ_LINGER option: {}", reqError());
        return false;
    }
    // Watching starts before connect(), so events of this connection attempt are covered.
    reqWatch_.watch(*context_, reqSocket_);
    if (logsSockets()) KLOG(3, "connecting daemon REQ/REP socket to {}", uri);
    if (!reqSocket_.connect(uri)) {
        KLOG(0, "Failed to connect the daemon REQ/REP socket to {}: {}", uri, reqError());
        return false;
    }
    reqConnected_ = true;
    return true;
}

bool MessageQueue::createSubSocket(const std::string& endpoint) {
    const auto error = [this] { return ZMQ::errnoAsString(subSocket_.lastErrno()); };
    if (logsSockets()) KLOG(3, "Creating daemon SUB socket");
    subSocket_ = ZMQ::Socket(*context_, ZMQ_SUB);
    if (!subSocket_.valid()) {
        KLOG(0, "Failed to create the daemon SUB socket: {}", error());
        return false;
    }
    // An empty subscription prefix receives every broadcast; recvSubMessages() does the filtering
    // by type.
    if (!subSocket_.subscribe("")) {
        KLOG(0, "Failed to set the ZMQ_SUBSCRIBE option: {}", error());
        return false;
    }
    if (logsSockets()) KLOG(3, "connecting daemon SUB socket to {}", endpoint);
    if (!subSocket_.connect(endpoint)) {
        KLOG(0, "Failed to connect the daemon SUB socket to {}: {}", endpoint, error());
        return false;
    }
    return true;
}

// Only the host name goes into the login. A send failure gives -1; success gives 2, the same
// number recvLoginAck() passes to takeReply() as its waiting state.
int MessageQueue::sendLogin() {
    korva::protobuf::Login::Login login;
    login.set_host_name(hostName_);
    if (!sendRequest(Quorix::Message::fromProto(MessageType::LOGIN, login))) {
        KLOG(0, "Failed to send LOGIN to the daemon: {}", reqError());
        return -1;
    }
    return 2;
}

int MessageQueue::recvLoginAck() {
    Quorix::Message reply;
    int next;
    // When no usable reply arrives, takeReply() reports the next state through next. The timeout
    // warning is tied to kLogLoginTimeout so it is logged once until the flags are cleared.
    if (!takeReply({2, kLogLoginTimeout, "Timed out waiting for login ACK from the daemon",
                    "Failed to receive LOGIN ACK from the daemon: {}"},
                   reply, next))
        return next;
    // checkEnvelope() classifies the reply. Every fault returns 11 and is logged only the first
    // time its flag is set.
    const Quorix::EnvelopeCheck check = Quorix::checkEnvelope(reply, MessageType::LOGIN_ACK);
    switch (check.fault) {
        // Version and API faults share kLogEnvelope, so after either one, neither is logged again
        // until the flags are cleared.
        case Quorix::EnvelopeFault::Version:
            if (firstTime(kLogEnvelope))
                KLOG(1, "Received invalid message version {} (expected {})", check.version,
                     Quorix::kEnvelopeVersion);
            return 11;
        case Quorix::EnvelopeFault::Api:
            if (firstTime(kLogEnvelope))
                KLOG(1, "Received invalid message API version {} (expected {})", check.apiNumber,
                     Quorix::kProtocolApi);
            return 11;
        case Quorix::EnvelopeFault::Nack:
            // A NACK's payload is read as an Error only to log its code and message. Both the
            // parse and the log happen only the first time.
            if (firstTime(kLogLoginNack)) {
                korva::protobuf::KorvaPHP::Error error;
                if (reply.parsePayload(error))
                    KLOG(1, "Daemon responded to our LOGIN request with NACK {} : {}", error.code(),
                         error.message());
                else
                    KLOG(1, "Failed to parse NACK message from the daemon");
            }
            return 11;
        case Quorix::EnvelopeFault::Type:
            if (firstTime(kLogLoginType))
                KLOG(1, "Received invalid message type {} (expected {})", check.type, MessageType::LOGIN_ACK);
            return 11;
        case Quorix::EnvelopeFault::None:
            break;
    }

    korva::protobuf::Login::Config config;
    if (!reply.parsePayload(config)) {
        KLOG(1, "Failed to parse LOGIN ACK message from the daemon");
        return 11;
    }
    // The once-only warnings are cleared only after a fully valid ack, so every warning can be
    // logged again after this login.
    logOnce_ = 0;
    // A configured endpoint wins over the announced one.
    if (!config.pub_endpoint().empty() && !settings_.daemonPubUri) subEndpoint_ = config.pub_endpoint();
    // subEndpoint_ comes from the settings or from this ack. Without either, no SUB socket is
    // created and the login still succeeds.
    if (subEndpoint_) {
        KLOG(3, "Daemon SUB endpoint: {}", *subEndpoint_);
        // A failure to set up the SUB socket fails the whole login, and connected_ stays unset.
        if (!createSubSocket(*subEndpoint_)) return 11;
    }
    connected_ = true;
    KLOG(2, "Connected to the Quorix daemon");
    return 5;
}

int MessageQueue::getConfId() {
    // The request carries no payload, only the type.
    if (!sendRequest(Quorix::Message(MessageType::GET_CONF_ID, 0))) {
        KLOG(0, "Failed to request CONF ID from the daemon: {}", reqError());
        return -1;
    }
    return 6;
}

int MessageQueue::recvConfId() {
    Quorix::Message reply;
    int next;
    // 6 here matches what getConfId() returns after a successful send.
    if (!takeReply({6, kLogConfIdTimeout, "Timed out waiting for CONF ID from the daemon",
                    "Failed to receive CONF ID from the daemon: {}"},
                   reply, next))
        return next;
    const auto set = setFrom(reply, MessageType::CONF_ID, "Failed to parse CONF ID message from the daemon");
    // A wrong type or unreadable payload gives 11, as an envelope fault does at login.
    if (!set) return 11;
    if (set->id() == 0) {
        KLOG(1, "Quorix is not configured");
        // An id of 0 from the daemon means it holds no configuration, so nothing is fetched.
        return 0;
    }
    const auto store = Config::instance();
    // Without a store, current is 0, so confIsNewer() accepts any nonzero id.
    const std::uint32_t current = store ? store->id() : 0;
    const bool newer = confIsNewer(current, set->id());
    KLOG(3, "Current CONF ID: {}, new CONF ID: {}; new CONF is {}newer", current, set->id(),
         newer ? "" : "NOT ");
    // The result is 7 for a newer id and 0 otherwise, including when the ids are equal.
    return newer ? 7 : 0;
}

int MessageQueue::getConf() {
    if (!sendRequest(Quorix::Message(MessageType::GET_CONF, 0))) {
        KLOG(0, "Failed to request CONF from the daemon: {}", reqError());
        return -1;
    }
    return 8;
}

int MessageQueue::recvConf() {
    Quorix::Message reply;
    int next;
    // 8 here matches what getConf() returns after a successful send.
    if (!takeReply({8, kLogConfTimeout, "Timed out waiting for CONF from the daemon",
                    "Failed to receive CONF from the daemon: {}"},
                   reply, next))
        return next;
    const auto set = setFrom(reply, MessageType::CONF, "Failed to parse CONF message from the daemon");
    if (!set) return 11;
    KLOG(3, "New configuration with ID {}", set->id());
    applyConf(*set);
    // Once the configuration is applied, the result is 9.
    return 9;
}

int MessageQueue::recvSubMessages() {
    for (;;) {
        Quorix::Message message;
        if (!subSocket_.receive(message, ZMQ_DONTWAIT)) {
            // On EAGAIN the socket is drained and the current state_ is returned unchanged. Other
            // receive errors give -1, and an unparsable CONF gives 11.
            if (subSocket_.lastErrno() == EAGAIN) return state_;
            KLOG(0, "Failed to receive messages from the daemon SUB socket: {}",
                 ZMQ::errnoAsString(subSocket_.lastErrno()));
            return -1;
        }
        KLOG(5, "RECV BROADCAST msg {}", message.type());
        if (message.type() != MessageType::CONF) {
            KLOG(3, "BROADCAST msg {} ignored", message.type());
            continue;
        }
        korva::protobuf::Config::Set set;
        if (!message.parsePayload(set)) {
            KLOG(1, "Failed to parse CONF message from the daemon");
            return 11;
        }
        // The daemon decides what is current: a broadcast replaces even a newer id.
        KLOG(3, "New configuration BROADCAST with ID {}", set.id());
        // Each broadcast is applied as it arrives, so with several waiting, the last one read
        // wins.
        applyConf(set);
    }
}

bool MessageQueue::applyConf(const korva::protobuf::Config::Set& set) {
    const auto store = Config::instance();
    // With no store nothing is applied, but success is still reported.
    if (!store) return true;
    // The id and all values are committed in one transaction.
    store->transaction();
    store->set_id(set.id());
    for (const auto& space : set.namespaces())
        for (const auto& value : space.values())
            store->set_value(space.name(), value.name(), kvariant_from_protobuf(value));
    store->commit();
    return true;
}

KVariant MessageQueue::kvariant_from_protobuf(const korva::protobuf::Config::Value& value) {
    using Value = korva::protobuf::Config::Value;
    // The oneof getters give the member's default when another member is set.
    switch (static_cast<int>(value.kind())) {
        case Value::KIND_BOOL:
            return KVariant(value.bool_value());
        case Value::KIND_INT64:
            return KVariant(static_cast<std::int64_t>(value.int64_value()));
        case Value::KIND_UINT64:
            return KVariant(static_cast<std::uint64_t>(value.uint64_value()));
        case Value::KIND_DOUBLE:
            return KVariant(value.double_value());
        case Value::KIND_STRING:
            return KVariant(value.string_value());
        case Value::KIND_JSON:
            return KVariant::createJson(value.json_value());
        default:
            return KVariant();
    }
}

}  // namespace KorvaPHP
