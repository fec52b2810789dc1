#include "transport/korvaphp_message_queue_backlog.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "support/klogger.h"

namespace KorvaPHP {

using Quorix::MessageType;

namespace {

// A copy that owns its bytes: the sent message's may still be read by ZeroMQ.
Quorix::ScryMessageWithId ownCopy(const Quorix::ScryMessageWithId& message) {
    Quorix::ScryMessageWithId copy;
    static_cast<ZMQ::Message&>(copy) = ZMQ::Message(message.size());
    if (copy.valid() && message.size() > 0) std::memcpy(copy.data(), message.data(), message.size());
    return copy;
}

}  // namespace

bool RequestBacklog::accept(Quorix::ScryMessageWithId&& message) {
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
        return true;
    }
    push(std::move(message));
    bool roomy = true;
    while (bytes_ > byteLimit_ && dropOldestRequest(id))
        roomy = false;
    return roomy;
}

void RequestBacklog::push(Quorix::ScryMessageWithId&& message) {
    bytes_ += message.size();
    pending_.push_back(std::move(message));
}

Quorix::ScryMessageWithId RequestBacklog::popOldest() {
    Quorix::ScryMessageWithId message = std::move(pending_.front());
    pending_.pop_front();
    bytes_ -= message.size();
    return message;
}

bool RequestBacklog::dropOldestRequest(std::uint32_t keep) {
    const auto oldest = std::find_if(pending_.begin(), pending_.end(),
                                     [keep](const auto& message) { return message.internalId() != keep; });
    if (oldest == pending_.end()) return false;
    const std::uint32_t id = oldest->internalId();
    std::deque<Quorix::ScryMessageWithId> kept;
    for (auto& message : pending_) {
        if (message.internalId() == id) {
            KLOG(3, "message with id {} dropped", id);
            bytes_ -= message.size();
        } else {
            kept.push_back(std::move(message));
        }
    }
    pending_ = std::move(kept);
    requests_.erase(id);
    return true;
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
    const std::uint32_t id = pending_.front().internalId();
    Quorix::ScryMessageWithId message = popOldest();
    const auto found = requests_.find(id);
    message.setExternalId(found->second.externalId);
    InFlight sent{Quorix::ScryMessageWithId(), id, found->second};
    zmq_msg_copy(sent.message.get(), message.get());
    inFlight_ = std::move(sent);
    if (message.type() == MessageType::RSHUTDOWN) requests_.erase(found);
    return message;
}

void RequestBacklog::settleInFlight() {
    inFlight_.reset();
}

void RequestBacklog::requeueInFlight() {
    if (!inFlight_) return;
    Quorix::ScryMessageWithId message = ownCopy(inFlight_->message);
    if (message.valid()) {
        // Back to the internal reference, which the worker rewrites again when it forwards.
        Quorix::storeBigEndian32(message.data() + Quorix::kHeaderSize,
                                 inFlight_->internalId | Quorix::ScryMessageWithId::kInternalFlag);
        requests_.try_emplace(inFlight_->internalId, inFlight_->request);
        bytes_ += message.size();
        pending_.push_front(std::move(message));
    }
    inFlight_.reset();
}

RequestBacklog::RqstId* RequestBacklog::entry(std::uint32_t id) {
    const auto found = requests_.find(id);
    return found == requests_.end() ? nullptr : &found->second;
}

void RequestBacklog::cleanUp(bool connected, bool keepEnded) {
    const auto ended = [](const RqstId& request) { return request.has(RqstId::kEnded); };
    const auto endedAndFailed = [&](const RqstId& request) {
        return ended(request) && request.has(RqstId::kIdFailed);
    };
    std::deque<Quorix::ScryMessageWithId> kept;
    for (auto& message : pending_) {
        const auto found = requests_.find(message.internalId());
        const bool keep = found != requests_.end() && !endedAndFailed(found->second) &&
                          (connected || keepEnded || !ended(found->second));
        if (keep) {
            kept.push_back(std::move(message));
        } else {
            KLOG(3, "message with id {} dropped", message.internalId());
            bytes_ -= message.size();
        }
    }
    pending_ = std::move(kept);
    std::erase_if(requests_, [&](const auto& item) {
        return connected || keepEnded ? endedAndFailed(item.second) : ended(item.second);
    });
}

}  // namespace KorvaPHP
