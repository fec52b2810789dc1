#pragma once

#include <span>
#include <string_view>

// The console's pages, scripts and styles, built into the daemon so that nothing is fetched
// at run time.
namespace Devd::Console {

struct Asset {
    std::string_view path;  // "/app.js"
    std::string_view type;  // its Content-Type
    std::string_view body;
};

std::span<const Asset> consoleAssets();

}  // namespace Devd::Console
