#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/kaccess_token.h"

// Checks access tokens under the configured keys and remembers, per token text, whether the
// signature held: a browser sends the same token with each request, and checking an Ed25519
// signature costs far more than looking the text up. The expiry is judged again every time.
// The remembered outcomes are bounded (the oldest is replaced) and forgotten when the keys
// change.
class KAccessVerifier {
  public:
    static constexpr std::size_t kRemembered = 32;

    // The keys as the configuration holds them ("scry"/"token_keys" for HMAC keys,
    // "scry"/"token_public_keys" for Ed25519 public keys); texts equal to the last ones
    // keep what was learnt under them.
    void useKeys(std::string_view hmacJson, std::string_view publicJson);

    KAccessToken verify(std::string_view text, int64_t now);

  private:
    struct Outcome {
        std::string text;
        KAccessToken token;
    };

    std::string hmacJson_;
    std::string publicJson_;
    KAccessKeys keys_;
    std::array<Outcome, kRemembered> outcomes_;
    std::size_t used_ = 0;
    std::size_t next_ = 0;
};
