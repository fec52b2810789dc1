/*
 * Keeps the key ring in step with the configured key texts and answers checks from a ring of
 * remembered outcomes, parsing and checking the signature only on a miss.
 */
#include "support/kaccess_verifier.h"

void KAccessVerifier::useKeys(std::string_view hmacJson, std::string_view publicJson) {
    if (hmacJson == hmacJson_ && publicJson == publicJson_) return;
    hmacJson_ = hmacJson;
    publicJson_ = publicJson;
    keys_ = KAccessKeys::fromJson(hmacJson, publicJson);
    used_ = 0;
    next_ = 0;
}

KAccessToken KAccessVerifier::verify(std::string_view text, int64_t now) {
    for (std::size_t i = 0; i < used_; ++i) {
        if (outcomes_[i].text == text) return outcomes_[i].token.at(now);
    }
    KAccessToken token(text.data(), text.size(), keys_, now);
    // A text too long to be a token is not worth a slot.
    if (text.size() > KAccessToken::kMaxLength) return token;
    Outcome& slot = outcomes_[next_];
    slot.text = text;
    slot.token = token;
    // Wraps round, so after 32 entries the oldest slot is overwritten first.
    next_ = (next_ + 1) % kRemembered;
    used_ = used_ < kRemembered ? used_ + 1 : used_;
    return token;
}
