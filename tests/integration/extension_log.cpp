#include "extension_log.h"

#include <regex>
#include <sstream>

#include "support/klogger.h"

namespace harness {

namespace {

int level_of(const std::string& name) {
    for (int level = -1; level <= 5; ++level) {
        if (KLogger::levelName(level) == name) return level;
    }
    return 6;  // unknown names sort above every level
}

}  // namespace

std::vector<LogLine> log_lines(const std::string& log) {
    static const std::regex kLine(R"(^\S+ \S+ \[(\d+):(\d+)\] (\S+) +([^:\s]+):(\d+) (.*)$)");
    std::vector<LogLine> lines;
    std::istringstream in(log);
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (!std::regex_match(text, match, kLine)) continue;
        lines.push_back({std::stol(match[1]), std::stol(match[2]), level_of(match[3]), match[4],
                         std::stoi(match[5]), match[6]});
    }
    return lines;
}

}  // namespace harness
