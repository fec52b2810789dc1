/*
 * Translates between the console's requests list and the store: parseRequestFilter turns the
 * decoded query parameters into a RequestFilter, and summaryJson turns a stored RequestSummary
 * into the row object the page reads. Parameters are checked one by one against fixed ranges, and
 * the first bad one ends parsing with an error "name: reason". Parameters that are absent or empty
 * leave the filter's own defaults in place.
 */
#include "devd/devd_console_query.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace Devd::Console {

namespace {

constexpr std::int64_t kMaxPerPage = 500;
constexpr std::size_t kMaxText = 1000;

// The whole text must parse: "12x" and " 12" are refused. For double, from_chars also accepts
// "inf" and "nan", which the min_ms check then rejects.
template <typename Number>
std::optional<Number> number(const std::string& text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<RequestFilter> parseRequestFilter(const std::multimap<std::string, std::string>& parameters,
                                                std::string& error) {
    RequestFilter filter;
    // A multimap visits names in sorted order, so a repeated name's later valid value overwrites
    // the earlier one; empty values count as absent, so "status=" filters nothing.
    for (const auto& [name, value] : parameters) {
        if (value.empty()) continue;
        // Writes e.g. "status: not a status code" and gives nullopt, which ends the whole parse.
        const auto bad = [&, &name = name](const char* why) {
            error = fmt::format("{}: {}", name, why);
            return std::nullopt;
        };
        if (name == "url" || name == "rule") {
            // url and rule take their text as given, up to 1000 characters.
            if (value.size() > kMaxText) return bad("too long");
            (name == "url" ? filter.urlText : filter.rule) = value;
        } else if (name == "status") {
            filter.status = number<std::int64_t>(value);
            if (!filter.status || *filter.status < 100 || *filter.status > 999)
                return bad("not a status code");
        } else if (name == "min_ms") {
            filter.minDurationMs = number<double>(value);
            // Fractions such as "2.5" are allowed; infinities, NaN and negatives are not.
            if (!filter.minDurationMs || !std::isfinite(*filter.minDurationMs) || *filter.minDurationMs < 0)
                return bad("not a duration in milliseconds");
        } else if (name == "since" || name == "until") {
            auto& bound = name == "since" ? filter.sinceMs : filter.untilMs;
            // since and until are each only required to be whole and non-negative.
            bound = number<std::int64_t>(value);
            if (!bound || *bound < 0) return bad("not a time in milliseconds");
        } else if (name == "page") {
            const auto page = number<std::int64_t>(value);
            // page runs from 1 to 1000000 and per_page from 1 to 500.
            if (!page || *page < 1 || *page > 1000000) return bad("not a page number");
            filter.page = *page;
        } else if (name == "per_page") {
            const auto perPage = number<std::int64_t>(value);
            if (!perPage || *perPage < 1 || *perPage > kMaxPerPage) return bad("not between 1 and 500");
            filter.perPage = *perPage;
        }
    }
    return filter;
}

nlohmann::json summaryJson(const RequestSummary& summary) {
    // Absent optional values become JSON null rather than missing keys.
    const auto optional = [](const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(); };
    nlohmann::json rules = nlohmann::json::array();
    // rules holds one rule per line. A trailing newline adds no element ("a\nb\n" gives
    // ["a","b"]), an empty string gives [], and "a\n\nb" keeps the empty middle entry.
    for (std::size_t start = 0; start < summary.rules.size();) {
        const auto end = summary.rules.find('\n', start);
        rules.push_back(summary.rules.substr(start, end == std::string::npos ? end : end - start));
        start = end == std::string::npos ? summary.rules.size() : end + 1;
    }
    return {{"id", summary.id},
            {"received_ms", summary.receivedMs},
            {"method", summary.method},
            {"url", summary.url},
            {"host", summary.host},
            {"status", optional(summary.status)},
            {"duration_ms", optional(summary.durationMs)},
            {"peak_memory", optional(summary.peakMemory)},
            {"events", summary.events},
            {"trace", summary.trace},
            {"collected", summary.collected},
            {"sql", summary.sql},
            {"rules", rules}};
}

}  // namespace Devd::Console
