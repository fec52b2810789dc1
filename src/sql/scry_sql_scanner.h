#pragma once

// Reading SQL text the way each database extension does, without a parser: where its
// placeholders are, where one statement of a multi-statement text ends, and which kind
// of statement a text is.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Scry::Sql {

class BoundParam;

// One bit per syntax feature a driver's SQL dialect has.
enum class ScannerFlags : uint8_t {
    None = 0,
    BackslashEscapes = 1,
    SingleQuotes = 2,
    DoubleQuotes = 4,
    PositionalPlaceholders = 8,  // ?
    NumberedPlaceholders = 16,   // $1, and $tag$ quoting with it
    NamedPlaceholders = 32,      // :name
};

constexpr ScannerFlags operator|(ScannerFlags a, ScannerFlags b) {
    return static_cast<ScannerFlags>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr bool has(ScannerFlags flags, ScannerFlags feature) {
    return (static_cast<uint8_t>(flags) & static_cast<uint8_t>(feature)) != 0;
}

constexpr ScannerFlags kQuotesAndEscapes =
    ScannerFlags::BackslashEscapes | ScannerFlags::SingleQuotes | ScannerFlags::DoubleQuotes;
constexpr ScannerFlags kPdoSyntax =
    kQuotesAndEscapes | ScannerFlags::PositionalPlaceholders | ScannerFlags::NamedPlaceholders;
constexpr ScannerFlags kMysqliSyntax = kQuotesAndEscapes | ScannerFlags::PositionalPlaceholders;
constexpr ScannerFlags kPgsqlSyntax = kQuotesAndEscapes | ScannerFlags::NumberedPlaceholders;
constexpr ScannerFlags kSqliteSyntax = kPdoSyntax;
constexpr ScannerFlags kSqlsrvSyntax = kMysqliSyntax;
constexpr ScannerFlags kOci8Syntax = kQuotesAndEscapes | ScannerFlags::NamedPlaceholders;

// One placeholder found in a statement text.
struct Placeholder {
    // With its leading colon; a view into the scanned text, so valid only as long as it is.
    std::optional<std::string_view> name;
    // 0-based: the running count of ? and :name placeholders, or $N minus one (-1 when N
    // is too large to be a parameter number).
    int64_t index = 0;
    size_t offset = 0;
    size_t length = 0;
    // The text that replaces it; none leaves the placeholder as written.
    std::optional<std::string> value;

    void set_value(const BoundParam& param, size_t maxBoundValueSize);
};

class Scanner {
  public:
    explicit Scanner(ScannerFlags flags) : flags_(flags) {}
    ScannerFlags flags() const { return flags_; }

    // The placeholders of `text`, in text order. Quoted text and comments hold none.
    std::vector<Placeholder> scan_params(std::string_view text) const;
    // The statement that starts at or after `position`, without its ";"; `position` moves
    // past it. Empty once only white space and semicolons are left.
    std::string_view get_next_statement(std::string_view text, size_t& position) const;

  private:
    // Where the quoted text, comment or escape that starts at `position` ends, or
    // `position` itself when nothing starts there.
    size_t skip_inert(std::string_view text, size_t position) const;
    size_t skip_dollar_quote(std::string_view text, size_t position) const;

    ScannerFlags flags_;
};

// `text` with every placeholder that has a value replaced by it.
std::string substitute(std::string_view text, const std::vector<Placeholder>& placeholders);

}  // namespace Scry::Sql
