// Access tokens as a visitor sends them: whatever the text, parsing never fails loudly,
// and nothing but a token issued under the keys validates, in either form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "support/kaccess_token.h"
#include "support/kaccess_verifier.h"

namespace {

// Fixed Ed25519 keys built once, so every run signs and checks with the same pair.
const KSigningKeys& signer() {
    static const KSigningKeys keys(KEd25519Key{0x0f, 0x22}, KEd25519Key{0x33});
    return keys;
}

const KAccessKeys& ring() {
    // The secret-keyed ring also gets the signer's public keys, so it can validate both token
    // forms issued below.
    static const KAccessKeys keys = [] {
        KAccessKeys ring("fuzzing-key-0123456789", "fuzzing-key-previous");
        const KAccessKeys publicKeys = signer().publicKeys();
        ring.setPublicKeys(publicKeys.publicCurrent(), publicKeys.publicPrevious());
        return ring;
    }();
    return keys;
}

// JSON that names only the current public key in hex; with no key the text is empty.
std::string ring_json(const std::optional<KEd25519Key>& current) {
    return current ? R"({"current": ")" + ked25519_key_hex(*current) + R"("})" : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both reference tokens are issued once with expiry 2'000'000'000, later than the
    // 1'900'000'000 the checks pass, so an input equal to either one validates.
    static const std::string issued = *KAccessToken::issue(ring(), 2'000'000'000, 0, "fuzz");
    static const std::string signedToken = *KAccessToken::issue(signer(), 2'000'000'000, 0, "fuzz");
    const std::string text(Fuzz::text(data, size));
    const KAccessToken token(text.data(), text.size(), ring(), 1'900'000'000);
    Fuzz::require(!token.valid() || text.size() <= KAccessToken::kMaxLength, "a valid token fits the limit");
    Fuzz::require(token.valid() || token.holder().empty(), "an invalid token names no holder");
    // A different text that validates would mean a forged signature (or a second form of one token).
    if (token.valid() && text != issued && text != signedToken) {
        // The same text under an unrelated secret key, and with time 0, must fail.
        const KAccessToken reissued(text.data(), text.size(), KAccessKeys("another-key-0123456789"), 0);
        Fuzz::require(!reissued.valid(), "a token validates under one key only");
        const auto reissue = [&token](const auto& keys) {
            return KAccessToken::issue(keys, token.expiry(), token.flags(), token.holder());
        };
        // Each key set is tried on its own, previous keys included; a valid text must equal at
        // least one of these reissues byte for byte.
        const KSigningKeys previousSigner(signer().previous(), std::nullopt);
        const KAccessKeys previousRing(ring().previous());
        Fuzz::require(reissue(ring()) == text || reissue(previousRing) == text || reissue(signer()) == text ||
                          reissue(previousSigner) == text,
                      "only texts these keys would issue validate");
    }
    const KAccessToken unkeyed(text.data(), text.size(), KAccessKeys(), 0);
    Fuzz::require(!unkeyed.valid(), "no key, no valid token");
    // The same text is given as both arguments.
    const KAccessKeys parsed = KAccessKeys::fromJson(text, text);
    Fuzz::require(parsed.current().empty() || parsed.current().size() >= KAccessKeys::kMinLength,
                  "short keys are dropped");
    // The result is dropped: this parse only has to survive arbitrary input.
    KSigningKeys::fromJson(text);

    // The verifier gives what a fresh check gives, remembered or not.
    static KAccessVerifier verifier;
    // The verifier is static and gets only the signer's current public key on every run, so
    // outcomes remembered from earlier inputs are checked too.
    verifier.useKeys("", ring_json(signer().publicKeys().publicCurrent()));
    const bool first = verifier.verify(text, 1'900'000'000).valid();
    Fuzz::require(first == verifier.verify(text, 1'900'000'000).valid(), "remembered outcomes agree");
    Fuzz::require(!first || text.starts_with("2."), "the verifier holds no HMAC key");
    return 0;
}
