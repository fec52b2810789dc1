/*
 * Parses a command line in one pass. Each quoted or escaped piece appends to the current argument
 * and a separator ends it, so a'b'"c" becomes the single argument abc. Any error clears all
 * arguments, and a valid line must yield a non-empty command name.
 */
#include "support/kutils.h"

namespace KUtils {

namespace {

bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Inside double quotes a backslash escapes only these; before anything else it stays.
bool escapableInDoubleQuotes(char c) {
    return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n';
}

}  // namespace

CmdLine::CmdLine(std::string_view text) {
    parse(text);
}

void CmdLine::parse(std::string_view text) {
    std::string current;
    bool inArgument = false;  // true once a character or a pair of quotes started an argument
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (isSeparator(c)) {
            // inArgument, not the length of current, decides, so '' yields an empty argument while
            // a run of blanks yields none.
            if (inArgument) arguments_.push_back(std::move(current));
            current.clear();
            inArgument = false;
            ++i;
        } else if (c == '\'') {
            const std::size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos) {
                error_ = "Unbalanced single quote in the command line";
                break;
            }
            current.append(text.substr(i + 1, close - i - 1));
            inArgument = true;
            i = close + 1;
        } else if (c == '"') {
            std::size_t j = i + 1;
            for (; j < text.size() && text[j] != '"'; ++j) {
                if (text[j] == '\\' && j + 1 < text.size() && escapableInDoubleQuotes(text[j + 1])) {
                    // The backslash is dropped and the escaped character kept; for a newline both
                    // are dropped. So "a\"b" gives a"b.
                    ++j;
                    if (text[j] == '\n') continue;
                }
                current.push_back(text[j]);
            }
            if (j >= text.size()) {
                error_ = "Unbalanced double quote in the command line";
                break;
            }
            inArgument = true;
            i = j + 1;
        } else if (c == '\\') {
            if (i + 1 >= text.size()) {
                error_ = "Unfinished escape at the end of the command line";
                break;
            }
            // A backslash-newline is removed without starting an argument, so a, then
            // backslash-newline, then b gives ab.
            if (text[i + 1] != '\n') {
                current.push_back(text[i + 1]);
                inArgument = true;
            }
            i += 2;
        } else {
            current.push_back(c);
            inArgument = true;
            ++i;
        }
    }
    if (!error_.empty()) {
        arguments_.clear();
        return;
    }
    if (inArgument) arguments_.push_back(std::move(current));
    if (arguments_.empty()) {
        error_ = "Empty command line";
    } else if (arguments_.front().empty()) {
        arguments_.clear();
        error_ = "Empty command name in the command line";
    }
}

}  // namespace KUtils
