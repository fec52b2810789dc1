/*
 * Decides who may reach the console: it recognises loopback hosts, stores and checks the console
 * password as a PBKDF2-SHA256 hash, takes the password out of an HTTP Basic header, and makes and
 * compares random tokens. PasswordHash::make derives a 32-byte hash from a fresh 16-byte salt.
 * text() writes scheme, iteration count, hex salt and hex hash joined by '$'; parse reads that
 * form back. matches re-derives with the stored salt and count and compares through sameSecret.
 * The helpers in the anonymous namespace carry the hex, derivation and random-byte steps on
 * OpenSSL.
 */
#include "devd/devd_console_access.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace Devd::Console {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
// kIterations is used for every new hash; kMaxIterations bounds what parse accepts, so a stored
// hash cannot demand an unbounded amount of derivation work on each login.
constexpr unsigned kIterations = 200000;
constexpr unsigned kMaxIterations = 10000000;
constexpr std::size_t kHashBytes = 32;

// Two lowercase digits per byte, so 16 random bytes become the 32 hex digits of randomToken.
std::string toHex(const std::string& bytes) {
    std::string hex;
    for (const unsigned char c : bytes)
        hex += fmt::format("{:02x}", c);
    return hex;
}

// Refuses empty or odd-length input. The end check rejects a pair like "1g", where parsing stops
// after one digit; "0aFF" gives the bytes 0x0a and 0xff.
std::optional<std::string> fromHex(std::string_view hex) {
    if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        if (error != std::errc() || end != hex.data() + i + 2) return std::nullopt;
        bytes += static_cast<char>(value);
    }
    return bytes;
}

// Gives an empty string when OpenSSL reports failure; parse only admits 32-byte hashes, so an
// empty result never matches in matches.
std::string derive(std::string_view password, const std::string& salt, unsigned iterations) {
    std::string hash(kHashBytes, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          static_cast<int>(iterations), EVP_sha256(), static_cast<int>(hash.size()),
                          reinterpret_cast<unsigned char*>(hash.data())) != 1)
        return {};
    return hash;
}

// Throws instead of handing back unfilled bytes; make and randomToken pass the exception on.
std::string randomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("no random bytes");
    return bytes;
}

}  // namespace

bool isLoopback(std::string_view host) {
    if (host == "localhost") return true;
    const std::string address(host);
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

PasswordHash::PasswordHash(unsigned iterations, std::string salt, std::string hash)
    : iterations_(iterations), salt_(std::move(salt)), hash_(std::move(hash)) {}

std::optional<PasswordHash> PasswordHash::parse(std::string_view stored, std::string& error) {
    // Trailing line breaks and spaces are dropped, so a password file ending in a newline still
    // parses.
    while (!stored.empty() && (stored.back() == '\n' || stored.back() == '\r' || stored.back() == ' '))
        stored.remove_suffix(1);
    std::vector<std::string_view> parts;
    // Splits on every '$' and keeps empty pieces, so "a$$b$c" yields four parts and the empty one
    // fails in fromHex.
    for (std::size_t start = 0;;) {
        const auto end = stored.find('$', start);
        parts.push_back(stored.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Set before the checks and cleared only on success, so every nullopt return carries it.
    error = "not a password hash of quorix-devd console-password";
    if (parts.size() != 4 || parts[0] != kScheme) return std::nullopt;
    unsigned iterations = 0;
    const auto [end, failed] =
        std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
    auto salt = fromHex(parts[2]);
    auto hash = fromHex(parts[3]);
    // The count must be plain decimal in 1..10000000, the salt any non-empty hex, the hash exactly
    // 32 bytes (64 hex digits).
    if (failed != std::errc() || end != parts[1].data() + parts[1].size() || iterations == 0 ||
        iterations > kMaxIterations || !salt || !hash || hash->size() != kHashBytes)
        return std::nullopt;
    error.clear();
    return PasswordHash(iterations, std::move(*salt), std::move(*hash));
}

PasswordHash PasswordHash::make(std::string_view password) {
    std::string salt = randomBytes(16);
    std::string hash = derive(password, salt, kIterations);
    return PasswordHash(kIterations, std::move(salt), std::move(hash));
}

bool PasswordHash::matches(std::string_view password) const {
    return sameSecret(derive(password, salt_, iterations_), hash_);
}

// The inverse of parse: "pbkdf2-sha256$200000$" followed by 32 hex digits of salt, '$' and 64 of
// hash.
std::string PasswordHash::text() const {
    return fmt::format("{}${}${}${}", kScheme, iterations_, toHex(salt_), toHex(hash_));
}

std::optional<std::string> basicPassword(std::string_view authorization) {
    constexpr std::string_view kBasic = "Basic ";
    if (!authorization.starts_with(kBasic)) return std::nullopt;
    authorization.remove_prefix(kBasic.size());
    // Headers over 4096 characters are refused before decoding. The buffer holds 3 bytes per
    // started 4-character group, the most EVP_DecodeBlock writes.
    if (authorization.empty() || authorization.size() > 4096) return std::nullopt;
    std::string decoded((authorization.size() / 4 + 1) * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(authorization.data()),
                                       static_cast<int>(authorization.size()));
    if (length < 0 || authorization.size() % 4 != 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t size = static_cast<std::size_t>(length);
    // Example: "YQ==" decodes to length 3; the two '=' bring it to 1, the single byte "a".
    for (auto pad = authorization.rbegin(); pad != authorization.rend() && *pad == '=' && size > 0; ++pad)
        --size;
    decoded.resize(size);
    // The first colon ends the user name, which is discarded; "u:p:q" gives the password "p:q".
    const auto colon = decoded.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return decoded.substr(colon + 1);
}

std::string randomToken() {
    return toHex(randomBytes(16));
}

bool sameSecret(std::string_view a, std::string_view b) {
    // Different lengths return false at once; equal lengths go to CRYPTO_memcmp, whose time does
    // not depend on where the bytes differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace Devd::Console
