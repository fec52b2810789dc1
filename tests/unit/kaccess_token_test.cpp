/*
 * Tests access tokens. KAccessToken::issue builds a dot-separated text of version, expiry, flags,
 * holder and a final signature field, signed either with an HMAC key ring (KAccessKeys) or with
 * Ed25519 signing keys (KSigningKeys). The KAccessToken constructor checks such a text against a
 * set of keys and a given current time. A table of cases changes one field at a time through
 * with_field and records whether the token stays valid and paused. Further tests cover reading
 * keys from JSON, key rotation, verifying with only the served Ed25519 public keys, and
 * KAccessVerifier, whose verdicts must stay right after keys change and after many distinct
 * tokens.
 */
#include "support/kaccess_token.h"

#include <gtest/gtest.h>

#include "support/kaccess_verifier.h"

#include <functional>
#include <string>

#include "param_names.h"

namespace {

// Both keys are long enough to be kept; KAccessKeys("short") and a 15-character JSON key are
// refused, while 16-character JSON keys are kept.
const std::string kKey = "0123456789abcdef-current";
const std::string kOldKey = "fedcba9876543210-previous";
// kNow is one hour, 3600 s, before expiry, so a normal token is valid at kNow.
constexpr int64_t kExpiry = 1'900'000'000;
constexpr int64_t kNow = kExpiry - 3600;

// issue returns an optional-like value that is empty on refusal; dereferencing it here assumes the
// arguments are accepted.
std::string issued(const std::string& key = kKey, uint8_t flags = 0, const char* holder = "alice",
                   int64_t expiry = kExpiry) {
    return *KAccessToken::issue(KAccessKeys(key), expiry, flags, holder);
}

// Replaces the dot-separated field `index` of `token`.
std::string with_field(const std::string& token, int index, const std::string& value) {
    // Rebuilds the text field by field, swapping in value at index; end runs up to token.size() so
    // the last field is emitted too. Example: with_field("a.b.c", 1, "X") closes "a" at end 1,
    // puts "X" at end 3 and "c" at end 5, giving "a.X.c". An index past the last field leaves the
    // text unchanged, and a value containing '.' adds fields.
    std::string out;
    int field = 0;
    std::size_t start = 0;
    for (std::size_t end = 0; end <= token.size(); ++end) {
        if (end < token.size() && token[end] != '.') continue;
        // A dot goes before every field but the first; testing field > 0 keeps the separator even
        // when the first field was empty and out is still empty.
        if (!out.empty() || field > 0) out += '.';
        out += field == index ? value : token.substr(start, end - start);
        ++field;
        start = end + 1;
    }
    return out;
}

struct TokenCase {
    const char* name;
    // A function rather than a string, so each case builds its token only when it runs.
    std::function<std::string()> text;
    KAccessKeys keys;
    int64_t now;
    bool valid;
    bool paused;
};

// Gives gtest the case name when it prints a parameter.
void PrintTo(const TokenCase& c, std::ostream* os) {
    *os << c.name;
}

class AccessTokenTable : public testing::TestWithParam<TokenCase> {};

TEST_P(AccessTokenTable, VerdictAndFlags) {
    const TokenCase& c = GetParam();
    const std::string text = c.text();
    const KAccessToken token(text.data(), text.size(), c.keys, c.now);
    EXPECT_EQ(token.valid(), c.valid) << text;
    EXPECT_EQ(token.paused(), c.paused) << text;
    // Texts longer than kMaxLength are not expected to come back unchanged.
    if (text.size() <= KAccessToken::kMaxLength) {
        EXPECT_EQ(token.text(), text);
    }
    // An invalid token must not report a holder.
    if (!token.valid()) {
        EXPECT_TRUE(token.holder().empty());
    }
}

// HMAC ring holding only the current key.
const KAccessKeys kRing(kKey);

// Expiry is exclusive: valid at kExpiry - 1, invalid at kExpiry. Expiry, flags and signature must
// be in exact form (no leading zero, lowercase hex), the holder is at most 64 characters from a
// fixed set, and a token signed with the old key passes only while the ring still holds that key.
INSTANTIATE_TEST_SUITE_P(
    Tokens, AccessTokenTable,
    testing::Values(
        TokenCase{"valid", [] { return issued(); }, kRing, kNow, true, false},
        TokenCase{"paused_is_valid_and_says_so", [] { return issued(kKey, KAccessToken::kPaused); }, kRing,
                  kNow, true, true},
        TokenCase{"one_second_before_expiry", [] { return issued(); }, kRing, kExpiry - 1, true, false},
        TokenCase{"at_expiry", [] { return issued(); }, kRing, kExpiry, false, false},
        TokenCase{"after_expiry", [] { return issued(); }, kRing, kExpiry + 1, false, false},
        TokenCase{"other_version", [] { return with_field(issued(), 0, "2"); }, kRing, kNow, false, false},
        TokenCase{"expiry_pushed_later", [] { return with_field(issued(), 1, "1900000001"); }, kRing, kNow,
                  false, false},
        TokenCase{"expiry_with_leading_zero", [] { return with_field(issued(), 1, "01900000000"); }, kRing,
                  kNow, false, false},
        TokenCase{"paused_flag_cleared",
                  [] { return with_field(issued(kKey, KAccessToken::kPaused), 2, "00"); }, kRing, kNow, false,
                  false},
        TokenCase{"flags_upper_case", [] { return with_field(issued(kKey, 0x0a), 2, "0A"); }, kRing, kNow,
                  false, false},
        TokenCase{"holder_changed", [] { return with_field(issued(), 3, "mallory"); }, kRing, kNow, false,
                  false},
        TokenCase{"mac_digit_changed",
                  [] {
                      std::string text = issued();
                      // Flips the last signature character between '0' and '1', so it always
                      // differs from the original.
                      text.back() = text.back() == '0' ? '1' : '0';
                      return text;
                  },
                  kRing, kNow, false, false},
        TokenCase{"mac_upper_case",
                  [] {
                      std::string text = issued();
                      // Upper-cases everything from the last '.' to the end, which is the
                      // signature field.
                      for (auto i = text.rfind('.'); i < text.size(); ++i)
                          text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
                      return text;
                  },
                  kRing, kNow, false, false},
        TokenCase{"mac_truncated", [] { return issued().substr(0, issued().size() - 1); }, kRing, kNow, false,
                  false},
        TokenCase{"mac_missing", [] { return issued().substr(0, issued().rfind('.')); }, kRing, kNow, false,
                  false},
        TokenCase{"extra_field", [] { return with_field(issued(), 3, "alice.x"); }, kRing, kNow, false,
                  false},
        TokenCase{"wrong_key", [] { return issued("another-key-of-enough-length"); }, kRing, kNow, false,
                  false},
        TokenCase{"signed_with_previous_key", [] { return issued(kOldKey); }, KAccessKeys(kKey, kOldKey),
                  kNow, true, false},
        TokenCase{"previous_key_dropped", [] { return issued(kOldKey); }, kRing, kNow, false, false},
        TokenCase{"no_key_configured", [] { return issued(); }, KAccessKeys(), kNow, false, false},
        TokenCase{"key_too_short_is_no_key", [] { return issued(); }, KAccessKeys("short"), kNow, false,
                  false},
        TokenCase{"empty", [] { return std::string(); }, kRing, kNow, false, false},
        TokenCase{"dots_only", [] { return std::string("...."); }, kRing, kNow, false, false},
        TokenCase{"character_outside_the_set", [] { return with_field(issued(), 3, "al+ce"); }, kRing, kNow,
                  false, false},
        TokenCase{"nul_byte_inside",
                  [] {
                      std::string text = issued();
                      // The constructor takes an explicit size, so the NUL at position 3 is part
                      // of the checked text.
                      text.insert(3, 1, '\0');
                      return text;
                  },
                  kRing, kNow, false, false},
        TokenCase{"longest_holder", [] { return issued(kKey, 0, std::string(64, 'h').c_str()); }, kRing, kNow,
                  true, false},
        TokenCase{"holder_too_long", [] { return with_field(issued(), 3, std::string(65, 'h')); }, kRing,
                  kNow, false, false},
        TokenCase{"longer_than_the_limit", [] { return issued() + std::string(300, 'a'); }, kRing, kNow,
                  false, false}),
    [](const testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

TEST(AccessToken, TextUsesOnlyTheSafeCharacters) {
    // All flag bits set and expiry 999'999'999'999, one below the value issue refuses further
    // down, still give a text within kMaxLength made only of letters, digits, '.', '_' and '-'.
    const std::string text = issued(kKey, 0xff, "Holder_name-01", 999'999'999'999);
    ASSERT_LE(text.size(), KAccessToken::kMaxLength);
    for (const char c : text)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') << c;
}

TEST(AccessToken, IssueRefusesWhatCannotBeVerified) {
    // issue refuses a missing key, an empty holder, a holder containing the '.' separator, a
    // negative expiry and an expiry of 1'000'000'000'000.
    EXPECT_FALSE(KAccessToken::issue(KAccessKeys(), kExpiry, 0, "alice"));
    EXPECT_FALSE(KAccessToken::issue(kRing, kExpiry, 0, ""));
    EXPECT_FALSE(KAccessToken::issue(kRing, kExpiry, 0, "a.b"));
    EXPECT_FALSE(KAccessToken::issue(kRing, -1, 0, "alice"));
    EXPECT_FALSE(KAccessToken::issue(kRing, 1'000'000'000'000, 0, "alice"));
}

TEST(AccessToken, ValidTokenReportsItsFields) {
    // A valid token reports the holder, expiry and flags it was issued with.
    const std::string text = issued(kKey, KAccessToken::kPaused, "bob");
    const KAccessToken token(text.data(), text.size(), kRing, kNow);
    ASSERT_TRUE(token.valid());
    EXPECT_EQ(token.holder(), "bob");
    EXPECT_EQ(token.expiry(), kExpiry);
    EXPECT_EQ(token.flags(), KAccessToken::kPaused);
}

struct KeysCase {
    const char* name;
    const char* json;
    bool hasCurrent;
    bool hasPrevious;
};

void PrintTo(const KeysCase& c, std::ostream* os) {
    *os << paramLabel(c.name);
}

class AccessKeysFromJson : public testing::TestWithParam<KeysCase> {};

TEST_P(AccessKeysFromJson, KeepsOnlyUsableKeys) {
    // A key counts as present only when fromJson kept a non-empty one.
    const KAccessKeys keys = KAccessKeys::fromJson(GetParam().json);
    EXPECT_EQ(!keys.current().empty(), GetParam().hasCurrent);
    EXPECT_EQ(!keys.previous().empty(), GetParam().hasPrevious);
}

// 16-character strings are kept; 15 characters, a number, an array, non-JSON text and empty text
// give no keys.
INSTANTIATE_TEST_SUITE_P(
    Keys, AccessKeysFromJson,
    testing::Values(KeysCase{"both", R"({"current":"0123456789abcdef","previous":"fedcba9876543210"})", true,
                             true},
                    KeysCase{"current_only", R"({"current":"0123456789abcdef"})", true, false},
                    KeysCase{"too_short", R"({"current":"0123456789abcde"})", false, false},
                    KeysCase{"not_a_string", R"({"current":1234567890123456789})", false, false},
                    KeysCase{"not_an_object", R"(["0123456789abcdef"])", false, false},
                    KeysCase{"not_json", "current", false, false}, KeysCase{"empty", "", false, false}),
    [](const testing::TestParamInfo<KeysCase>& info) { return std::string(info.param.name); });

// ---- Ed25519: the daemon signs, PHP processes only verify ---------------------------------

KEd25519Key private_key(unsigned char fill) {
    // Every byte set to fill, so different fills give different keys.
    KEd25519Key key{};
    key.fill(fill);
    return key;
}

// kRotatedSigner pairs kSigner's key as current with kOldSigner's as previous.
const KSigningKeys kSigner(private_key(0x11), std::nullopt);
const KSigningKeys kOldSigner(private_key(0x22), std::nullopt);
const KSigningKeys kRotatedSigner(private_key(0x11), private_key(0x22));

std::string signed_token(const KSigningKeys& keys = kSigner, uint8_t flags = 0, int64_t expiry = kExpiry) {
    return *KAccessToken::issue(keys, expiry, flags, "alice");
}

// Builds a token from the text with the given keys and time and keeps only the verdict.
bool accepted(const std::string& text, const KAccessKeys& keys, int64_t now = kNow) {
    return KAccessToken(text.data(), text.size(), keys, now).valid();
}

// What a PHP process holds: the public keys, served as hex in the configuration.
KAccessKeys served_keys(const KSigningKeys& signer) {
    // Takes the public halves and passes them through hex JSON; an absent key becomes "". The
    // first fromJson argument is empty, so the result holds no HMAC key.
    const KAccessKeys keys = signer.publicKeys();
    const auto hex = [](const std::optional<KEd25519Key>& key) { return key ? ked25519_key_hex(*key) : ""; };
    return KAccessKeys::fromJson("", R"({"current": ")" + hex(keys.publicCurrent()) + R"(", "previous": ")" +
                                         hex(keys.publicPrevious()) + R"("})");
}

TEST(AccessTokenEd25519, TokensOfThePrivateKeyPassThePublicKey) {
    const std::string text = signed_token(kSigner, KAccessToken::kPaused);
    // Ed25519 tokens carry 2 as their version field.
    EXPECT_EQ(text.substr(0, 2), "2.");
    ASSERT_LE(text.size(), KAccessToken::kMaxLength);
    const KAccessToken token(text.data(), text.size(), served_keys(kSigner), kNow);
    ASSERT_TRUE(token.valid());
    EXPECT_TRUE(token.paused());
    EXPECT_EQ(token.holder(), "alice");
    // Rejected at expiry and under another signer's public key.
    EXPECT_FALSE(accepted(text, served_keys(kSigner), kExpiry));
    EXPECT_FALSE(accepted(text, served_keys(kOldSigner)));
}

TEST(AccessTokenEd25519, RotationKeepsThePreviousKeysTokensUntilDropped) {
    const KAccessKeys rotated = served_keys(kRotatedSigner);
    EXPECT_TRUE(accepted(signed_token(kSigner), rotated));
    EXPECT_TRUE(accepted(signed_token(kOldSigner), rotated));
    // Issuing with the rotated signer gives the same text as kSigner, because Ed25519 signatures
    // are deterministic and only the current key signs.
    EXPECT_EQ(*KAccessToken::issue(kRotatedSigner, kExpiry, 0, "alice"), signed_token(kSigner))
        << "new tokens are signed with the current key";
    // Once the served keys drop the old public key, tokens signed by it fail.
    EXPECT_FALSE(accepted(signed_token(kOldSigner), served_keys(kSigner)));
}

TEST(AccessTokenEd25519, HoldingThePublicKeyMintsNothing) {
    const KAccessKeys served = served_keys(kSigner);
    // Only the public key is used below; each of the three tokens is issued with it in a different
    // role, and the served public keys must refuse all of them.
    const KEd25519Key publicKey = *served.publicCurrent();
    const std::string publicHex = ked25519_key_hex(publicKey);
    // The public key tried as a private key, and as an HMAC key in its raw and its hex form.
    const std::string asPrivate =
        *KAccessToken::issue(KSigningKeys(publicKey, std::nullopt), kExpiry, 0, "alice");
    const std::string asHmacHex = *KAccessToken::issue(KAccessKeys(publicHex), kExpiry, 0, "alice");
    const std::string asHmacRaw = *KAccessToken::issue(
        KAccessKeys(std::string(publicKey.begin(), publicKey.end())), kExpiry, 0, "alice");
    for (const std::string& forged : {asPrivate, asHmacHex, asHmacRaw})
        EXPECT_FALSE(accepted(forged, served)) << forged;
}

TEST(AccessTokenEd25519, HmacTokensPassOnlyWhileHmacKeysAreConfigured) {
    const std::string hmacToken = issued();
    // A ring with both an HMAC key and the Ed25519 public key accepts both kinds of token; public
    // keys alone refuse the HMAC token.
    KAccessKeys both(kKey);
    both.setPublicKeys(served_keys(kSigner).publicCurrent());
    EXPECT_TRUE(accepted(hmacToken, both));
    EXPECT_TRUE(accepted(signed_token(), both));
    EXPECT_FALSE(accepted(hmacToken, served_keys(kSigner)));
}

TEST(AccessTokenEd25519, TamperedTokensFail) {
    const KAccessKeys served = served_keys(kSigner);
    const std::string text = signed_token();
    std::string flipped = text;
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    // Each variant changes one thing: the last signature character, expiry, flags, holder, version
    // 1 in place of 2, or the last two characters cut off.
    for (const std::string& tampered :
         {flipped, with_field(text, 1, "1900000001"), with_field(text, 2, "01"),
          with_field(text, 3, "mallory"), with_field(text, 0, "1"), text.substr(0, text.size() - 2)})
        EXPECT_FALSE(accepted(tampered, served)) << tampered;
}

TEST(AccessTokenEd25519, SigningKeysFromJson) {
    const std::string hex = ked25519_key_hex(private_key(0x11));
    // An empty "previous" string gives no previous key.
    const auto keys = KSigningKeys::fromJson(R"({"current": ")" + hex + R"(", "previous": ""})");
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->current(), private_key(0x11));
    EXPECT_FALSE(keys->previous());
    // Too-short hex, hex of the right length ending in the non-hex 'Z', and a non-object are
    // refused; a default KSigningKeys cannot issue.
    EXPECT_FALSE(KSigningKeys::fromJson(R"({"current": "abc"})"));
    EXPECT_FALSE(KSigningKeys::fromJson(R"({"current": ")" + hex.substr(1) + R"(Z"})"));
    EXPECT_FALSE(KSigningKeys::fromJson("[]"));
    EXPECT_FALSE(KAccessToken::issue(KSigningKeys(), kExpiry, 0, "alice"));
}

// ---- the per-process verifier ------------------------------------------------------------

constexpr const char* kNoHmac = "";

std::string public_json(const KSigningKeys& signer) {
    // JSON carrying only the current public key, in hex.
    return R"({"current": ")" + ked25519_key_hex(*signer.publicKeys().publicCurrent()) + R"("})";
}

TEST(AccessVerifier, JudgesTheExpiryOfARememberedTokenAgain) {
    KAccessVerifier verifier;
    // kNoHmac passes empty HMAC key text, so only Ed25519 tokens can pass.
    verifier.useKeys(kNoHmac, public_json(kSigner));
    const std::string text = signed_token();
    EXPECT_TRUE(verifier.verify(text, kNow).valid());
    EXPECT_TRUE(verifier.verify(text, kNow).valid());
    // The second verify of the same text may come from memory, yet expiry is judged again against
    // the new time, and the rejected result still has no holder.
    const KAccessToken late = verifier.verify(text, kExpiry);
    EXPECT_FALSE(late.valid());
    EXPECT_TRUE(late.holder().empty());
}

TEST(AccessVerifier, ForgetsOutcomesWhenTheKeysChange) {
    KAccessVerifier verifier;
    verifier.useKeys(kNoHmac, public_json(kSigner));
    const std::string text = signed_token();
    ASSERT_TRUE(verifier.verify(text, kNow).valid());
    // Each key change changes the verdict; empty public JSON leaves no key, so the token fails.
    verifier.useKeys(kNoHmac, public_json(kOldSigner));
    EXPECT_FALSE(verifier.verify(text, kNow).valid());
    verifier.useKeys(kNoHmac, public_json(kSigner));
    EXPECT_TRUE(verifier.verify(text, kNow).valid());
    verifier.useKeys(kNoHmac, "");
    EXPECT_FALSE(verifier.verify(text, kNow).valid());
}

TEST(AccessVerifier, StaysRightBeyondWhatItRemembers) {
    KAccessVerifier verifier;
    verifier.useKeys(kNoHmac, public_json(kSigner));
    std::vector<std::string> tokens;
    // Twice kRemembered tokens, each with a different expiry and so a different text.
    for (std::size_t i = 0; i < KAccessVerifier::kRemembered * 2; ++i)
        tokens.push_back(signed_token(kSigner, 0, kExpiry + static_cast<int64_t>(i)));
    // A second round meets tokens the verifier saw earlier among many others; appending "0" to the
    // signature must fail every time.
    for (int round = 0; round < 2; ++round) {
        for (const std::string& text : tokens) {
            EXPECT_TRUE(verifier.verify(text, kNow).valid());
            EXPECT_FALSE(verifier.verify(text + "0", kNow).valid());
        }
    }
    // One character over kMaxLength is refused.
    EXPECT_FALSE(verifier.verify(std::string(KAccessToken::kMaxLength + 1, 'a'), kNow).valid());
}

}  // namespace
