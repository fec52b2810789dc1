#include "support/kaccess_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "support/kjson.h"

namespace {

constexpr std::string_view kVersion = "1";
constexpr std::size_t kMacBytes = 16;
// Twelve digits reach the year 33658: enough, and far from overflowing.
constexpr std::size_t kMaxExpiryDigits = 12;
constexpr char kHexDigits[] = "0123456789abcdef";

using Mac = std::array<unsigned char, kMacBytes>;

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
    if (text.empty() || text.size() > kMaxExpiryDigits || (text.size() > 1 && text[0] == '0')) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), expiry);
    return error == std::errc() && end == text.data() + text.size();
}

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

bool signed_by(std::string_view key, std::string_view signedPart, const Mac& given) {
    if (key.empty()) return false;
    const auto expected = mac_of(key, signedPart);
    return expected && CRYPTO_memcmp(expected->data(), given.data(), kMacBytes) == 0;
}

std::string usable(std::string key) {
    return key.size() >= KAccessKeys::kMinLength ? std::move(key) : std::string();
}

}  // namespace

KAccessKeys::KAccessKeys(std::string current, std::string previous)
    : current_(usable(std::move(current))), previous_(usable(std::move(previous))) {}

KAccessKeys KAccessKeys::fromJson(std::string_view text) {
    const KJson::Document document = KJson::Document::fromJson(text);
    if (!document.root().is_object()) return {};
    const KJson::Object keys = document.object();
    const auto key = [&keys](std::string_view name) {
        const KJson::Value value = keys.value(name);
        return value.is_string() ? value.to_string() : std::string();
    };
    return KAccessKeys(key("current"), key("previous"));
}

KAccessToken::KAccessToken(const char* text, std::size_t length, const KAccessKeys& keys, int64_t now) {
    if (!text || length > kMaxLength) return;
    text_.assign(text, length);
    valid_ = parse(text_, keys, now);
    if (!valid_) {
        holder_.clear();
        expiry_ = 0;
        flags_ = 0;
    }
}

bool KAccessToken::parse(std::string_view text, const KAccessKeys& keys, int64_t now) {
    const std::size_t macDot = text.rfind('.');
    if (macDot == std::string_view::npos) return false;
    const std::string_view signedPart = text.substr(0, macDot);
    Mac given{};
    if (!parse_hex(text.substr(macDot + 1), given.data(), kMacBytes)) return false;

    std::array<std::string_view, 4> fields;
    std::string_view rest = signedPart;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::size_t dot = rest.find('.');
        const bool last = i + 1 == fields.size();
        if (last != (dot == std::string_view::npos)) return false;
        fields[i] = rest.substr(0, dot);
        if (!last) rest.remove_prefix(dot + 1);
    }
    unsigned char flags = 0;
    if (fields[0] != kVersion || !parse_expiry(fields[1], expiry_) || !parse_hex(fields[2], &flags, 1) ||
        !valid_holder(fields[3])) {
        return false;
    }
    flags_ = flags;
    holder_ = fields[3];
    // Both keys are always tried, so the time taken does not tell which one signed.
    const bool byCurrent = signed_by(keys.current(), signedPart, given);
    const bool byPrevious = signed_by(keys.previous(), signedPart, given);
    return (byCurrent || byPrevious) && now < expiry_;
}

std::optional<std::string> KAccessToken::issue(const KAccessKeys& keys, int64_t expiry, uint8_t flags,
                                               std::string_view holder) {
    if (keys.current().empty() || expiry < 0 || !valid_holder(holder)) return std::nullopt;
    const std::string expiryText = std::to_string(expiry);
    if (expiryText.size() > kMaxExpiryDigits) return std::nullopt;
    std::string text(kVersion);
    text += '.';
    text += expiryText;
    text += '.';
    text += to_hex(&flags, 1);
    text += '.';
    text += holder;
    const auto mac = mac_of(keys.current(), text);
    if (!mac) return std::nullopt;
    text += '.';
    text += to_hex(mac->data(), mac->size());
    return text;
}
