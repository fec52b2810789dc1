#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devd/devd_daemon.h"

namespace Devd {

struct CommandLine {
    Options options;
    bool help = false;
};

// The program's options (see helpText); records go to standard output unless --output
// says otherwise, and are not kept in memory. nullopt with `error` on a bad argument.
std::optional<CommandLine> parseCommandLine(const std::vector<std::string_view>& arguments,
                                            std::string& error);

std::string helpText();

}  // namespace Devd
