#pragma once

#include <ostream>
#include <string_view>
#include <vector>

namespace Devd {

// `quorix-devd trace [RECORD_FILE]`: prints every trace of a daemon record (its JSON lines,
// from the file or standard input) as an indented call log. The exit status.
int runTraceCommand(const std::vector<std::string_view>& arguments, std::ostream& out, std::ostream& errors);

}  // namespace Devd
