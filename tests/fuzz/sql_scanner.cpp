// Statement texts as scripts send them to their databases: the placeholder scan, the
// substitution of bound values, the multi-statement split and the classification, for
// every combination of syntax features (the first byte picks them).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "sql/scry_sql_scanner.h"
#include "sql/scry_sql_statement.h"

// The first byte is needed to pick the flags and the value size, so empty input is skipped; the
// statement text is everything after that byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Only the low six bits become scanner flags; the top two bits are read again below to choose
    // the value size.
    const auto flags = static_cast<Scry::Sql::ScannerFlags>(data[0] & 0x3f);
    const std::string_view text = Fuzz::text(data + 1, size - 1);
    const Scry::Sql::Scanner scanner(flags);

    auto placeholders = scanner.scan_params(text);
    size_t end = 0;
    size_t replaced = 0;
    for (auto& placeholder : placeholders) {
        // `end` is where the previous placeholder stopped, so each placeholder must start at or
        // after it.
        Fuzz::require(placeholder.offset >= end, "placeholders in text order, not overlapping");
        Fuzz::require(placeholder.length > 0 && placeholder.offset + placeholder.length <= text.size(),
                      "placeholders inside the text");
        // A named placeholder's name must begin with ':' and point into the scanned text at the
        // placeholder's own offset, not into a copy.
        Fuzz::require(!placeholder.name || (placeholder.name->front() == ':' &&
                                            placeholder.name->data() == text.data() + placeholder.offset),
                      "names are the placeholder's own text");
        end = placeholder.offset + placeholder.length;
        replaced += placeholder.length;
        // The text itself as a bound string, cut to a size the input also picks.
        const Scry::Sql::BoundParam param(placeholder.index, Scry::Sql::BoundType::String,
                                          std::make_shared<Scry::Sql::FixedBoundSource>(std::string(text)));
        // When the top two bits are zero the cap is 9; otherwise it is the whole first byte times
        // four. For example, 0x45 is 69, which gives 276.
        const size_t maxSize = data[0] >> 6 == 0 ? 9 : size_t{data[0]} * 4;
        placeholder.set_value(param, maxSize);
        // The check allows twice the larger of the cap and 9, plus 2. For a cap of 276, a value
        // may be up to 554 bytes.
        Fuzz::require(placeholder.value->size() <= 2 * std::max<size_t>(maxSize, 9) + 2, "values are cut");
    }
    size_t values = 0;
    for (const auto& placeholder : placeholders)
        values += placeholder.value->size();
    // Example: a 10-byte text with one 2-byte placeholder and a 5-byte value must substitute to 10
    // - 2 + 5 = 13 bytes.
    Fuzz::require(Scry::Sql::substitute(text, placeholders).size() == text.size() - replaced + values,
                  "each placeholder replaced once, the rest kept");

    size_t position = 0;
    size_t parts = 0;
    // get_next_statement moves `position` forward itself, and an empty part ends the loop.
    for (std::string_view part = scanner.get_next_statement(text, position); !part.empty();
         part = scanner.get_next_statement(text, position)) {
        Fuzz::require(part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size(),
                      "statements are parts of the text");
        // Having more parts than bytes of text would mean the split stopped advancing.
        Fuzz::require(++parts <= text.size(), "splitting ends");
        (void)Scry::Sql::get_statement_type(part);
    }
    Fuzz::require(position == text.size(), "splitting reads the whole text");
    (void)Scry::Sql::get_statement_type(text);
    return 0;
}
