#pragma once

#include <cstddef>
#include <string_view>

// The first `limit` bytes of `text` or fewer, never ending inside a UTF-8 character.
inline std::string_view utf8Prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}
