// Header lines, Set-Cookie values, header names and Content-Length texts as scripts and
// clients send them, and response bodies sent compressed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "scry/scry_http_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Scry::HttpText;
    // The whole input is handed to each parser in turn. A result is checked only where a parser
    // accepts it.
    const std::string_view text = Fuzz::text(data, size);
    if (const auto header = parseHeaderLine(text)) {
        Fuzz::require(!header->name.empty(), "a header has a name");
        // The value must be a view into the input's own bytes, starting and ending inside the
        // line, never past its end.
        Fuzz::require(header->value.data() >= text.data() &&
                          header->value.data() + header->value.size() <= text.data() + text.size(),
                      "the value lies within the line");
    }
    if (const auto cookie = parseSetCookie(text)) {
        Fuzz::require(!cookie->name.empty(), "a cookie has a name");
        // Attributes begin at the first ';', so neither the name nor the value may contain one.
        Fuzz::require(cookie->name.find(';') == std::string_view::npos,
                      "the name ends before the attributes");
        Fuzz::require(cookie->value.find(';') == std::string_view::npos,
                      "the value ends before the attributes");
    }
    // Normalising may change characters but never adds or drops any.
    Fuzz::require(normalizeHeaderName(text).size() == text.size(), "normalising keeps the length");
    if (const auto length = parseContentLength(text)) {
        // An accepted length must come from text that holds at least one decimal digit.
        Fuzz::require(text.find_first_of("0123456789") != std::string_view::npos, "a length has digits");
    }
    (void)requestHeaderName(text);
    // Decompression is capped at 4096 bytes. A small input that expands a great deal must still
    // come back no larger than the cap.
    constexpr size_t kLimit = 4096;
    if (const auto decoded = decodeContentEncoding("gzip", text, kLimit))
        Fuzz::require(decoded->size() <= kLimit, "a decoded body keeps to its limit");
    return 0;
}
