#include "transport/korvaphp_message_queue_backlog.h"

#include <utility>

#include "support/klogger.h"

namespace KorvaPHP {

using Quorix::MessageType;

void RequestBacklog::accept(Quorix::ScryMessageWithId&& message) {
    const std::uint32_t id = message.internalId();
    const MessageType type = message.type();
    // Id 0 is no internal id: the reference is missing or already in the daemon's form.
    auto found = id == 0 ? requests_.end() : requests_.find(id);
    if (type == MessageType::RINIT && id != 0) {
        found = requests_.try_emplace(id).first;
    } else if (type == MessageType::RSHUTDOWN && found != requests_.end()) {
        found->second.flags |= RqstId::kEnded;
    }
    if (found == requests_.end()) {
        KLOG(3, "Message {} with id {} ignored", type, id);
        return;
    }
    pending_.push_back(std::move(message));
}

RequestBacklog::Oldest RequestBacklog::oldest() const {
    if (pending_.empty()) return Oldest::None;
    const auto& message = pending_.front();
    const auto found = requests_.find(message.internalId());
    if (found == requests_.end()) return Oldest::None;
    if (found->second.has(RqstId::kIdKnown)) return Oldest::Ready;
    return message.type() == MessageType::RINIT ? Oldest::NeedsId : Oldest::Waits;
}

Quorix::ScryMessageWithId RequestBacklog::takeOldest() {
    Quorix::ScryMessageWithId message = std::move(pending_.front());
    pending_.pop_front();
    const auto found = requests_.find(message.internalId());
    message.setExternalId(found->second.externalId);
    if (message.type() == MessageType::RSHUTDOWN) requests_.erase(found);
    return message;
}

RequestBacklog::RqstId* RequestBacklog::entry(std::uint32_t id) {
    const auto found = requests_.find(id);
    return found == requests_.end() ? nullptr : &found->second;
}

void RequestBacklog::cleanUp(bool connected) {
    const auto ended = [](const RqstId& request) { return request.has(RqstId::kEnded); };
    const auto endedAndFailed = [&](const RqstId& request) {
        return ended(request) && request.has(RqstId::kIdFailed);
    };
    std::deque<Quorix::ScryMessageWithId> kept;
    for (auto& message : pending_) {
        const auto found = requests_.find(message.internalId());
        const bool keep = found != requests_.end() && !endedAndFailed(found->second) &&
                          (connected || !ended(found->second));
        if (keep)
            kept.push_back(std::move(message));
        else
            KLOG(3, "message with id {} dropped", message.internalId());
    }
    pending_ = std::move(kept);
    std::erase_if(requests_, [&](const auto& item) {
        return connected ? endedAndFailed(item.second) : ended(item.second);
    });
}

}  // namespace KorvaPHP
