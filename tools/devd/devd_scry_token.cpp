/*
 * Parses the token subcommand's options into a TokenRequest, then mints a token from the
 * configuration file it names. mintToken loads the configuration and prefers its signing keys,
 * falling back to an HMAC key ring read by tokenKeys. It reports an empty result from issuing as a
 * holder that does not fit the allowed form.
 */
#include "devd/devd_scry_token.h"

#include <charconv>

namespace Devd {

std::optional<TokenRequest> parseTokenArguments(const std::vector<std::string_view>& arguments,
                                                std::string& error) {
    TokenRequest request;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view name = arguments[i];
        // Takes the next argument as this option's value by advancing i, so the loop skips it; a
        // repeated option overrides the earlier value.
        const auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 == arguments.size()) {
                error = "option '" + std::string(name) + "' needs a value";
                return std::nullopt;
            }
            return arguments[++i];
        };
        if (name == "--paused") {
            request.paused = true;
        } else if (name == "--ttl") {
            const auto text = value();
            if (!text) return std::nullopt;
            const auto [end, problem] =
                std::from_chars(text->data(), text->data() + text->size(), request.ttlSeconds);
            // from_chars must consume the whole text and give a value above 0: "10s", "0" and "-5"
            // are all refused, and so is a value too large for long long.
            if (problem != std::errc() || end != text->data() + text->size() || request.ttlSeconds <= 0) {
                error = "--ttl expects a positive number of seconds";
                return std::nullopt;
            }
        } else if (name == "--holder") {
            const auto text = value();
            if (!text) return std::nullopt;
            request.holder = *text;
        } else if (name == "--config") {
            const auto text = value();
            if (!text) return std::nullopt;
            request.configPath = *text;
        } else {
            error = "unknown option '" + std::string(name) + "'";
            return std::nullopt;
        }
    }
    // The configuration is checked after all options, so --config may appear in any position.
    if (request.configPath.empty()) {
        error = "token needs --config FILE, the configuration that holds the key";
        return std::nullopt;
    }
    return request;
}

KAccessKeys tokenKeys(const korva::protobuf::Config::Set& config) {
    // The first value named token_keys of JSON kind inside a scry namespace wins; values of any
    // other kind are skipped.
    for (const auto& space : config.namespaces()) {
        if (space.name() != "scry") continue;
        for (const auto& value : space.values()) {
            if (value.name() == "token_keys" && value.kind() == korva::protobuf::Config::Value::KIND_JSON)
                return KAccessKeys::fromJson(value.json_value());
        }
    }
    // No matching value gives a default ring whose current key is empty, which mintToken treats as
    // having no key.
    return {};
}

std::optional<std::string> mintToken(const TokenRequest& request, long long now, std::string& error) {
    const auto config = loadConfigFile(request.configPath, error);
    if (!config) return std::nullopt;
    // Expiry is absolute: a now of 1000 with a ttl of 3600 gives 4600, in the unit of now.
    const int64_t expiry = now + request.ttlSeconds;
    const uint8_t flags = request.paused ? KAccessToken::kPaused : 0;
    std::optional<std::string> token;
    // Signing keys take precedence; the HMAC ring is read only when no current signing key is
    // present.
    if (config->signingKeys.current()) {
        token = KAccessToken::issue(config->signingKeys, expiry, flags, request.holder);
    } else if (const KAccessKeys hmacKeys = tokenKeys(config->set); !hmacKeys.current().empty()) {
        token = KAccessToken::issue(hmacKeys, expiry, flags, request.holder);
    } else {
        error = request.configPath +
                ": no \"token_signing_keys\" with a \"current\" key (nor, in the older form, a " +
                "\"scry\"/\"token_keys\" value with a \"current\" key of at least " +
                std::to_string(KAccessKeys::kMinLength) + " characters)";
        return std::nullopt;
    }
    // An empty result from issue is reported as a holder outside the allowed form.
    if (!token) error = "the holder must be 1 to 64 characters of A-Z, a-z, 0-9, '_' and '-'";
    return token;
}

std::string tokenHelpText() {
    return R"(Usage: quorix-devd token --config FILE [--ttl SECONDS] [--paused] [--holder NAME]
Prints a Scry access token signed with the current Ed25519 private key of FILE's
"token_signing_keys" ({"current": "<64 hex digits>", "previous": "..."}; make one with
`openssl rand -hex 32`). A configuration in the older form, with HMAC keys under
"scry"/"token_keys" and no signing keys, gets a token of that form. Send it as the query
parameter scrytok, the request header scrytok or the cookie scrytok.

  --ttl SECONDS   how long the token is valid (default 3600)
  --paused        the token is accepted but nothing is collected
  --holder NAME   who the token belongs to (default developer)
)";
}

}  // namespace Devd
