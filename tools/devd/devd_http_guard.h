#pragma once

#include <optional>
#include <string>

#include "devd/devd_console_access.h"

// Who may reach one of the daemon's HTTP listeners (the console, /metrics): loopback only,
// unless a password guards it.
namespace Devd {

class HttpGuard {
  public:
    enum class Verdict { Allowed, UnknownHost, WrongPassword };

    // For a listener called `name` ("the console") on `host`, guarded by the password hash
    // in `passwordFile` (given with `passwordOption`; "" for none). False with `error` when
    // the file cannot be read, or when `host` is not loopback and there is no password.
    bool load(const std::string& name, const std::string& host, const std::string& passwordOption,
              const std::string& passwordFile, std::string& error);

    // Whether a request with these Host and Authorization headers is served.
    Verdict check(const std::string& hostHeader, const std::string& authorization) const;

  private:
    std::optional<Console::PasswordHash> password_;
    bool loopbackOnly_ = true;
};

}  // namespace Devd
