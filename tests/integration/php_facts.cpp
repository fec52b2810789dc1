/*
 * Splits captured output into lines and keeps each line holding " => " as a label and value.
 */
#include "php_facts.h"

#include <sstream>

namespace harness {

std::map<std::string, std::string> fact_lines(const std::string& output) {
    std::map<std::string, std::string> facts;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Drops a trailing carriage return so CRLF output gives the same values.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto arrow = line.find(" => ");
        if (arrow == std::string::npos) continue;
        facts.emplace(line.substr(0, arrow), line.substr(arrow + 4));
    }
    return facts;
}

}  // namespace harness
