#pragma once

#include <optional>
#include <string>
#include <string_view>

// Who may use the console: the address it listens on, the password that guards any other
// than loopback, and the token that every state-changing request carries.
namespace Devd::Console {

// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopback(std::string_view host);

// A password as stored: "pbkdf2-sha256$ITERATIONS$SALT_HEX$HASH_HEX".
class PasswordHash {
  public:
    // Reads the stored form; nullopt with `error` when it is not one.
    static std::optional<PasswordHash> parse(std::string_view stored, std::string& error);
    // Hashes `password` with a fresh salt.
    static PasswordHash make(std::string_view password);

    bool matches(std::string_view password) const;
    std::string text() const;

  private:
    PasswordHash(unsigned iterations, std::string salt, std::string hash);

    unsigned iterations_;
    std::string salt_;
    std::string hash_;
};

// The password of a "Authorization: Basic ..." header; nullopt when it is not one.
std::optional<std::string> basicPassword(std::string_view authorization);

// A random token of 32 hex digits.
std::string randomToken();

// Compares in time independent of where they differ.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace Devd::Console
