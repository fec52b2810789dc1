/*
 * Parses a five-field cron expression into one bit set per field and tests broken-down times
 * against it. The constructor calls parse, which splits the text into words, expands an allowed @
 * shorthand, then hands each word to a FieldParser built over the matching entry of kFields. Each
 * comma-separated item in a field sets bits from its low to its high value by its step. Any error
 * text stops parsing, so an invalid schedule never matches. matches reads only the minute, hour,
 * day, month and weekday of the time, and combines the two day fields as cron does.
 */
#include "support/cron_schedule.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace {

// The bounds and names of one field. min is also the value of names[0], so a name's index plus min
// gives its number: MAR is index 2, which is month 3.
struct FieldSpec {
    const char* name;
    int min;
    int max;
    const char* const* names;  // three-letter names of min, min+1, ...; or null
    int nameCount;
    const char* allowed;  // how the allowed values are described in errors
};

constexpr const char* kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr const char* kWeekdayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// The fields in the order they appear in an expression; parse pairs words[i] with kFields[i].
// Day-of-week allows 7 here, and parse folds it onto Sunday afterwards.
constexpr std::array<FieldSpec, 5> kFields = {{
    {"minute", 0, 59, nullptr, 0, "0-59"},
    {"hour", 0, 23, nullptr, 0, "0-23"},
    {"day-of-month", 1, 31, nullptr, 0, "1-31"},
    {"month", 1, 12, kMonthNames, 12, "1-12 or JAN-DEC"},
    {"day-of-week", 0, 7, kWeekdayNames, 7, "0-7 or SUN-SAT"},
}};

struct Shorthand {
    const char* name;
    const char* expansion;
};

