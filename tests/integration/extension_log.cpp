/*
 * Parses the extension's log text into LogLine records, and turns level names into numbers by
 * asking KLogger for the name of each level from -1 to 5.
 */
#include "extension_log.h"

#include <cstdlib>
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

// Parsed by hand: std::regex recurses per character and overflows the stack on the long
// lines of configuration dumps.
std::vector<LogLine> log_lines(const std::string& log) {
    std::vector<LogLine> lines;
    std::istringstream in(log);
    for (std::string text; std::getline(in, text);) {
        const auto open = text.find(" [");
        const auto close = text.find("] ", open);
        // Lines without a " [pid:tid] " part, or without a file:line field, are skipped.
        if (open == std::string::npos || close == std::string::npos) continue;
        LogLine line;
        char colon = 0;
        std::istringstream ids(text.substr(open + 2, close - open - 2));
        if (!(ids >> line.pid >> colon >> line.tid) || colon != ':') continue;
        std::istringstream rest(text.substr(close + 2));
        std::string level, place;
        if (!(rest >> level >> place)) continue;
        // rfind keeps any earlier colons in the file part.
        const auto separator = place.rfind(':');
        if (separator == std::string::npos) continue;
        line.level = level_of(level);
        line.file = place.substr(0, separator);
        line.line = std::atoi(place.c_str() + separator + 1);
        rest.get();
        std::getline(rest, line.message, '\0');
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace harness
