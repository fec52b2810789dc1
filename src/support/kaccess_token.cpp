/*
 * Issues and checks signed access tokens of the form version.expiry.flags.holder.signature.
 * Version "1" carries an HMAC-SHA256 tag, cut to 16 bytes, made with a shared key. Version "2"
 * carries an Ed25519 signature made with a private key and checked with its public key. Each key
 * set holds a current and a previous key, can be read from a JSON object with "current" and
 * "previous" strings, and accepts a token made by either key. KAccessToken's constructor parses
 * and authenticates the text once, then judge decides validity for a given time; at() re-judges a
 * copy for another time.
 */
#include "support/kaccess_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "support/kjson.h"

namespace {

// The first field of a token, which selects the check parse runs; a token with any other version
// is never authentic.
constexpr std::string_view kHmacVersion = "1";
constexpr std::string_view kEd25519Version = "2";
// HMAC-SHA256 yields 32 bytes and only the first 16 are kept, so a version "1" signature is 32 hex
// digits and a version "2" one is 128.
constexpr std::size_t kMacBytes = 16;
constexpr std::size_t kSignatureBytes = 64;
// Twelve digits reach the year 33658: enough, and far from overflowing.
constexpr std::size_t kMaxExpiryDigits = 12;
constexpr char kHexDigits[] = "0123456789abcdef";

using Mac = std::array<unsigned char, kMacBytes>;
using Signature = std::array<unsigned char, kSignatureBytes>;

// Deleters that free OpenSSL keys and contexts on every return path of the functions below.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

// Holder characters exclude '.', so a holder can never be taken for a field separator, and
// rfind('.') in parse always finds the dot before the signature.
bool is_holder_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool valid_holder(std::string_view holder) {
    if (holder.empty() || holder.size() > KAccessToken::kMaxHolderLength) return false;
    for (const char c : holder) {
        if (!is_holder_char(c)) return false;
    }
    return true;
}

// Lower-case hex only, so that each token has exactly one text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Needs exactly two lower-case hex digits per byte; upper case, an odd length or any other
// character fails. out may be partly written before a failure.
bool parse_hex(std::string_view text, unsigned char* out, std::size_t bytes) {
    if (text.size() != bytes * 2) return false;
    for (std::size_t i = 0; i < bytes; ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

// Writes the high nibble first, as parse_hex reads it, so parse_hex turns the text back into the
// same bytes.
std::string to_hex(const unsigned char* data, std::size_t bytes) {
    std::string text;
    text.reserve(bytes * 2);
    for (std::size_t i = 0; i < bytes; ++i) {
        text += kHexDigits[data[i] >> 4];
        text += kHexDigits[data[i] & 0x0f];
    }
    return text;
}

bool parse_expiry(std::string_view text, int64_t& expiry) {
    // Rejects leading zeros (except "0" itself) and signs, so 1000 has the single text "1000".
    // With at most 12 digits, from_chars cannot overflow int64.
    if (text.empty() || text.size() > kMaxExpiryDigits || (text.size() > 1 && text[0] == '0')) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), expiry);
    return error == std::errc() && end == text.data() + text.size();
}

// HMAC returns null on failure. The digest buffer fits any digest, and the result is cut to its
// first kMacBytes.
std::optional<Mac> mac_of(std::string_view key, std::string_view signedPart) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size(), digest.data(),
              &length) ||
        length < kMacBytes) {
        return std::nullopt;
    }
    Mac mac{};
    std::copy_n(digest.begin(), kMacBytes, mac.begin());
    return mac;
}

bool mac_by(std::string_view key, std::string_view signedPart, const Mac& given) {
    // An empty key means that slot has no key, and it never matches. CRYPTO_memcmp takes the same
    // time wherever the bytes differ, so timing does not reveal how many leading bytes of a wrong
    // tag matched.
    if (key.empty()) return false;
    const auto expected = mac_of(key, signedPart);
    return expected && CRYPTO_memcmp(expected->data(), given.data(), kMacBytes) == 0;
}

// Ed25519 signs the message itself, so no digest is named in EVP_DigestSignInit and the one-shot
// EVP_DigestSign is used. Any length other than 64 counts as failure.
std::optional<Signature> signature_of(const KEd25519Key& privateKey, std::string_view signedPart) {
    const Pkey key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateKey.data(), privateKey.size()));
    const MdContext context(EVP_MD_CTX_new());
    Signature signature{};
    std::size_t length = signature.size();
    if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size()) != 1 ||
        length != signature.size()) {
        return std::nullopt;
    }
    return signature;
}

bool signed_by(const std::optional<KEd25519Key>& publicKey, std::string_view signedPart,
               const Signature& given) {
    // An absent public key means that slot cannot verify. Any OpenSSL failure, including a key it
    // rejects, gives false.
    if (!publicKey) return false;
    const Pkey key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey->data(), publicKey->size()));
    const MdContext context(EVP_MD_CTX_new());
    return key && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), given.data(), given.size(),
                            reinterpret_cast<const unsigned char*>(signedPart.data()),
                            signedPart.size()) == 1;
}

