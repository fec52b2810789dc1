#pragma once

// The texts Scry reads from HTTP headers, without the engine: request header names as
// the server passes them, response header lines and cookies as the script sets them,
// request body lengths, and response bodies sent compressed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Scry::HttpText {

// ACCEPT_LANGUAGE and accept-language both become Accept-Language.
std::string normalizeHeaderName(std::string_view name);

// HTTP_USER_AGENT, CONTENT_TYPE and CONTENT_LENGTH name request headers in $_SERVER;
// the header's name (not yet normalised), or nullopt for any other key.
std::optional<std::string_view> requestHeaderName(std::string_view serverKey);

struct Header {
    std::string name;  // lower case
    std::string_view value;
};
// "Name: value" with white space trimmed around both; nullopt without a colon or name.
std::optional<Header> parseHeaderLine(std::string_view line);

struct Cookie {
    std::string_view name;
    std::string_view value;
};
// The cookie a Set-Cookie value sets ("a=b; Path=/" sets a to b, not URL-decoded);
// nullopt when the value names none.
std::optional<Cookie> parseSetCookie(std::string_view value);

// A Content-Length: optional leading white space, an optional sign, then only digits,
// within a signed 64-bit number.
std::optional<int64_t> parseContentLength(std::string_view text);

// A body sent with the Content-Encoding `coding` gzip, x-gzip or deflate (zlib's output
// compression, ob_gzhandler) as the script wrote it, at most `limit` bytes of it; a body cut
// short decodes as far as it goes. nullopt for another coding or data that does not decode.
std::optional<std::string> decodeContentEncoding(std::string_view coding, std::string_view body,
                                                 size_t limit);

}  // namespace Scry::HttpText
