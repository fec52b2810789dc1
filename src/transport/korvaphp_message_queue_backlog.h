#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

#include "transport/quorix_message.h"

namespace KorvaPHP {

// What the message queue worker holds for the requests of its process: one entry per
// request it knows, the messages waiting to be forwarded, oldest first, and those on
// their way to the daemon. A request's messages wait until the daemon has given it an
// external id. Past `byteLimit` room is made for new messages, cheapest loss first:
// repeated monitoring events; then whole requests of which nothing reached the daemon yet,
// plain ones before those a developer asked for (collected by Scry, code traced); last,
// the bodies of requests under way, whose RINIT ... RSHUTDOWN frame still goes. The request
// being added is never touched. Worker thread only.
class RequestBacklog {
  public:
    // What the worker knows of one request.
    struct RqstId {
        static constexpr std::uint64_t kIdRequested = 0x1;  // GET_REQUEST_ID sent
        static constexpr std::uint64_t kIdKnown = 0x2;      // externalId is valid
        static constexpr std::uint64_t kIdFailed = 0x4;     // asking for the id failed
        static constexpr std::uint64_t kEnded = 0x8;        // its RSHUTDOWN has arrived
        static constexpr std::uint64_t kAskedFor = 0x10;    // it carries Scry data or a code trace
        static constexpr std::uint64_t kStarted = 0x20;     // a message of it went to the daemon

        std::uint32_t externalId = 0;
        std::uint64_t flags = 0;

        bool has(std::uint64_t flag) const { return (flags & flag) != 0; }
    };

    // What forwarding the oldest message takes.
    enum class Oldest {
        None,     // nothing to forward
        NeedsId,  // a RINIT whose request has no external id yet: ask for one
        Waits,    // a message whose request has no external id yet
        Ready,    // it can go
    };

    explicit RequestBacklog(std::size_t byteLimit) : byteLimit_(byteLimit) {}

    // Takes a message from the PHP thread: a RINIT opens its request's entry, a RSHUTDOWN
    // marks it ended; the message of a request without an entry is logged and dropped.
    // False when older requests were dropped to make room.
    bool accept(Quorix::ScryMessageWithId&& message);

    // Messages dropped so far, to make room or because they could no longer be forwarded.
    std::uint64_t dropped() const { return dropped_; }
    bool empty() const { return pending_.empty(); }
    std::size_t size() const { return pending_.size(); }
    Oldest oldest() const;
    std::uint32_t oldestId() const { return pending_.front().internalId(); }
    // Takes out the oldest message (Ready), its request reference rewritten to the daemon's
    // id, and keeps it in flight; forwarding a RSHUTDOWN ends the request's entry.
    Quorix::ScryMessageWithId takeOldest();
    // Messages sent and not answered yet, oldest first.
    std::size_t inFlight() const { return inFlight_.size(); }
    // The daemon answered for the oldest message in flight (the answers come in order).
    void settleInFlight();
    // The daemon will never be asked again for any message in flight.
    void settleAllInFlight() { inFlight_.clear(); }
    // The connection went with the messages in flight: they go first again, in their
    // order, with their entries.
    void requeueInFlight();

    // The entry of internal request `id`, or null.
    RqstId* entry(std::uint32_t id);

    // For a process out of time to drain: drops the requests of which nothing went to the
    // daemon, whole, and of those under way all but what ends them. Returns how many
    // requests were dropped whole.
    std::size_t keepOnlyEnds();

    // Drops every message that can no longer be forwarded: of requests without an entry,
    // of ended requests whose id was refused, and, while not logged in, of ended requests
    // unless `keepEnded` (the daemon is out of reach for now, not failing).
    void cleanUp(bool connected, bool keepEnded);

  private:
    struct InFlight {
        Quorix::ScryMessageWithId message;  // shares the sent message's bytes
        std::uint32_t internalId = 0;
        RqstId request;
    };

    void push(Quorix::ScryMessageWithId&& message);
    Quorix::ScryMessageWithId popOldest();
    // Drops pending messages, oldest first, down to 7/8 of the bound: a flood pays for one
    // pass over the backlog per eighth of it.
    void makeRoom(std::uint32_t keep);
    // Drops the pending messages for which `drop` holds while over `target` bytes.
    template <typename Drop>
    void dropWhileOver(std::size_t target, Drop&& drop);

    std::size_t byteLimit_;
    std::size_t bytes_ = 0;
    std::uint64_t dropped_ = 0;
    std::map<std::uint32_t, RqstId> requests_;
    std::deque<Quorix::ScryMessageWithId> pending_;
    std::deque<InFlight> inFlight_;
};

}  // namespace KorvaPHP
