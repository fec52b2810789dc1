/*
 * Decides who may reach an HTTP listener. load reads an optional password hash file and records
 * whether the listening host is loopback, refusing a host that is not loopback when there is no
 * password. check then applies the Host header and the Basic credentials of each request against
 * that state.
 */
#include "devd/devd_http_guard.h"

#include <fstream>
#include <sstream>

namespace Devd {

namespace {

// The Host header without its port.
std::string hostName(const std::string& host) {
    // A bracketed IPv6 host such as "[::1]:8080" gives "::1". Otherwise everything from the last
    // colon on is dropped, so "localhost:8080" gives "localhost".
    if (host.starts_with('[')) return host.substr(1, host.find(']') - 1);
    return host.substr(0, host.rfind(':'));
}

}  // namespace

bool HttpGuard::load(const std::string& name, const std::string& host, const std::string& passwordOption,
                     const std::string& passwordFile, std::string& error) {
    // The password is reset first, so a failed reload keeps no password from an earlier call.
    password_.reset();
    if (!passwordFile.empty()) {
        std::ifstream file(passwordFile);
        std::stringstream text;
        text << file.rdbuf();
        if (!file) {
            error = passwordOption + " " + passwordFile + ": cannot be read";
            return false;
        }
        password_ = Console::PasswordHash::parse(text.str(), error);
        if (!password_) {
            error = passwordOption + " " + passwordFile + ": " + error;
            return false;
        }
    }
    loopbackOnly_ = Console::isLoopback(host);
    if (!loopbackOnly_ && !password_) {
        error = name + " listens on " + host + ", which is not a loopback address: give it a password with " +
                passwordOption;
        return false;
    }
    return true;
}

HttpGuard::Verdict HttpGuard::check(const std::string& hostHeader, const std::string& authorization) const {
    // A page of another site that resolves its name to loopback must not read what is served.
    if (loopbackOnly_ && !Console::isLoopback(hostName(hostHeader))) return Verdict::UnknownHost;
    if (password_) {
        const auto given = Console::basicPassword(authorization);
        // When basicPassword finds no password in the header, the request is treated the same as
        // one with a wrong password.
        if (!given || !password_->matches(*given)) return Verdict::WrongPassword;
    }
    return Verdict::Allowed;
}

}  // namespace Devd