// Each expansion is parsed again as five ordinary fields, so shorthands go through the same field
// checks as written expressions.
constexpr Shorthand kShorthands[] = {
    {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"}, {"@weekly", "0 0 * * 0"},
    {"@daily", "0 0 * * *"},  {"@midnight", "0 0 * * *"}, {"@hourly", "0 * * * *"},
};

// Compares after toupper. The cast to unsigned char keeps bytes above 127 from reaching toupper as
// negative values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// Empty parts are kept, so "1,,2" or a trailing comma yields an empty item that FieldParser::parse
// reports. Text without the separator gives one part, the whole text.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Unlike split, runs of white space and leading or trailing space give no empty words: "  0  0 "
// yields two words.
std::vector<std::string_view> splitWords(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// A run of digits as a number; anything else (or too long to matter) gives nothing.
std::optional<int> parseNumber(std::string_view text) {
    // At most six digits keeps value below 1000000, far from int overflow. Every field's range is
    // much smaller, so a longer number is simply reported as invalid.
    if (text.empty() || text.size() > 6) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Parses one field into bits (bit n = value n). Returns an error text, empty on success.
class FieldParser {
  public:
    explicit FieldParser(const FieldSpec& spec) : spec_(spec) {}

    std::string parse(std::string_view text, uint64_t& bits) const {
        // bits is zeroed first, and then every item adds to it: "1-3,10" sets bits 1, 2, 3 and 10.
        bits = 0;
        for (const std::string_view item : split(text, ',')) {
            if (item.empty()) return fmt::format("empty list element in the {} field", spec_.name);
            std::string error = parseItem(item, bits);
            if (!error.empty()) return error;
        }
        return {};
    }

  private:
    // An item is a base ("*", "N" or "N-M"), optionally followed by "/step". With no slash,
    // substr(0, npos) keeps the whole item as the base.
    std::string parseItem(std::string_view item, uint64_t& bits) const {
        const std::size_t slash = item.find('/');
        const std::string_view base = item.substr(0, slash);
        int step = 1;
        if (slash != std::string_view::npos) {
            const std::string_view stepText = item.substr(slash + 1);
            const auto parsed = parseNumber(stepText);
            const int span = spec_.max - spec_.min + 1;
            if (!parsed || *parsed < 1 || *parsed > span) {
                return fmt::format("invalid step '{}' in the {} field (1-{})", stepText, spec_.name, span);
            }
            step = *parsed;
        }
        int low = spec_.min;
        int high = spec_.max;
        if (base != "*") {
            const std::size_t dash = base.find('-');
            std::string error = parseValue(base.substr(0, dash), low);
            if (!error.empty()) return error;
            if (dash == std::string_view::npos) {
                // A single value with a step, such as "5/10", is refused; it is not read as a
                // starting point.
                if (slash != std::string_view::npos) {
                    return fmt::format("a step needs '*' or a range in the {} field ('{}')", spec_.name,
                                       item);
                }
                high = low;
            } else {
                error = parseValue(base.substr(dash + 1), high);
                if (!error.empty()) return error;
                if (low > high) return fmt::format("invalid range {} in the {} field", base, spec_.name);
            }
        }
        // Example: "10-20/4" in minutes gives low 10, high 20 and step 4, and sets bits 10, 14 and
        // 18. No value exceeds 59, so every shift stays inside 64 bits.
        for (int value = low; value <= high; value += step)
            bits |= uint64_t{1} << value;
        return {};
    }

    std::string parseValue(std::string_view text, int& value) const {
        // Digits are tried before names, so a name is looked up only when the text is not all
        // digits. A number outside min..max fails even where a name of that position exists.
        if (const auto number = parseNumber(text)) {
            value = *number;
            if (value >= spec_.min && value <= spec_.max) return {};
            return fmt::format("invalid value {} in the {} field ({})", text, spec_.name, spec_.allowed);
        }
        for (int i = 0; i < spec_.nameCount; ++i) {
            if (equalsIgnoringCase(text, spec_.names[i])) {
                value = spec_.min + i;
                return {};
            }
        }
        return fmt::format("invalid value '{}' in the {} field ({})", text, spec_.name, spec_.allowed);
    }

    const FieldSpec& spec_;
};

}  // namespace

CronSchedule::CronSchedule(std::string expression, bool allowShorthands)
    : expression_(std::move(expression)) {
    error_ = parse(expression_, allowShorthands);
    if (!error_.empty()) fields_ = Fields();
}

std::string CronSchedule::parse(const std::string& text, bool allowShorthands) {
    std::vector<std::string_view> words = splitWords(text);
    if (words.empty()) return "empty cron expression";
    // words is non-empty and each word is non-empty, so front().front() is in range. A shorthand
    // must stand alone. It is checked for being known before being checked for being allowed, so
    // an unknown one is reported as unknown even when shorthands are off.
    if (words.front().front() == '@') {
        if (words.size() != 1) return fmt::format("unexpected text after the shorthand '{}'", words.front());
        const auto* shorthand =
            std::find_if(std::begin(kShorthands), std::end(kShorthands),
                         [&](const Shorthand& s) { return equalsIgnoringCase(words[0], s.name); });
        if (shorthand == std::end(kShorthands)) return fmt::format("unknown shorthand '{}'", words.front());
        if (!allowShorthands) return fmt::format("shorthand '{}' is not allowed here", words.front());
        words = splitWords(shorthand->expansion);
    }
    if (words.size() != kFields.size()) {
        return fmt::format("expected 5 fields (minute hour day-of-month month day-of-week) but got {}",
                           words.size());
    }
    // Each element is written by FieldParser::parse before it is read, because any error returns
    // before the bitsets are built.
    uint64_t bits[kFields.size()];
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        std::string error = FieldParser(kFields[i]).parse(words[i], bits[i]);
        if (!error.empty()) return error;
    }
    // Each field's bits stay below its bitset's width, so the conversions drop nothing. For
    // day-of-week "5-7", bits 5, 6 and 7 become 5, 6 and 0 after the fold below.
    fields_.minutes = std::bitset<60>(bits[0]);
    fields_.hours = std::bitset<24>(bits[1]);
    fields_.days = std::bitset<32>(bits[2]);
    fields_.months = std::bitset<13>(bits[3]);
    // Weekday 7 is another name for Sunday.
    fields_.weekdays = std::bitset<7>((bits[4] | (bits[4] >> 7)) & 0x7F);
    // As in cron, a day field written with '*' (also "*/2") leaves the choice to the other.
    fields_.anyDay = words[2].front() == '*';
    fields_.anyWeekday = words[4].front() == '*';
    return {};
}

bool CronSchedule::matches(const std::tm& time) const {
    if (!valid()) return false;
    const auto inRange = [](int value, int low, int high) { return value >= low && value <= high; };
    // Members outside their ranges make the time not match, rather than index a bitset out of
    // range. tm_mon counts from 0 while the month bits count from 1, hence tm_mon + 1 below.
    if (!inRange(time.tm_min, 0, 59) || !inRange(time.tm_hour, 0, 23) || !inRange(time.tm_mday, 1, 31) ||
        !inRange(time.tm_mon, 0, 11) || !inRange(time.tm_wday, 0, 6)) {
        return false;
    }
    if (!fields_.minutes[time.tm_min] || !fields_.hours[time.tm_hour] || !fields_.months[time.tm_mon + 1]) {
        return false;
    }
    const bool day = fields_.days[time.tm_mday];
    const bool weekday = fields_.weekdays[time.tm_wday];
    return fields_.anyDay || fields_.anyWeekday ? day && weekday : day || weekday;
}