// A key shorter than kMinLength becomes empty, which mac_by refuses and issue treats as having no
// key.
std::string usable(std::string key) {
    return key.size() >= KAccessKeys::kMinLength ? std::move(key) : std::string();
}

// The "current" and "previous" strings of a ring in the configuration's JSON form.
struct RingTexts {
    std::string current;
    std::string previous;
    bool object = false;
};

// Anything that is not a JSON object gives empty strings with object false. A missing or
// non-string member leaves only that member empty.
RingTexts ring_texts(std::string_view text) {
    if (text.empty()) return {};
    const KJson::Document document = KJson::Document::fromJson(text);
    if (!document.root().is_object()) return {};
    const KJson::Object keys = document.object();
    const auto key = [&keys](std::string_view name) {
        const KJson::Value value = keys.value(name);
        return value.is_string() ? value.to_string() : std::string();
    };
    return {key("current"), key("previous"), true};
}

// The fields before the signature; false when they do not fit the format.
bool split_fields(std::string_view signedPart, std::array<std::string_view, 4>& fields) {
    // Requires exactly three dots in the signed part. "1.1000.03.ab" yields "1", "1000", "03" and
    // "ab". Both "1.1000.03" and "1.1000.03.a.b" fail, because a dot is missing before the last
    // field or found inside it.
    std::string_view rest = signedPart;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::size_t dot = rest.find('.');
        const bool last = i + 1 == fields.size();
        if (last != (dot == std::string_view::npos)) return false;
        fields[i] = rest.substr(0, dot);
        if (!last) rest.remove_prefix(dot + 1);
    }
    return true;
}

// version "." expiry "." flags "." holder: what a signature covers.
std::optional<std::string> signed_part(std::string_view version, int64_t expiry, uint8_t flags,
                                       std::string_view holder) {
    // Example: version "1", expiry 1000, flags 3 and holder "ab" give "1.1000.03.ab". Negative
    // expiries, over-long expiries and bad holders are refused, so every issued token parses back.
    if (expiry < 0 || !valid_holder(holder)) return std::nullopt;
    const std::string expiryText = std::to_string(expiry);
    if (expiryText.size() > kMaxExpiryDigits) return std::nullopt;
    std::string text(version);
    text += '.';
    text += expiryText;
    text += '.';
    text += to_hex(&flags, 1);
    text += '.';
    text += holder;
    return text;
}

std::string with_signature(std::string signedPart, const unsigned char* signature, std::size_t bytes) {
    signedPart += '.';
    signedPart += to_hex(signature, bytes);
    return signedPart;
}

}  // namespace

// The text must be exactly twice the key's byte count in lower-case hex, so empty text gives no
// key.
std::optional<KEd25519Key> ked25519_key_from_hex(std::string_view text) {
    KEd25519Key key{};
    if (!parse_hex(text, key.data(), key.size())) return std::nullopt;
    return key;
}

std::string ked25519_key_hex(const KEd25519Key& key) {
    return to_hex(key.data(), key.size());
}

// Derives the public half from a private key. It serves both to check that a private key is usable
// and to build verification keys.
std::optional<KEd25519Key> ked25519_public_key(const KEd25519Key& privateKey) {
    const Pkey key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateKey.data(), privateKey.size()));
    KEd25519Key publicKey{};
    std::size_t length = publicKey.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length) != 1 ||
        length != publicKey.size()) {
        return std::nullopt;
    }
    return publicKey;
}

KAccessKeys::KAccessKeys(std::string current, std::string previous)
    : current_(usable(std::move(current))), previous_(usable(std::move(previous))) {}

// The HMAC strings go through usable(), so a short key is dropped. A public key whose hex does not
// parse is left absent; the whole set does not fail.
KAccessKeys KAccessKeys::fromJson(std::string_view hmacJson, std::string_view publicJson) {
    RingTexts hmac = ring_texts(hmacJson);
    KAccessKeys keys(std::move(hmac.current), std::move(hmac.previous));
    const RingTexts publicTexts = ring_texts(publicJson);
    keys.setPublicKeys(ked25519_key_from_hex(publicTexts.current),
                       ked25519_key_from_hex(publicTexts.previous));
    return keys;
}

void KAccessKeys::setPublicKeys(std::optional<KEd25519Key> current, std::optional<KEd25519Key> previous) {
    publicCurrent_ = current;
    publicPrevious_ = previous;
}

