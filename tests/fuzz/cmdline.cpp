// Command lines of jobs and configured tools, split into arguments with shell quoting.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "support/kutils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const KUtils::CmdLine line(Fuzz::text(data, size));
    // A valid line must name a command: at least one argument, and the first one non-empty.
    if (line.valid()) {
        Fuzz::require(!line.arguments().empty() && !line.arguments().front().empty(), "a command to run");
        // Quotes and separators are dropped while splitting, so the argument bytes add up to at
        // most the input size.
        std::size_t total = 0;
        for (const auto& argument : line.arguments())
            total += argument.size();
        Fuzz::require(total <= size, "arguments are never longer than the line");
    } else {
        // A rejected line must not leave any partial arguments behind.
        Fuzz::require(line.arguments().empty(), "a rejected line has no arguments");
    }
    return 0;
}
