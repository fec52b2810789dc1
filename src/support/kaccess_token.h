#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// An Ed25519 key of 32 bytes, written as 64 lower-case hex digits in the configuration.
using KEd25519Key = std::array<unsigned char, 32>;

// The keys that verify access tokens, each as a current one and the one before it, so that
// tokens handed out before a key rotation keep working until they expire:
// - Ed25519 public keys verify tokens the daemon signed with its private keys; holding them
//   does not let anyone sign.
// - HMAC keys (the older form) verify and sign alike, so whoever can read them can mint
//   tokens. HMAC keys shorter than kMinLength are not used. A ring without a usable key
//   accepts no token.
class KAccessKeys {
  public:
    static constexpr std::size_t kMinLength = 16;

    KAccessKeys() = default;
    // An HMAC ring.
    explicit KAccessKeys(std::string current, std::string previous = {});

    // {"current": "...", "previous": "..."} as the daemon's configuration carries it, for
    // the HMAC ring and for the public keys (hex); anything else gives no key of that kind.
    static KAccessKeys fromJson(std::string_view hmacJson, std::string_view publicJson = {});

    bool empty() const {
        return current_.empty() && previous_.empty() && !publicCurrent_ && !publicPrevious_;
    }
    // The HMAC key new tokens of the older form are signed with; empty when there is none.
    const std::string& current() const { return current_; }
    const std::string& previous() const { return previous_; }
    const std::optional<KEd25519Key>& publicCurrent() const { return publicCurrent_; }
    const std::optional<KEd25519Key>& publicPrevious() const { return publicPrevious_; }

    void setPublicKeys(std::optional<KEd25519Key> current, std::optional<KEd25519Key> previous = {});

  private:
    std::string current_;
    std::string previous_;
    std::optional<KEd25519Key> publicCurrent_;
    std::optional<KEd25519Key> publicPrevious_;
};

// The daemon's Ed25519 private keys (their 32-byte seeds); only the daemon holds them.
class KSigningKeys {
  public:
    KSigningKeys() = default;
    KSigningKeys(std::optional<KEd25519Key> current, std::optional<KEd25519Key> previous)
        : current_(current), previous_(previous) {}

    // {"current": "<64 hex digits>", "previous": "..."}; nullopt when a key is malformed.
    static std::optional<KSigningKeys> fromJson(std::string_view text);

    const std::optional<KEd25519Key>& current() const { return current_; }
    const std::optional<KEd25519Key>& previous() const { return previous_; }

    // The public keys that verify what these sign, as a verifying ring.
    KAccessKeys publicKeys() const;

  private:
    std::optional<KEd25519Key> current_;
    std::optional<KEd25519Key> previous_;
};

// The public key of an Ed25519 private key; nullopt when libcrypto refuses it.
std::optional<KEd25519Key> ked25519_public_key(const KEd25519Key& privateKey);
std::string ked25519_key_hex(const KEd25519Key& key);
std::optional<KEd25519Key> ked25519_key_from_hex(std::string_view text);

// A token that grants access to a request's data. Its text is made of
//   version "." expiry "." flags "." holder "." signature
// with the expiry in seconds since the epoch (decimal), the flags byte as two lower-case hex
// digits and the holder's name ([A-Za-z0-9_-], 1 to 64 characters). Version "2" is signed
// with Ed25519 over everything before the last "." (128 lower-case hex digits); version "1"
// carries the first 128 bits of HMAC-SHA256 instead (32 hex digits). Only [A-Za-z0-9._-]
// appears, so the text is safe in a URL, a header and a cookie.
class KAccessToken {
  public:
    static constexpr uint8_t kPaused = 0x01;
    static constexpr std::size_t kMaxLength = 256;
    static constexpr std::size_t kMaxHolderLength = 64;

    KAccessToken() = default;
    // Parses and checks `text` under `keys` at `now` (seconds since the epoch). Any fault
    // leaves the token invalid; nothing throws.
    KAccessToken(const char* text, std::size_t length, const KAccessKeys& keys, int64_t now);

    // Well-formed, signed by one of the keys, and not expired.
    bool valid() const { return valid_; }
    // The same token judged again at a later time.
    KAccessToken at(int64_t now) const;
    uint8_t flags() const { return flags_; }
    bool paused() const { return flags_ & kPaused; }
    int64_t expiry() const { return expiry_; }
    const std::string& holder() const { return holder_; }
    // The text as given; empty when it was longer than kMaxLength.
    const std::string& text() const { return text_; }

    // A new token signed with the current private key; nullopt when there is none, the
    // holder does not fit the format or the expiry is negative.
    static std::optional<std::string> issue(const KSigningKeys& keys, int64_t expiry, uint8_t flags,
                                            std::string_view holder);
    // The same in the older HMAC form, signed with the ring's current HMAC key.
    static std::optional<std::string> issue(const KAccessKeys& keys, int64_t expiry, uint8_t flags,
                                            std::string_view holder);

  private:
    bool parse(std::string_view text, const KAccessKeys& keys);
    void judge(int64_t now);

    std::string text_;
    std::string holder_;
    int64_t expiry_ = 0;
    uint8_t flags_ = 0;
    bool authentic_ = false;
    bool valid_ = false;
};
