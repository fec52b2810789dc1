#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The keys that sign access tokens: the current one, and the one before it so that tokens
// handed out before a key rotation keep working until they expire. Keys shorter than
// kMinLength are not used: a ring without a usable key accepts no token.
class KAccessKeys {
  public:
    static constexpr std::size_t kMinLength = 16;

    KAccessKeys() = default;
    explicit KAccessKeys(std::string current, std::string previous = {});

    // {"current": "...", "previous": "..."} as the daemon's configuration carries it;
    // anything else gives an empty ring.
    static KAccessKeys fromJson(std::string_view text);

    bool empty() const { return current_.empty() && previous_.empty(); }
    // The key new tokens are signed with; empty when there is none.
    const std::string& current() const { return current_; }
    const std::string& previous() const { return previous_; }

  private:
    std::string current_;
    std::string previous_;
};

// A token that grants access to a request's data. Its text is made of
//   version "." expiry "." flags "." holder "." mac
// with the version "1", the expiry in seconds since the epoch (decimal), the flags byte as
// two lower-case hex digits, the holder's name ([A-Za-z0-9_-], 1 to 64 characters) and the
// first 128 bits of HMAC-SHA256 over everything before the last "." (32 lower-case hex
// digits). Only [A-Za-z0-9._-] appears, so the text is safe in a URL, a header and a cookie.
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
    uint8_t flags() const { return flags_; }
    bool paused() const { return flags_ & kPaused; }
    int64_t expiry() const { return expiry_; }
    const std::string& holder() const { return holder_; }
    // The text as given; empty when it was longer than kMaxLength.
    const std::string& text() const { return text_; }

    // A new token signed with the ring's current key; nullopt when the ring has no current
    // key, the holder does not fit the format or the expiry is negative.
    static std::optional<std::string> issue(const KAccessKeys& keys, int64_t expiry, uint8_t flags,
                                            std::string_view holder);

  private:
    bool parse(std::string_view text, const KAccessKeys& keys, int64_t now);

    std::string text_;
    std::string holder_;
    int64_t expiry_ = 0;
    uint8_t flags_ = 0;
    bool valid_ = false;
};
