/*
 * Buffers each request's outgoing messages until the daemon has given that request an external id,
 * then hands them out oldest first. accept() opens or marks entries in requests_ and appends to
 * pending_, with bytes_ tracking the pending total. Past byteLimit_, makeRoom() trims through
 * dropWhileOver(). oldest() tells the worker what the front message needs, and takeOldest()
 * rewrites its id and records a shared copy in inFlight_. settleInFlight() or requeueInFlight()
 * resolve those copies, while keepOnlyEnds() and cleanUp() prune messages that can no longer be
 * forwarded.
 */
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
    // Assigning a freshly sized ZMQ::Message through the base reference gives the copy a buffer of
    // its own, message.size() bytes long, instead of the source's.
    static_cast<ZMQ::Message&>(copy) = ZMQ::Message(message.size());
    // Bytes are copied only into a valid buffer. A copy that failed to allocate is returned
    // invalid, and requeueInFlight() skips it.
    if (copy.valid() && message.size() > 0) std::memcpy(copy.data(), message.data(), message.size());
    return copy;
}

// Events a rule may raise many times in one request: the first to go.
bool isRepeatableEvent(MessageType type) {
    return type == MessageType::MON_FUNCTION_ERROR || type == MessageType::MON_SLOW_FUNCTION_EXEC ||
           type == MessageType::MON_PHP_ERROR || type == MessageType::MON_CUSTOM_EVENT;
}

// What a developer asked for: the data of a collected request, a code trace.
bool isAskedFor(MessageType type) {
    // Both tests are ranges, so each group's enumerators must be declared contiguously between
    // these bounds.
    return (type >= MessageType::SCRY_FUNCTIONS && type <= MessageType::SCRY_SQL_QUERIES) ||
           (type >= MessageType::CT_REQUESTED && type <= MessageType::CT_ADD_DATA);
}

// The messages that open and close a request at the daemon.
bool isFrame(MessageType type) {
    return type == MessageType::RINIT || type == MessageType::RINIT_DATA ||
           type == MessageType::RSHUTDOWN_DATA || type == MessageType::RSHUTDOWN;
}

}  // namespace

bool RequestBacklog::accept(Quorix::ScryMessageWithId&& message) {
    const std::uint32_t id = message.internalId();
    const MessageType type = message.type();
    // Id 0 is no internal id: the reference is missing or already in the daemon's form.
    auto found = id == 0 ? requests_.end() : requests_.find(id);
    // try_emplace reuses an existing entry for the same id unchanged, so a repeated RINIT keeps
    // that entry's flags and externalId.
    if (type == MessageType::RINIT && id != 0) {
        found = requests_.try_emplace(id).first;
    } else if (type == MessageType::RSHUTDOWN && found != requests_.end()) {
        found->second.flags |= RqstId::kEnded;
    }
    // Any other message of a request without an entry (id 0, never opened, or already dropped
    // whole) is discarded. It still reports true and does not count in dropped_.
    if (found == requests_.end()) {
        KLOG(3, "Message {} with id {} ignored", type, id);
        return true;
    }
    if (isAskedFor(type)) found->second.flags |= RqstId::kAskedFor;
    // The message is stored before the limit check, so its own size can cause the overflow;
    // makeRoom() is told its id to spare that request.
    push(std::move(message));
    if (bytes_ <= byteLimit_) return true;
    // For example, with byteLimit_ 800 a message that takes bytes_ to 820 triggers trimming down
    // to 700, and the caller learns of it through false.
    makeRoom(id);
    return false;
}

void RequestBacklog::makeRoom(std::uint32_t keep) {
    // For byteLimit_ 800, the target is 800 - 100 = 700.
    const std::size_t target = byteLimit_ - byteLimit_ / 8;
    // The first pass drops repeatable monitoring events, oldest first, regardless of which request
    // they belong to.
    dropWhileOver(target, [](const Quorix::ScryMessageWithId& message, const RqstId*) {
        return isRepeatableEvent(message.type());
    });
    // Whole requests, oldest first, of which nothing reached the daemon: first the plain ones.
    for (const bool askedFor : {false, true}) {
        while (bytes_ > target) {
            // Scanning from the front finds the oldest message of a request that has an entry, is
            // not keep, has sent nothing and matches this pass's askedFor. That message identifies
            // the oldest such request.
            const auto victim = std::find_if(pending_.begin(), pending_.end(), [&](const auto& message) {
                const auto found = requests_.find(message.internalId());
                return message.internalId() != keep && found != requests_.end() &&
                       !found->second.has(RqstId::kStarted) &&
                       found->second.has(RqstId::kAskedFor) == askedFor;
            });
            if (victim == pending_.end()) break;
            const std::uint32_t id = victim->internalId();
            // Target 0 removes every message of that request, not just enough to get under target,
            // so no partial request is left behind.
            dropWhileOver(0, [id](const Quorix::ScryMessageWithId& message, const RqstId*) {
                return message.internalId() == id;
            });
            // Without its entry, later messages of this request are rejected by accept().
            requests_.erase(id);
        }
    }
    // Requests under way keep their frame, so that the daemon still sees them end.
    dropWhileOver(target, [keep](const Quorix::ScryMessageWithId& message, const RqstId* request) {
        // Messages whose request has no entry are left to cleanUp().
        return message.internalId() != keep && request && request->has(RqstId::kStarted) &&
               !isFrame(message.type());
    });
}

