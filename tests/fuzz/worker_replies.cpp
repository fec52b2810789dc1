// Every reply the message queue worker reads from the daemon, through the worker's own
// decoding: the login ACK (or a NACK), the configuration id, the configuration and its
// broadcasts (applied to a real configuration store with its cache file), request ids and
// the ACK/NACK of forwarded messages.
#include <cstddef>
#include <cstdint>

#include "config.pb.h"
#include "config/korvaphp_config.h"
#include "fuzz_support.h"
#include "korvaphp.pb.h"
#include "login.pb.h"
#include "transport/korvaphp_message_queue.h"

using KorvaPHP::ConfigSync;
using KorvaPHP::MessageQueue;
using Quorix::MessageType;

namespace {

// The store the worker updates, with its cache file in a scratch directory.
struct Store {
    Store() {
        Fuzz::logEverything();
        KorvaPHP::Config::minit(directory.path());
    }
    Fuzz::ScratchDirectory directory;
};

void readNack(const Quorix::Message& reply) {
    korva::protobuf::KorvaPHP::Error error;
    if (reply.parsePayload(error)) KLOG(1, "NACK {} : {}", error.code(), error.message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Store store;
    const auto reply = Fuzz::received(data, size);

    // Login: the envelope checks, then the announced endpoint or the refusal.
    const Quorix::EnvelopeCheck login = Quorix::checkEnvelope(reply, MessageType::LOGIN_ACK);
    if (login.fault == Quorix::EnvelopeFault::Nack) readNack(reply);
    korva::protobuf::Login::Config announced;
    if (login.ok() && reply.parsePayload(announced))
        KLOG(3, "Daemon SUB endpoint: {}", announced.pub_endpoint());

    const std::uint32_t externalId = MessageQueue::externalIdFrom(reply);
    Fuzz::require((externalId & Quorix::ScryMessageWithId::kInternalFlag) == 0,
                  "external ids have bit 31 clear");

    // ACK of a forwarded message, or a NACK.
    if (reply.type() == MessageType::NACK) readNack(reply);

    if (const auto set = ConfigSync::setFrom(reply, MessageType::CONF_ID, "CONF ID")) {
        KLOG(3, "CONF ID {} is {}newer", set->id(), MessageQueue::confIsNewer(1, set->id()) ? "" : "NOT ");
    }
    // A CONF reply and a broadcast are applied alike.
    if (const auto set = ConfigSync::setFrom(reply, MessageType::CONF, "CONF")) {
        ConfigSync::applyConf(*set);
        const auto config = KorvaPHP::Config::instance();
        Fuzz::require(config->id() == set->id(), "the applied configuration is current");
        for (const auto& space : set->namespaces())
            for (const auto& value : space.values())
                config->get_value(space.name(), value.name()).toString();
        // Every other process of the host takes the configuration from the cache file.
        if (config->cache_enabled()) {
            KorvaPHP::Config other(store.directory.path());
            other.init();
            Fuzz::require(other.cache_enabled() && other.id() == set->id(),
                          "the cache file gives the same id");
        }
    }
    return 0;
}
