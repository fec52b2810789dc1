#include "devd/devd_log.h"

#include <cstdio>
#include <string>

namespace Devd {

void printLine(std::string_view text) {
    std::string line = "devd: ";
    line.append(text);
    line.push_back('\n');
    // One write per line keeps lines of the daemon thread and the main thread whole.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace Devd
