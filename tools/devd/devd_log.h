#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace Devd {

// Writes "devd: <text>" as one line on standard error: the daemon's own short diagnostics.
void printLine(std::string_view text);

template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
    printLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace Devd
