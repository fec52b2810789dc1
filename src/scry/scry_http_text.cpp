#include "scry/scry_http_text.h"

#include <charconv>

namespace Scry::HttpText {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kWhiteSpace);
    // An empty result still points into the text, at its end.
    if (first == std::string_view::npos) return text.substr(text.size());
    return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string normalizeHeaderName(std::string_view name) {
    std::string normalized;
    normalized.reserve(name.size());
    bool wordStart = true;
    for (const char c : name) {
        if (c == '-' || c == '_') {
            normalized += '-';
            wordStart = true;
            continue;
        }
        normalized += wordStart ? upper(c) : lower(c);
        wordStart = false;
    }
    return normalized;
}

std::optional<std::string_view> requestHeaderName(std::string_view serverKey) {
    constexpr std::string_view kPrefix = "HTTP_";
    if (serverKey.starts_with(kPrefix)) return serverKey.substr(kPrefix.size());
    if (serverKey == "CONTENT_TYPE" || serverKey == "CONTENT_LENGTH") return serverKey;
    return std::nullopt;
}

std::optional<Header> parseHeaderLine(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = trim(line.substr(0, colon));
    if (name.empty()) return std::nullopt;
    Header header;
    header.name.reserve(name.size());
    for (const char c : name)
        header.name += lower(c);
    header.value = trim(line.substr(colon + 1));
    return header;
}

std::optional<Cookie> parseSetCookie(std::string_view value) {
    const std::string_view pair = value.substr(0, value.find(';'));
    const std::size_t equals = pair.find('=');
    if (pair.empty() || equals == std::string_view::npos) return std::nullopt;
    const std::string_view name = trim(pair.substr(0, equals));
    // A cookie needs a name; "=x" names none.
    if (name.empty()) return std::nullopt;
    return Cookie{name, trim(pair.substr(equals + 1))};
}

std::optional<int64_t> parseContentLength(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) return std::nullopt;
    text.remove_prefix(first);
    // One sign at most; from_chars takes a "-" itself but no "+".
    const bool plus = text.front() == '+';
    if (plus) text.remove_prefix(1);
    const std::string_view digits = !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    int64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return length;
}

}  // namespace Scry::HttpText
