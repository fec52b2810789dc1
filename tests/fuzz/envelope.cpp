// The daemon envelope as any receiver decodes it: header fields, the request reference of
// per-request messages, and the checks every reply goes through.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "transport/quorix_message.h"

using Quorix::MessageType;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto message = Fuzz::received(data, size);
    const MessageType type = message.type();
    // INVALID is the highest type this check accepts, so any type read from the header must lie at
    // or below it.
    Fuzz::require(static_cast<unsigned>(type) <= static_cast<unsigned>(MessageType::INVALID), "a known type");
    Fuzz::require(!Quorix::messageTypeName(type).empty(), "every type has a name");
    Fuzz::require(message.version() <= 15, "a four-bit version");
    // The time stamp must fit in 48 bits, so its value stays below 2^48.
    Fuzz::require(message.timestamp() < (std::uint64_t{1} << 48), "a 48-bit time stamp");
    Fuzz::require(message.apiNumber() >= Quorix::kNoApiNumber, "an API number");
    const auto payload = message.payload();
    // An input no longer than the header gives an empty payload rather than a wrapped size. One
    // byte past the header gives a one-byte payload.
    Fuzz::require(payload.size() == (size > Quorix::kHeaderSize ? size - Quorix::kHeaderSize : 0),
                  "the payload is what follows the header");

    // Every type from 0 through INVALID is offered as the expected one. A check may refuse any of
    // them, but a passing check must report the very type it was asked for.
    for (unsigned expected = 0; expected <= static_cast<unsigned>(MessageType::INVALID); ++expected) {
        const Quorix::EnvelopeCheck check =
            Quorix::checkEnvelope(message, static_cast<MessageType>(expected));
        Fuzz::require(!check.ok() || check.type == static_cast<MessageType>(expected), "ok means expected");
    }

    // The same bytes are read again as a per-request message, whose request reference follows the
    // header.
    auto scry = Fuzz::received<Quorix::ScryMessageWithId>(data, size);
    const std::uint32_t reference = scry.requestReference();
    Fuzz::require(scry.internalId() < Quorix::ScryMessageWithId::kInternalFlag, "31-bit internal ids");
    Fuzz::require(scry.body().size() == (size > Quorix::ScryMessageWithId::kBodyOffset
                                             ? size - Quorix::ScryMessageWithId::kBodyOffset
                                             : 0),
                  "the body is what follows the reference");
    // The rewrite may be refused. Only when it succeeds must the reference read back with
    // kInternalFlag cleared and the header's type unchanged.
    if (scry.setExternalId(reference)) {
        Fuzz::require(scry.requestReference() == (reference & ~Quorix::ScryMessageWithId::kInternalFlag),
                      "an external id has bit 31 clear");
        Fuzz::require(scry.type() == type, "rewriting the reference keeps the header");
    }
    return 0;
}
