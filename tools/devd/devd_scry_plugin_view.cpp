/*
 * Gathers the rows of Scry storage payloads into one table per plugin namespace and key, and
 * renders them as aligned text. index_ maps each pair to a position in tables_, so tables keep the
 * order they were first reported in while lookups go by key. Rows from later reports for the same
 * pair are appended. render takes the columns from the rows, flattens each cell to one line,
 * widens each column to its widest cell, and writes the header, rule and rows through line.
 */
#include "devd/devd_scry_plugin_view.h"

#include <algorithm>

#include <fmt/format.h>

#include "devd/devd_scry_view.h"

namespace Devd {

namespace {

using Json = nlohmann::json;
using Row = nlohmann::ordered_json;

// Bytes fields are text when they were UTF-8, {"base64": ...} otherwise.
std::string text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object() && value.contains("base64")) {
        return base64Decode(value["base64"].get<std::string>()).value_or("<undecodable>");
    }
    return value.dump();
}

std::string field(const Json& payload, const char* name) {
    const auto value = payload.find(name);
    return value == payload.end() ? std::string() : text(*value);
}

// A row as the plugin's JSON encoder wrote it; a text that is no JSON is shown as it is.
Row parse_row(const Json& row) {
    const std::string json = text(row);
    Row parsed = Row::parse(json, nullptr, false);
    // Text that is not JSON becomes a JSON string of itself, so such a row fills the value column.
    return parsed.is_discarded() ? Row(json) : parsed;
}

// Strings without their quotes, everything else as JSON; one line, cut to `chars`.
std::string cell(const Row& value, std::size_t chars) {
    std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
    std::replace(shown.begin(), shown.end(), '\n', ' ');
    std::replace(shown.begin(), shown.end(), '\t', ' ');
    // Lengths here are byte counts. With chars 60, a 100-byte text keeps 57 bytes plus "...". With
    // chars 3 or less, only "..." is left.
    if (shown.size() > chars) shown = shown.substr(0, chars > 3 ? chars - 3 : 0) + "...";
    return shown;
}

std::vector<std::string> columns_of(const std::vector<Row>& rows) {
    std::vector<std::string> columns;
    for (const auto& row : rows) {
        if (!row.is_object()) {
            // Non-object rows share one value column, placed where the first of them appears; an
            // object key named value uses the same column.
            if (std::find(columns.begin(), columns.end(), "value") == columns.end())
                columns.push_back("value");
            continue;
        }
        for (const auto& [name, value] : row.items()) {
            if (std::find(columns.begin(), columns.end(), name) == columns.end()) columns.push_back(name);
        }
    }
    return columns;
}

void line(std::string& out, const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
    std::size_t used = cells.size();
    // Trailing empty cells are left out and the last shown cell is not padded, so lines end
    // without spaces or separators.
    while (used > 0 && cells[used - 1].empty())
        --used;
    std::string text = "    ";
    for (std::size_t i = 0; i < used; ++i) {
        if (i > 0) text += " | ";
        text += i + 1 < used ? fmt::format("{:<{}}", cells[i], widths[i]) : cells[i];
    }
    out += text + "\n";
}

}  // namespace

void PluginStorageView::add(const Json& payload) {
    if (!payload.is_object()) return;
    const std::string pluginNamespace = field(payload, "plugin_namespace");
    for (const auto& entry : payload.value("entries", Json::array())) {
        const auto key = std::make_pair(pluginNamespace, field(entry, "key"));
        auto found = index_.find(key);
        if (found == index_.end()) {
            // The index is taken before push_back, so it is the new table's position.
            found = index_.emplace(key, tables_.size()).first;
            tables_.push_back(Table{key.first, key.second, {}});
        }
        // An entry without rows still creates its table, which is shown as (0 rows).
        auto& rows = tables_[found->second].rows;
        for (const auto& row : entry.value("rows", Json::array()))
            rows.push_back(parse_row(row));
    }
}

std::string PluginStorageView::render(std::size_t cellChars) const {
    // With no tables, the whole section is left out.
    if (tables_.empty()) return {};
    std::string out = "== Plugin storage\n";
    for (const auto& table : tables_) {
        out += fmt::format("  [{}] {} ({} row{})\n", table.pluginNamespace, table.key, table.rows.size(),
                           table.rows.size() == 1 ? "" : "s");
        const std::vector<std::string> columns = columns_of(table.rows);
        std::vector<std::vector<std::string>> cells;
        for (const auto& row : table.rows) {
            std::vector<std::string>& shown = cells.emplace_back();
            for (const auto& column : columns) {
                if (!row.is_object()) {
                    // A non-object row fills only the value column; every other column is blank
                    // for it.
                    shown.push_back(column == "value" ? cell(row, cellChars) : "");
                } else {
                    const auto value = row.find(column);
                    shown.push_back(value == row.end() ? "" : cell(*value, cellChars));
                }
            }
        }
        std::vector<std::size_t> widths;
        for (const auto& column : columns)
            widths.push_back(column.size());
        for (const auto& row : cells) {
            // Each row of cells has one entry per column, so i stays within widths.
            for (std::size_t i = 0; i < row.size(); ++i)
                widths[i] = std::max(widths[i], row[i].size());
        }
        line(out, columns, widths);
        std::vector<std::string> rule;
        for (const std::size_t width : widths)
            rule.push_back(std::string(width, '-'));
        line(out, rule, widths);
        for (const auto& row : cells)
            line(out, row, widths);
    }
    return out;
}

}  // namespace Devd
