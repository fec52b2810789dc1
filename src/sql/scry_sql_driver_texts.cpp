#include "sql/scry_sql_driver_texts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace Scry::Sql {

namespace {

bool is_password_key(std::string_view key) {
    std::string lower;
    for (const char c : key)
        if (!std::isspace(static_cast<unsigned char>(c)))
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "password" || lower == "pwd" || lower == "pass";
}

// A libpq connection string: key = value pairs separated by white space; values may be
// single-quoted with backslash escapes.
std::string conninfo_without_password(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = i;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        const size_t keyStart = i;
        while (i < text.size() && text[i] != '=' && !std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        const std::string_view key = text.substr(keyStart, i - keyStart);
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        if (i < text.size() && text[i] == '=') {
            ++i;
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
                ++i;
            if (i < text.size() && text[i] == '\'') {
                for (++i; i < text.size() && text[i] != '\''; ++i)
                    if (text[i] == '\\') ++i;
                i = std::min(i + 1, text.size());
            } else {
                while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])))
                    ++i;
            }
        }
        if (!is_password_key(key)) out.append(text.substr(start, i - start));
        if (i == start) ++i;
    }
    // A pair left out at the start leaves the separator of the next one.
    const size_t first = out.find_first_not_of(" \t\r\n");
    return first == std::string::npos ? "" : out.substr(first);
}

// scheme://user:password@host/...: the password goes, the user stays.
std::string uri_without_password(std::string_view text) {
    const size_t scheme = text.find("://");
    const size_t authorityEnd = text.find_first_of("/?#", scheme + 3);
    const size_t at = text.rfind('@', authorityEnd == std::string_view::npos ? text.size() : authorityEnd);
    if (at == std::string_view::npos || at < scheme + 3) return std::string(text);
    const size_t colon = text.find(':', scheme + 3);
    if (colon == std::string_view::npos || colon > at) return std::string(text);
    return std::string(text.substr(0, colon)) + std::string(text.substr(at));
}

// key=value;key=value, as PDO DSNs after the driver prefix.
std::string semicolon_pairs_without_password(std::string_view text) {
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find(';', start), text.size());
        const std::string_view pair = text.substr(start, end - start);
        const std::string_view key = pair.substr(0, pair.find('='));
        if (!is_password_key(key)) {
            if (!out.empty()) out += ';';
            out.append(pair);
        }
        start = end + 1;
    }
    return out;
}

std::string quoted_identifier(std::string_view name) {
    std::string out;
    size_t start = 0;
    while (true) {
        const size_t dot = name.find('.', start);
        const std::string_view part = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        out += '"';
        for (const char c : part) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
        if (dot == std::string_view::npos) return out;
        out += '.';
        start = dot + 1;
    }
}

std::string literal(const BoundValue& value) {
    struct Literal {
        std::string operator()(std::monostate) const { return "NULL"; }
        std::string operator()(int64_t number) const { return std::to_string(number); }
        std::string operator()(double number) const { return fmt::format("{:F}", number); }
        std::string operator()(bool truth) const { return truth ? "TRUE" : "FALSE"; }
        std::string operator()(const std::string& text) const {
            std::string out = "'";
            for (const char c : text) {
                if (c == '\'') out += '\'';
                out += c;
            }
            return out + "'";
        }
    };
    return std::visit(Literal{}, value);
}

std::string joined(const ColumnValues& pairs, std::string_view separator) {
    std::string out;
    for (const auto& [column, value] : pairs) {
        if (!out.empty()) out += separator;
        out += quoted_identifier(column) + " = " + literal(value);
    }
    return out;
}

std::string where(const ColumnValues& conditions) {
    return conditions.empty() ? "" : " WHERE " + joined(conditions, " AND ");
}

}  // namespace

std::string mysqli_dsn(const MysqliConnectArguments& arguments) {
    std::string dsn = "mysqli:";
    bool first = true;
    const auto part = [&](std::string_view key, const std::optional<std::string>& value) {
        if (!value || value->empty()) return;
        if (!first) dsn += ';';
        first = false;
        dsn.append(key).append("=").append(*value);
    };
    part("user", arguments.user);
    part("host", arguments.host);
    part("port", arguments.port && *arguments.port > 0 ? std::optional(std::to_string(*arguments.port))
                                                       : std::nullopt);
    part("unix_socket", arguments.socket);
    part("dbname", arguments.database);
    return dsn;
}

std::string pgsql_dsn(std::string_view connectionString, bool asynchronous) {
    return "pgsql:" + without_password(connectionString) + (asynchronous ? " async" : "");
}

std::string oci8_dsn(std::string_view user, std::string_view connectionString) {
    return "oci8:" + std::string(user) + (user.empty() ? "" : "@") + std::string(connectionString);
}

std::string sqlite3_dsn(std::string_view file) {
    return "sqlite3:" + std::string(file);
}

std::string sqlsrv_dsn(std::string_view server,
                       const std::vector<std::pair<std::string, std::string>>& options) {
    std::string dsn = "sqlsrv:Server=" + std::string(server);
    for (const auto& [key, value] : options) {
        // "PWD" and what abbreviates it; "Password" too.
        const bool abbreviatesPwd =
            key.size() <= 3 && std::equal(key.begin(), key.end(), "pwd", [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            });
        if (abbreviatesPwd || is_password_key(key)) continue;
        dsn += ";" + key + "=" + value;
    }
    return dsn;
}

std::string without_password(std::string_view dsn) {
    if (dsn.find("://") != std::string_view::npos) return uri_without_password(dsn);
    // "driver:key=value;..." (PDO) or a bare libpq string "key=value ...".
    const size_t colon = dsn.find(':');
    const size_t equals = dsn.find('=');
    if (colon != std::string_view::npos && (equals == std::string_view::npos || colon < equals)) {
        const std::string_view rest = dsn.substr(colon + 1);
        const bool semicolons =
            rest.find(';') != std::string_view::npos || rest.find_first_of(" \t") == std::string_view::npos;
        return std::string(dsn.substr(0, colon + 1)) +
               (semicolons ? semicolon_pairs_without_password(rest) : conninfo_without_password(rest));
    }
    return conninfo_without_password(dsn);
}

std::string sqlstate_error(std::string_view sqlstate, int64_t code, std::string_view message) {
    return fmt::format("SQLSTATE[{}] [{}] {}", sqlstate, code, message);
}

std::string pg_insert_sql(std::string_view table, const ColumnValues& values) {
    if (values.empty()) return "INSERT INTO " + quoted_identifier(table) + " DEFAULT VALUES";
    std::string columns, literals;
    for (const auto& [column, value] : values) {
        if (!columns.empty()) {
            columns += ", ";
            literals += ", ";
        }
        columns += quoted_identifier(column);
        literals += literal(value);
    }
    return "INSERT INTO " + quoted_identifier(table) + " (" + columns + ") VALUES (" + literals + ")";
}

std::string pg_select_sql(std::string_view table, const ColumnValues& conditions) {
    return "SELECT * FROM " + quoted_identifier(table) + where(conditions);
}

std::string pg_update_sql(std::string_view table, const ColumnValues& values,
                          const ColumnValues& conditions) {
    return "UPDATE " + quoted_identifier(table) + " SET " + joined(values, ", ") + where(conditions);
}

std::string pg_delete_sql(std::string_view table, const ColumnValues& conditions) {
    return "DELETE FROM " + quoted_identifier(table) + where(conditions);
}

}  // namespace Scry::Sql
