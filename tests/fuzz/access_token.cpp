// Access tokens as a visitor sends them: whatever the text, parsing never fails loudly,
// and nothing but a token issued under the key validates.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "support/kaccess_token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const KAccessKeys keys("fuzzing-key-0123456789", "fuzzing-key-previous");
    static const std::string issued = *KAccessToken::issue(keys, 2'000'000'000, 0, "fuzz");
    const std::string text(Fuzz::text(data, size));
    const KAccessToken token(text.data(), text.size(), keys, 1'900'000'000);
    Fuzz::require(!token.valid() || text.size() <= KAccessToken::kMaxLength, "a valid token fits the limit");
    Fuzz::require(token.valid() || token.holder().empty(), "an invalid token names no holder");
    // A different text that validates would mean a forged MAC (or a second form of one token).
    if (token.valid() && text != issued) {
        const KAccessToken reissued(text.data(), text.size(), KAccessKeys("another-key-0123456789"), 0);
        Fuzz::require(!reissued.valid(), "a token validates under one key only");
        Fuzz::require(KAccessToken::issue(keys, token.expiry(), token.flags(), token.holder()) == text,
                      "only texts this ring would issue validate");
    }
    const KAccessToken unkeyed(text.data(), text.size(), KAccessKeys(), 0);
    Fuzz::require(!unkeyed.valid(), "no key, no valid token");
    const KAccessKeys parsed = KAccessKeys::fromJson(text);
    Fuzz::require(parsed.current().empty() || parsed.current().size() >= KAccessKeys::kMinLength,
                  "short keys are dropped");
    return 0;
}