template <typename Drop>
void RequestBacklog::dropWhileOver(std::size_t target, Drop&& drop) {
    // Rebuilding the deque keeps each pass linear. Once bytes_ is at or below target, drop is no
    // longer consulted and everything left is kept.
    std::deque<Quorix::ScryMessageWithId> kept;
    for (auto& message : pending_) {
        if (bytes_ > target && drop(message, entry(message.internalId()))) {
            KLOG(3, "message with id {} dropped", message.internalId());
            bytes_ -= message.size();
            ++dropped_;
        } else {
            kept.push_back(std::move(message));
        }
    }
    pending_ = std::move(kept);
}

void RequestBacklog::push(Quorix::ScryMessageWithId&& message) {
    bytes_ += message.size();
    pending_.push_back(std::move(message));
}

// Precondition: pending_ is not empty.
Quorix::ScryMessageWithId RequestBacklog::popOldest() {
    Quorix::ScryMessageWithId message = std::move(pending_.front());
    pending_.pop_front();
    bytes_ -= message.size();
    return message;
}

RequestBacklog::Oldest RequestBacklog::oldest() const {
    if (pending_.empty()) return Oldest::None;
    const auto& message = pending_.front();
    const auto found = requests_.find(message.internalId());
    // A front message without an entry reports None, which holds back everything behind it until
    // cleanUp() removes that message.
    if (found == requests_.end()) return Oldest::None;
    if (found->second.has(RqstId::kIdKnown)) return Oldest::Ready;
    // Only a RINIT starts the request-id exchange. Any later message of a request without an id
    // waits behind it.
    return message.type() == MessageType::RINIT ? Oldest::NeedsId : Oldest::Waits;
}

// Precondition: oldest() returned Ready, so the entry exists and has a valid externalId.
Quorix::ScryMessageWithId RequestBacklog::takeOldest() {
    const std::uint32_t id = pending_.front().internalId();
    Quorix::ScryMessageWithId message = popOldest();
    const auto found = requests_.find(id);
    message.setExternalId(found->second.externalId);
    // The entry is snapshotted before kStarted is set below. This lets requeueInFlight() restore
    // it even after a RSHUTDOWN has erased it.
    InFlight sent{Quorix::ScryMessageWithId(), id, found->second};
    // zmq_msg_copy makes sent.message share the outgoing message's bytes, which is why requeueing
    // goes through ownCopy().
    zmq_msg_copy(sent.message.get(), message.get());
    inFlight_.push_back(std::move(sent));
    found->second.flags |= RqstId::kStarted;
    // No message of the request follows its RSHUTDOWN, so the entry can go once the RSHUTDOWN is
    // handed out.
    if (message.type() == MessageType::RSHUTDOWN) requests_.erase(found);
    return message;
}

void RequestBacklog::settleInFlight() {
    // Answers come in order, so the front record is the one just answered. An answer arriving with
    // nothing in flight is ignored.
    if (!inFlight_.empty()) inFlight_.pop_front();
}

void RequestBacklog::requeueInFlight() {
    // Newest first to the front, so that the oldest goes first again.
    for (auto sent = inFlight_.rbegin(); sent != inFlight_.rend(); ++sent) {
        // The record shares bytes that ZeroMQ may still hold, so a private copy is taken before
        // the header is rewritten. A copy that failed to allocate is skipped and lost without
        // counting in dropped_.
        Quorix::ScryMessageWithId message = ownCopy(sent->message);
        if (!message.valid()) continue;
        // Back to the internal reference, which the worker rewrites again when it forwards.
        Quorix::storeBigEndian32(message.data() + Quorix::kHeaderSize,
                                 sent->internalId | Quorix::ScryMessageWithId::kInternalFlag);
        // try_emplace keeps an entry that still exists and only recreates an erased one from the
        // snapshot.
        requests_.try_emplace(sent->internalId, sent->request);
        bytes_ += message.size();
        pending_.push_front(std::move(message));
    }
    inFlight_.clear();
}

RequestBacklog::RqstId* RequestBacklog::entry(std::uint32_t id) {
    const auto found = requests_.find(id);
    return found == requests_.end() ? nullptr : &found->second;
}

// Every unstarted entry is counted, including ones with no pending messages.
std::size_t RequestBacklog::keepOnlyEnds() {
    std::size_t unstarted = 0;
    std::erase_if(requests_, [&](const auto& item) {
        const bool drop = !item.second.has(RqstId::kStarted);
        unstarted += drop;
        return drop;
    });
    // This then removes all messages of erased or unknown requests and, of started requests,
    // everything except their frame messages.
    dropWhileOver(0, [](const Quorix::ScryMessageWithId& message, const RqstId* request) {
        return !request || !isFrame(message.type());
    });
    return unstarted;
}

void RequestBacklog::cleanUp(bool connected, bool keepEnded) {
    const auto ended = [](const RqstId& request) { return request.has(RqstId::kEnded); };
    const auto endedAndFailed = [&](const RqstId& request) {
        return ended(request) && request.has(RqstId::kIdFailed);
    };
    std::deque<Quorix::ScryMessageWithId> kept;
    for (auto& message : pending_) {
        const auto found = requests_.find(message.internalId());
        // A message stays only if its request has an entry and did not end with a failed id. It
        // must also be connected, keepEnded, or belong to a request that has not ended.
        const bool keep = found != requests_.end() && !endedAndFailed(found->second) &&
                          (connected || keepEnded || !ended(found->second));
        if (keep) {
            kept.push_back(std::move(message));
        } else {
            KLOG(3, "message with id {} dropped", message.internalId());
            bytes_ -= message.size();
            ++dropped_;
        }
    }
    pending_ = std::move(kept);
    // Entries follow the same rule: when connected or keepEnded, only ended-and-failed entries go;
    // otherwise every ended entry goes.
    std::erase_if(requests_, [&](const auto& item) {
        return connected || keepEnded ? endedAndFailed(item.second) : ended(item.second);
    });
}

}  // namespace KorvaPHP
