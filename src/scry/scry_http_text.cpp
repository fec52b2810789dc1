/*
 * Text helpers for HTTP data gathered from a request: trimming, header name normalization,
 * splitting header and Set-Cookie lines, strict Content-Length parsing, and inflating gzip or
 * deflate bodies up to a size limit. Malformed input yields nullopt rather than an exception, and
 * names are lower-cased or normalized with plain ASCII case mapping, whatever the locale.
 */
#include "scry/scry_http_text.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace Scry::HttpText {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// For example, "  a b \n" becomes "a b"; text that is all whitespace becomes empty.
std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kWhiteSpace);
    // An empty result still points into the text, at its end.
    if (first == std::string_view::npos) return text.substr(text.size());
    return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

// Owns a zlib stream that inflates gzip or zlib data, whichever header it starts with.
class Inflater {
  public:
    // Window bits 15 plus 32 ask zlib to detect a gzip or zlib header by itself. If init fails,
    // decode returns nullopt.
    Inflater() : ready_(inflateInit2(&stream_, kLargestWindow + kDetectHeader) == Z_OK) {}
    ~Inflater() {
        if (ready_) inflateEnd(&stream_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    std::optional<std::string> decode(std::string_view data, size_t limit) {
        if (!ready_) return std::nullopt;
        // avail_in is a uInt, so longer input is cut to what one pass can take.
        data = data.substr(0, std::numeric_limits<uInt>::max());
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        stream_.avail_in = static_cast<uInt>(data.size());
        std::string decoded;
        char block[16384];
        for (;;) {
            stream_.next_out = reinterpret_cast<Bytef*>(block);
            stream_.avail_out = sizeof block;
            const int status = inflate(&stream_, Z_NO_FLUSH);
            const size_t produced = sizeof block - stream_.avail_out;
            // The subtraction cannot underflow, because the loop returns as soon as the size
            // reaches the limit; output beyond the limit is dropped.
            decoded.append(block, std::min(produced, limit - decoded.size()));
            // Z_BUF_ERROR: the data ended before the stream did.
            if (status == Z_STREAM_END || status == Z_BUF_ERROR || decoded.size() == limit) return decoded;
            // Corrupt data or any other zlib error fails the whole decode, with no partial output.
            if (status != Z_OK) return std::nullopt;
        }
    }

  private:
    static constexpr int kLargestWindow = 15;
    static constexpr int kDetectHeader = 32;
    z_stream stream_{};
    bool ready_;
};

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The second argument must already be lower case, and the lengths must match exactly.
bool equals_ignoring_case(std::string_view text, std::string_view lowerCase) {
    return std::equal(text.begin(), text.end(), lowerCase.begin(), lowerCase.end(),
                      [](char a, char b) { return lower(a) == b; });
}

}  // namespace

// For example, "content_TYPE" becomes "Content-Type": underscores turn into dashes and each word
// is capitalised.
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

// These two keys reach the server variables without the HTTP_ prefix, so they are taken whole;
// "HTTP_USER_AGENT" gives "USER_AGENT".
std::optional<std::string_view> requestHeaderName(std::string_view serverKey) {
    constexpr std::string_view kPrefix = "HTTP_";
    if (serverKey.starts_with(kPrefix)) return serverKey.substr(kPrefix.size());
    if (serverKey == "CONTENT_TYPE" || serverKey == "CONTENT_LENGTH") return serverKey;
    return std::nullopt;
}

// Splits at the first colon, so "Host: a:b" gives name "host" and value "a:b"; an empty value is
// allowed.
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

// Attributes after the first ';' are ignored, so "a = b ; Path=/" gives name "a" and value "b".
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
    // After a '+', a '-' stays in the digits and fails the check, so "+-5" is rejected while "-5"
    // gives -5.
    const std::string_view digits = !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    int64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    // A value too large for int64_t makes from_chars report an error and yields nullopt.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return length;
}

std::optional<std::string> decodeContentEncoding(std::string_view coding, std::string_view body,
                                                 size_t limit) {
    coding = trim(coding);
    // Other codings, such as br or identity, give nullopt, and so does an empty one.
    if (!equals_ignoring_case(coding, "gzip") && !equals_ignoring_case(coding, "x-gzip") &&
        !equals_ignoring_case(coding, "deflate"))
        return std::nullopt;
    return Inflater().decode(body, limit);
}

}  // namespace Scry::HttpText
