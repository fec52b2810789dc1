/*
 * Parses command-line fault specifications into a Faults table, which decides how the daemon
 * spoils its replies. parseFaultSpec splits an optional TYPE: prefix from ACTION[=ARGUMENT], reads
 * the current fault for that target, lets applyAction change it, and stores the result back, so
 * repeated specs for one target add up. forRequest later picks a type's own fault before the one
 * for every request.
 */
#include "devd/devd_faults.h"

#include <fmt/format.h>

#include <charconv>
#include <climits>

namespace Devd {

namespace {

template <typename Number>
bool parseNumber(std::string_view text, Number& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Empty text fails, and so does trailing text: "12ms" is rejected even though "12" would
    // parse.
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool parseHex(std::string_view text, std::string& bytes) {
    // Each byte takes two hex digits, so an odd length fails. "0aff" gives the bytes 0x0a and
    // 0xff, and an empty argument gives an empty payload.
    if (text.size() % 2 != 0) return false;
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned byte = 0;
        const auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
        if (error != std::errc() || end != text.data() + i + 2) return false;
        bytes.push_back(static_cast<char>(byte));
    }
    return true;
}

// Applies one ACTION[=ARGUMENT] to `fault`.
bool applyAction(std::string_view action, std::string_view argument, ReplyFault& fault, std::string& error) {
    const auto needsNoArgument = [&] {
        if (argument.empty()) return true;
        error = fmt::format("'{}' takes no argument", action);
        return false;
    };
    if (action == "swallow") {
        fault.swallow = true;
        return needsNoArgument();
    }
    if (action == "bad-version") {
        fault.badVersion = true;
        return needsNoArgument();
    }
    if (action == "bad-api") {
        fault.badApi = true;
        return needsNoArgument();
    }
    if (action == "delay") {
        long milliseconds = 0;
        if (!parseNumber(argument, milliseconds) || milliseconds < 0) {
            error = "delay needs a number of milliseconds";
            return false;
        }
        fault.delay = std::chrono::milliseconds(milliseconds);
        return true;
    }
    if (action == "nack") {
        // Everything after the first comma is kept as the text, commas included: "7,a,b" gives
        // code 7 and text "a,b". With no comma, the whole argument is the code and the text stays
        // empty.
        const auto comma = argument.find(',');
        Nack nack;
        if (!parseNumber(argument.substr(0, comma), nack.code)) {
            error = "nack needs CODE[,TEXT]";
            return false;
        }
        if (comma != std::string_view::npos) nack.text = std::string(argument.substr(comma + 1));
        fault.nack = std::move(nack);
        return true;
    }
    if (action == "reply-type") {
        // A name or a number is accepted, and both go through parseMessageType.
        fault.replyType = parseMessageType(argument);
        if (!fault.replyType) error = "unknown message type '" + std::string(argument) + "'";
        return fault.replyType.has_value();
    }
    if (action == "extra-frames") {
        if (!parseNumber(argument, fault.extraFrames)) {
            error = "extra-frames needs a number of frames";
            return false;
        }
        return true;
    }
    if (action == "payload") {
        std::string bytes;
        if (!parseHex(argument, bytes)) {
            error = "payload needs hexadecimal bytes";
            return false;
        }
        fault.payload = std::move(bytes);
        return true;
    }
    error = "unknown fault '" + std::string(action) + "'";
    return false;
}

}  // namespace

std::optional<Quorix::MessageType> parseMessageType(std::string_view text) {
    // Types are taken to be numbered from 0 up to INVALID, exclusive. A number is tried first,
    // then each type's name in turn.
    constexpr unsigned kTypes = static_cast<unsigned>(Quorix::MessageType::INVALID);
    unsigned number = 0;
    if (parseNumber(text, number)) {
        if (number < kTypes) return static_cast<Quorix::MessageType>(number);
        return std::nullopt;
    }
    for (unsigned type = 0; type < kTypes; ++type) {
        const auto candidate = static_cast<Quorix::MessageType>(type);
        if (Quorix::messageTypeName(candidate) == text) return candidate;
    }
    return std::nullopt;
}

void Faults::set(std::optional<Quorix::MessageType> request, ReplyFault fault) {
    if (request)
        byType_[*request] = std::move(fault);
    else
        all_ = std::move(fault);
}

std::optional<ReplyFault> Faults::get(std::optional<Quorix::MessageType> request) const {
    // nullopt stands for the entry that applies to every request, which is returned as it is,
    // including when none is set.
    if (!request) return all_;
    const auto entry = byType_.find(*request);
    return entry == byType_.end() ? std::nullopt : std::optional<ReplyFault>(entry->second);
}

void Faults::clear() {
    *this = Faults();
}

ReplyFault Faults::forRequest(Quorix::MessageType type) const {
    if (const auto own = byType_.find(type); own != byType_.end()) return own->second;
    // A type with its own entry ignores the entry for every request entirely. When neither exists,
    // the result is a ReplyFault with all fields at their defaults.
    return all_.value_or(ReplyFault{});
}

bool parseFaultSpec(std::string_view spec, Faults& faults, std::string& error) {
    std::optional<Quorix::MessageType> target;
    const auto colon = spec.find(':');
    const auto equals = spec.find('=');
    // A colon counts only when it comes before the first '='. In "nack=1,a:b" the colon is part of
    // the argument, while "RINIT:delay=5" targets RINIT.
    if (colon != std::string_view::npos && colon < equals) {
        const auto typeText = spec.substr(0, colon);
        target = parseMessageType(typeText);
        if (!target) {
            error = "unknown message type '" + std::string(typeText) + "'";
            return false;
        }
        spec.remove_prefix(colon + 1);
    }
    const auto split = spec.find('=');
    const auto action = spec.substr(0, split);
    const auto argument = split == std::string_view::npos ? std::string_view() : spec.substr(split + 1);
    // Actions given for the same target add up.
    ReplyFault fault = faults.get(target).value_or(ReplyFault{});
    if (!applyAction(action, argument, fault, error)) return false;
    faults.set(target, std::move(fault));
    return true;
}

}  // namespace Devd
