#include "sql/scry_sql_scanner.h"

#include <array>
#include <charconv>

#include "sql/scry_sql_statement.h"

namespace Scry::Sql {

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Characters that can start a quote, comment, escape or placeholder in some dialect: the
// scan steps over every other character without looking further.
constexpr std::array<bool, 256> kMayStartSomething = [] {
    std::array<bool, 256> table{};
    for (const char c : std::string_view("'\"\\-/$?:"))
        table[static_cast<unsigned char>(c)] = true;
    return table;
}();

bool may_start_something(char c) {
    return kMayStartSomething[static_cast<unsigned char>(c)];
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The end of what `open` starts at `from`, once `close` is found after it; the end of the
// text when it never is (an unterminated string hides the rest).
size_t past(std::string_view text, size_t from, std::string_view close) {
    const size_t found = text.find(close, from);
    return found == std::string_view::npos ? text.size() : found + close.size();
}

}  // namespace

size_t Scanner::skip_inert(std::string_view text, size_t position) const {
    const char c = text[position];
    const char next = position + 1 < text.size() ? text[position + 1] : '\0';
    // Backslashes are plain characters inside quotes: a driver's own escaping rules differ
    // there (standard PostgreSQL strings keep them), and quotes are doubled in every dialect.
    if (c == '\'' && has(flags_, ScannerFlags::SingleQuotes)) return past(text, position + 1, "'");
    if (c == '"' && has(flags_, ScannerFlags::DoubleQuotes)) return past(text, position + 1, "\"");
    if (c == '\\' && has(flags_, ScannerFlags::BackslashEscapes)) return std::min(position + 2, text.size());
    // Every dialect here has both comment forms; a ? in a comment is no parameter.
    if (c == '-' && next == '-') return past(text, position + 2, "\n");
    if (c == '/' && next == '*') return past(text, position + 2, "*/");
    if (c == '$' && has(flags_, ScannerFlags::NumberedPlaceholders)) return skip_dollar_quote(text, position);
    return position;
}

// PostgreSQL's $$...$$ and $tag$...$tag$ quoting, where function bodies with their own $1 live.
size_t Scanner::skip_dollar_quote(std::string_view text, size_t position) const {
    // Inside an identifier a dollar sign is one of its characters.
    if (position > 0 && is_name_char(text[position - 1])) return position;
    size_t end = position + 1;
    if (end < text.size() && !is_digit(text[end])) {
        while (end < text.size() && is_name_char(text[end]))
            ++end;
    }
    if (end >= text.size() || text[end] != '$') return position;
    const std::string_view tag = text.substr(position, end - position + 1);
    return past(text, end + 1, tag);
}

std::vector<Placeholder> Scanner::scan_params(std::string_view text) const {
    std::vector<Placeholder> placeholders;
    int64_t counter = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (!may_start_something(text[i])) {
            ++i;
            continue;
        }
        if (const size_t skipped = skip_inert(text, i); skipped != i) {
            i = skipped;
            continue;
        }
        const char c = text[i];
        if (c == '?' && has(flags_, ScannerFlags::PositionalPlaceholders)) {
            // ?? is a literal question mark (an operator in some dialects).
            if (i + 1 < text.size() && text[i + 1] == '?') {
                i += 2;
                continue;
            }
            placeholders.push_back(Placeholder{std::nullopt, counter++, i, 1, std::nullopt});
            ++i;
        } else if (c == ':' && has(flags_, ScannerFlags::NamedPlaceholders)) {
            size_t end = i + 1;
            while (end < text.size() && is_name_char(text[end]))
                ++end;
            if (end == i + 1) {
                // A cast (a::int) or any other run of colons stays text.
                while (end < text.size() && text[end] == ':')
                    ++end;
                i = end;
                continue;
            }
            placeholders.push_back(Placeholder{text.substr(i, end - i), counter++, i, end - i, std::nullopt});
            i = end;
        } else if (c == '$' && has(flags_, ScannerFlags::NumberedPlaceholders) && i + 1 < text.size() &&
                   is_digit(text[i + 1]) && !(i > 0 && is_name_char(text[i - 1]))) {
            size_t end = i + 1;
            while (end < text.size() && is_digit(text[end]))
                ++end;
            int64_t number = 0;
            const auto [stop, error] = std::from_chars(text.data() + i + 1, text.data() + end, number);
            const int64_t index = error == std::errc() && stop == text.data() + end ? number - 1 : -1;
            placeholders.push_back(Placeholder{std::nullopt, index, i, end - i, std::nullopt});
            i = end;
        } else {
            ++i;
        }
    }
    return placeholders;
}

std::string_view Scanner::get_next_statement(std::string_view text, size_t& position) const {
    while (position < text.size() && (is_space(text[position]) || text[position] == ';'))
        ++position;
    const size_t start = std::min(position, text.size());
    while (position < text.size()) {
        if (const size_t skipped = skip_inert(text, position); skipped != position) {
            position = skipped;
        } else if (text[position] == ';') {
            return text.substr(start, position++ - start);
        } else {
            ++position;
        }
    }
    return text.substr(start);
}

void Placeholder::set_value(const BoundParam& param, size_t maxBoundValueSize) {
    value = param.render(maxBoundValueSize);
}

std::string substitute(std::string_view text, const std::vector<Placeholder>& placeholders) {
    std::string result;
    result.reserve(text.size());
    size_t copied = 0;
    for (const Placeholder& placeholder : placeholders) {
        if (!placeholder.value || placeholder.offset < copied) continue;
        result.append(text.substr(copied, placeholder.offset - copied));
        result.append(*placeholder.value);
        copied = placeholder.offset + placeholder.length;
    }
    result.append(text.substr(std::min(copied, text.size())));
    return result;
}

}  // namespace Scry::Sql
