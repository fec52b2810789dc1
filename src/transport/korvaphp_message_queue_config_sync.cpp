/*
 * Runs the configuration steps of the worker's state machine over a shared DaemonSession. Each get
 * step sends a request and moves to the matching await state. Each recv step takes the reply and
 * lets the session map timeouts and failures to a next state. The CONF_ID reply decides between
 * fetching the configuration and going idle. The CONF reply and each CONF broadcast are written
 * into the Config store in one transaction.
 */
#include "transport/korvaphp_message_queue_config_sync.h"

#include <cerrno>
#include <optional>

#include "config.pb.h"
#include "config/korvaphp_config.h"
#include "support/klogger.h"

namespace KorvaPHP {

using Quorix::MessageType;
using Reply = DaemonSession::Reply;
using Warning = LogOnce::Warning;

std::optional<korva::protobuf::Config::Set> ConfigSync::setFrom(const Quorix::Message& reply,
                                                                MessageType expected,
                                                                const char* parseFailureText) {
    // The type is checked before parsing, so a reply of the wrong type is never read as a
    // Config::Set.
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

bool ConfigSync::confIsNewer(std::uint32_t current, std::uint32_t received) {
    // The difference is taken modulo 2^32 and read as signed, so received counts as newer when it
    // lies less than 2^31 ahead. Current 0xFFFFFFF0 and received 5 give 21, which is newer;
    // current 5 and received 3 give -2, which is not. A current of 0 accepts any id.
    return current == 0 || static_cast<std::int32_t>(received - current) > 0;
}

WorkerState ConfigSync::getConfId() {
    // On a send failure, both the log text and the next state come from the session.
    if (!session_.sendRequest(Quorix::Message(MessageType::GET_CONF_ID, 0))) {
        return session_.sendFailed("Failed to request CONF ID from the daemon: {}");
    }
    return WorkerState::AwaitConfId;
}

WorkerState ConfigSync::recvConfId() {
    Quorix::Message reply;
    const Reply outcome =
        session_.takeReply({Warning::ConfIdTimeout, "Timed out waiting for CONF ID from the daemon",
                            "Failed to receive CONF ID from the daemon: {}"},
                           reply);
    // Anything other than an arrived reply is turned into a state by the session, which is given
    // AwaitConfId as the state this step waits in.
    if (outcome != Reply::Arrived) return DaemonSession::stateAfter(outcome, WorkerState::AwaitConfId);
    const auto set = setFrom(reply, MessageType::CONF_ID, "Failed to parse CONF ID message from the daemon");
    // A wrong type or unreadable payload reconnects rather than retrying on the same socket.
    if (!set) return WorkerState::Reconnect;
    // An id of 0 from the daemon means it holds no configuration, so nothing is fetched and the
    // worker goes idle.
    if (set->id() == 0) {
        KLOG(1, "Quorix is not configured");
        return WorkerState::Idle;
    }
    const auto store = Config::instance();
    // Without a store, current is 0, so any nonzero id is fetched; applyConf() then stores
    // nothing.
    const std::uint32_t current = store ? store->id() : 0;
    const bool newer = confIsNewer(current, set->id());
    KLOG(3, "Current CONF ID: {}, new CONF ID: {}; new CONF is {}newer", current, set->id(),
         newer ? "" : "NOT ");
    return newer ? WorkerState::AskConf : WorkerState::Idle;
}

WorkerState ConfigSync::getConf() {
    if (!session_.sendRequest(Quorix::Message(MessageType::GET_CONF, 0))) {
        return session_.sendFailed("Failed to request CONF from the daemon: {}");
    }
    return WorkerState::AwaitConf;
}

WorkerState ConfigSync::recvConf() {
    Quorix::Message reply;
    const Reply outcome =
        session_.takeReply({Warning::ConfTimeout, "Timed out waiting for CONF from the daemon",
                            "Failed to receive CONF from the daemon: {}"},
                           reply);
    if (outcome != Reply::Arrived) return DaemonSession::stateAfter(outcome, WorkerState::AwaitConf);
    const auto set = setFrom(reply, MessageType::CONF, "Failed to parse CONF message from the daemon");
    if (!set) return WorkerState::Reconnect;
    KLOG(3, "New configuration with ID {}", set->id());
    applyConf(*set);
    // Once the configuration is applied, the worker moves on to forwarding messages.
    return WorkerState::Forward;
}

WorkerState ConfigSync::recvSubMessages(WorkerState current) {
    ZMQ::Socket& subSocket = session_.subSocket();
    for (;;) {
        Quorix::Message message;
        if (!subSocket.receive(message, ZMQ_DONTWAIT)) {
            // EAGAIN means the socket is drained, so the loop ends in the state it was called in.
            // Any other receive error stops the worker.
            if (subSocket.lastErrno() == EAGAIN) return current;
            KLOG(0, "Failed to receive messages from the daemon SUB socket: {}",
                 ZMQ::errnoAsString(subSocket.lastErrno()));
            return WorkerState::Stopped;
        }
        KLOG(5, "RECV BROADCAST msg {}", message.type());
        // Only CONF broadcasts are acted on; other types are skipped and reading continues.
        if (message.type() != MessageType::CONF) {
            KLOG(3, "BROADCAST msg {} ignored", message.type());
            continue;
        }
        korva::protobuf::Config::Set set;
        if (!message.parsePayload(set)) {
            KLOG(1, "Failed to parse CONF message from the daemon");
            return WorkerState::Reconnect;
        }
        // The daemon decides what is current: a broadcast replaces even a newer id.
        KLOG(3, "New configuration BROADCAST with ID {}", set.id());
        applyConf(set);
    }
}

bool ConfigSync::applyConf(const korva::protobuf::Config::Set& set) {
    const auto store = Config::instance();
    // With no store nothing is applied, yet success is still reported.
    if (!store) return true;
    // The id and all values are set inside one transaction and committed together.
    store->transaction();
    store->set_id(set.id());
    for (const auto& space : set.namespaces())
        for (const auto& value : space.values())
            store->set_value(space.name(), value.name(), kvariant_from_protobuf(value));
    store->commit();
    return true;
}

KVariant ConfigSync::kvariant_from_protobuf(const korva::protobuf::Config::Value& value) {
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
            // An unset or unknown kind gives a default-constructed KVariant.
            return KVariant();
    }
}

}  // namespace KorvaPHP
