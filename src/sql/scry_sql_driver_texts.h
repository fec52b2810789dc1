#pragma once

// Texts the driver handlers build from what a script passed: connection descriptions
// (never with a password in them), error texts, and the statements that pgsql's
// convenience functions (pg_insert, pg_select, pg_update, pg_delete) send.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/scry_sql_statement.h"

namespace Scry::Sql {

struct MysqliConnectArguments {
    std::optional<std::string> host;
    std::optional<std::string> user;
    std::optional<std::string> database;
    std::optional<int64_t> port;
    std::optional<std::string> socket;
};

std::string mysqli_dsn(const MysqliConnectArguments& arguments);
std::string pgsql_dsn(std::string_view connectionString, bool asynchronous);
std::string oci8_dsn(std::string_view user, std::string_view connectionString);
std::string sqlite3_dsn(std::string_view file);
// `options`: the string entries of the connection options, in their order.
std::string sqlsrv_dsn(std::string_view server,
                       const std::vector<std::pair<std::string, std::string>>& options);
// A connection text as a script wrote it, with any password left out: PDO DSNs
// (key=value;...), libpq connection strings (key=value ..., quoted values) and URIs.
std::string without_password(std::string_view dsn);

// "SQLSTATE[state] [code] message", as PDO and sqlsrv report errors.
std::string sqlstate_error(std::string_view sqlstate, int64_t code, std::string_view message);

// Column-value pairs as pgsql's convenience functions take them.
using ColumnValues = std::vector<std::pair<std::string, BoundValue>>;

std::string pg_insert_sql(std::string_view table, const ColumnValues& values);
std::string pg_select_sql(std::string_view table, const ColumnValues& conditions);
std::string pg_update_sql(std::string_view table, const ColumnValues& values, const ColumnValues& conditions);
std::string pg_delete_sql(std::string_view table, const ColumnValues& conditions);

}  // namespace Scry::Sql
