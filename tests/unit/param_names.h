#pragma once

#include <cctype>
#include <string>
#include <string_view>

// A short, plain label for a table row: letters and digits kept, the rest '_', at most 40
// characters. Used by PrintTo overloads so that test names carry no raw bytes or newlines.
inline std::string paramLabel(std::string_view text) {
    std::string label;
    for (const char c : text.substr(0, 40))
        label += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return label.empty() ? "empty" : label;
}
