#pragma once

// The extension's own log file read back line by line, for tests of what was logged,
// at which level and by which thread.

#include <string>
#include <vector>

namespace harness {

// "<date> <time> [pid:tid] LEVEL file.cpp:12 message"
struct LogLine {
    long pid = 0;
    long tid = 0;
    int level = 0;  // -1 (always wanted) to 5 (traces)
    std::string file;
    int line = 0;
    std::string message;
};

std::vector<LogLine> log_lines(const std::string& log);

}  // namespace harness
