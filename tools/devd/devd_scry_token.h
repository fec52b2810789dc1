#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devd/devd_config.h"
#include "support/kaccess_token.h"

// `quorix-devd token`: mints a Scry access token under the private key of the daemon's
// configuration (or, in the older form, its HMAC key).
namespace Devd {

struct TokenRequest {
    std::string configPath;
    long long ttlSeconds = 3600;
    bool paused = false;
    std::string holder = "developer";
};

// The arguments after "token"; nullopt with `error` on a bad one.
std::optional<TokenRequest> parseTokenArguments(const std::vector<std::string_view>& arguments,
                                                std::string& error);

// The HMAC ring the configuration holds under "scry"/"token_keys" (empty when none).
KAccessKeys tokenKeys(const korva::protobuf::Config::Set& config);

// The token text; nullopt with `error` when the configuration holds no usable key.
std::optional<std::string> mintToken(const TokenRequest& request, long long now, std::string& error);

std::string tokenHelpText();

}  // namespace Devd