// Unlike KAccessKeys::fromJson, this fails as a whole. Text that is not a JSON object, or a
// non-empty key that is not valid hex or yields no public key, gives no signing keys. An empty
// string only leaves that slot absent.
std::optional<KSigningKeys> KSigningKeys::fromJson(std::string_view text) {
    const RingTexts texts = ring_texts(text);
    if (!texts.object) return std::nullopt;
    const auto key = [](const std::string& hex, bool& malformed) -> std::optional<KEd25519Key> {
        if (hex.empty()) return std::nullopt;
        auto parsed = ked25519_key_from_hex(hex);
        if (!parsed || !ked25519_public_key(*parsed)) malformed = true;
        return parsed;
    };
    bool malformed = false;
    KSigningKeys keys(key(texts.current, malformed), key(texts.previous, malformed));
    if (malformed) return std::nullopt;
    return keys;
}

// Builds verification keys without HMAC keys. A private key whose public half cannot be derived
// leaves that slot absent.
KAccessKeys KSigningKeys::publicKeys() const {
    const auto publicOf = [](const std::optional<KEd25519Key>& key) -> std::optional<KEd25519Key> {
        return key ? ked25519_public_key(*key) : std::nullopt;
    };
    KAccessKeys keys;
    keys.setPublicKeys(publicOf(current_), publicOf(previous_));
    return keys;
}

KAccessToken::KAccessToken(const char* text, std::size_t length, const KAccessKeys& keys, int64_t now) {
    // A null or over-long text returns before anything is stored, parsed or judged.
    if (!text || length > kMaxLength) return;
    text_.assign(text, length);
    authentic_ = parse(text_, keys);
    judge(now);
}

KAccessToken KAccessToken::at(int64_t now) const {
    KAccessToken token(*this);
    token.judge(now);
    return token;
}

void KAccessToken::judge(int64_t now) {
    // A token is valid only while now is strictly before its expiry: expiry 1000 is valid at 999
    // and invalid at 1000.
    valid_ = authentic_ && now < expiry_;
    if (valid_) return;
    // An invalid token names nobody; an expired one stays invalid at any later time.
    holder_.clear();
    expiry_ = 0;
    flags_ = 0;
}

bool KAccessToken::parse(std::string_view text, const KAccessKeys& keys) {
    // Splits at the last dot, so the signature is everything after it. Every field must parse
    // before any key is tried. expiry_ is written here even when the signature later fails; judge
    // then clears it because authentic_ is false.
    const std::size_t signatureDot = text.rfind('.');
    if (signatureDot == std::string_view::npos) return false;
    const std::string_view signedPart = text.substr(0, signatureDot);
    const std::string_view signatureText = text.substr(signatureDot + 1);
    std::array<std::string_view, 4> fields;
    unsigned char flags = 0;
    if (!split_fields(signedPart, fields) || !parse_expiry(fields[1], expiry_) ||
        !parse_hex(fields[2], &flags, 1) || !valid_holder(fields[3])) {
        return false;
    }
    bool authentic = false;
    if (fields[0] == kEd25519Version) {
        Signature given{};
        if (!parse_hex(signatureText, given.data(), given.size())) return false;
        // Both keys are always tried, so the time taken does not tell which one signed.
        const bool byCurrent = signed_by(keys.publicCurrent(), signedPart, given);
        const bool byPrevious = signed_by(keys.publicPrevious(), signedPart, given);
        authentic = byCurrent || byPrevious;
    } else if (fields[0] == kHmacVersion) {
        Mac given{};
        if (!parse_hex(signatureText, given.data(), given.size())) return false;
        const bool byCurrent = mac_by(keys.current(), signedPart, given);
        const bool byPrevious = mac_by(keys.previous(), signedPart, given);
        authentic = byCurrent || byPrevious;
    }
    // flags and holder are stored only after authentication succeeds, so a rejected token never
    // carries them.
    if (!authentic) return false;
    flags_ = flags;
    holder_ = fields[3];
    return true;
}

std::optional<std::string> KAccessToken::issue(const KSigningKeys& keys, int64_t expiry, uint8_t flags,
                                               std::string_view holder) {
    // Signs with the current private key alone. The previous key is never used to sign and serves
    // only through its public key, to accept older tokens.
    if (!keys.current()) return std::nullopt;
    auto text = signed_part(kEd25519Version, expiry, flags, holder);
    if (!text) return std::nullopt;
    const auto signature = signature_of(*keys.current(), *text);
    if (!signature) return std::nullopt;
    return with_signature(std::move(*text), signature->data(), signature->size());
}

std::optional<std::string> KAccessToken::issue(const KAccessKeys& keys, int64_t expiry, uint8_t flags,
                                               std::string_view holder) {
    // Uses only the current shared key. An empty current key, including one usable() dropped for
    // being short, issues nothing.
    if (keys.current().empty()) return std::nullopt;
    auto text = signed_part(kHmacVersion, expiry, flags, holder);
    if (!text) return std::nullopt;
    const auto mac = mac_of(keys.current(), *text);
    if (!mac) return std::nullopt;
    return with_signature(std::move(*text), mac->data(), mac->size());
}
