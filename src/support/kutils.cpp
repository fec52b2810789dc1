/*
 * Small host helpers: the host name, the process and thread ids, error texts and Base64 encoding,
 * each a thin layer over the C library.
 */
#include "support/kutils.h"

#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <cstdint>

namespace KUtils {

std::optional<std::string> getHostname() {
    std::array<char, HOST_NAME_MAX + 1> name{};
    // The buffer is zeroed and gethostname may fill one byte fewer than its size, so the text
    // stays terminated even when the name is cut. An empty name gives no value.
    if (gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name.data());
}

pid_t get_pid() {
    return getpid();
}

pid_t get_tid() {
    return gettid();
}

std::string strerror(int errnum, std::string_view context) {
    char buffer[256];
    // GNU strerror_r: returns either the buffer or a static text, never a shared one.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    if (context.empty()) return text;
    std::string result(context);
    result.append(": ").append(text);
    return result;
}

std::string base64Encode(const void* data, std::size_t length) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    // The output has four characters for each started group of three bytes; 4 bytes reserve (4 +
    // 2) / 3 * 4 = 8.
    out.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.push_back(kAlphabet[(group >> 6) & 0x3F]);
        out.push_back(kAlphabet[group & 0x3F]);
    }
    const std::size_t rest = length - i;
    // One or two leftover bytes are padded with zero bits. For example, "Ma" gives T, W, E and one
    // '=', and a single byte gives two characters and "==".
    if (rest > 0) {
        uint32_t group = uint32_t{bytes[i]} << 16;
        if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

}  // namespace KUtils
