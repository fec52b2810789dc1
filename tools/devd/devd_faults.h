#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "transport/quorix_message.h"

namespace Devd {

// A message type from its name ("RINIT") or number ("10").
std::optional<Quorix::MessageType> parseMessageType(std::string_view text);

struct Nack {
    std::int32_t code = 1;
    std::string text;
};

// How to spoil the reply to a request. Several spoilers combine: the reply is built, then
// replaced by a NACK, retyped, given another payload, its envelope damaged and sent late.
struct ReplyFault {
    bool swallow = false;                            // never answer
    std::chrono::milliseconds delay{0};              // answer this much after the last answer
    std::optional<Nack> nack{};                      // answer NACK instead
    std::optional<Quorix::MessageType> replyType{};  // answer with this type instead
    std::optional<std::string> payload{};            // answer with these payload bytes instead
    bool badVersion = false;                         // envelope version 4 instead of 3
    bool badApi = false;                             // API number one above the protocol's
    std::size_t extraFrames = 0;                     // follow the reply with this many empty frames
};

// The faults in force. Not thread-safe: the daemon guards its copy.
class Faults {
  public:
    // The fault for requests of `request`, or for every request (nullopt); replaces any earlier one.
    void set(std::optional<Quorix::MessageType> request, ReplyFault fault);
    // The entry set for `request` (nullopt: every request), if any.
    std::optional<ReplyFault> get(std::optional<Quorix::MessageType> request) const;
    // Removes every reply fault and both answer faults.
    void clear();
    // A request of `type` gets its own fault when it has one, else the one for every request.
    ReplyFault forRequest(Quorix::MessageType type) const;

    bool invalidRequestId = false;  // REQUEST_ID replies carry bit 31
    bool unconfigured = false;      // CONF_ID replies carry id 0

  private:
    std::optional<ReplyFault> all_;
    std::map<Quorix::MessageType, ReplyFault> byType_;
};

// Adds a fault given as "[TYPE:]ACTION" with ACTION one of swallow, delay=MS,
// nack=CODE[,TEXT], reply-type=TYPE, payload=HEX, bad-version, bad-api, extra-frames=N.
bool parseFaultSpec(std::string_view spec, Faults& faults, std::string& error);

}  // namespace Devd
