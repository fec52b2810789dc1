// What the driver handlers write for a connection, an error and pgsql's convenience
// functions: passwords never show, values are written as SQL literals.

#include <gtest/gtest.h>

#include <string>

#include "sql/scry_sql_driver_texts.h"

namespace {

using namespace Scry::Sql;

// Only fields that are set are written, in the order user, host, port, unix_socket, dbname. An
// empty user, a missing database and port 0 are left out, and a default-built argument set gives
// only the "mysqli:" prefix.
TEST(SqlDriverTexts, MysqliDsnFromTheConnectArguments) {
    EXPECT_EQ(mysqli_dsn({"db.local", "app", "shop", 3307, "/run/mysqld.sock"}),
              "mysqli:user=app;host=db.local;port=3307;unix_socket=/run/mysqld.sock;dbname=shop");
    EXPECT_EQ(mysqli_dsn({"localhost", "", std::nullopt, 0, ""}), "mysqli:host=localhost");
    EXPECT_EQ(mysqli_dsn({}), "mysqli:");
}

// Every option in the second call except PWDX is dropped, including the partial keys "Pw" and "p"
// and the empty key, whatever their case. PWDX, which only begins with PWD, is kept.
TEST(SqlDriverTexts, SqlsrvDsnLeavesThePasswordOut) {
    EXPECT_EQ(sqlsrv_dsn("tcp:db,1433", {{"UID", "app"}, {"PWD", "secret"}, {"Database", "shop"}}),
              "sqlsrv:Server=tcp:db,1433;UID=app;Database=shop");
    EXPECT_EQ(sqlsrv_dsn(
                  "db", {{"pwd", "x"}, {"Pw", "x"}, {"p", "x"}, {"", "x"}, {"Password", "x"}, {"PWDX", "y"}}),
              "sqlsrv:Server=db;PWDX=y");
}

TEST(SqlDriverTexts, OtherDriversDsn) {
    EXPECT_EQ(oci8_dsn("scott", "//db:1521/XE"), "oci8:scott@//db:1521/XE");
    // An empty user name drops the whole "user@" part.
    EXPECT_EQ(oci8_dsn("", "XE"), "oci8:XE");
    EXPECT_EQ(sqlite3_dsn("/tmp/app.db"), "sqlite3:/tmp/app.db");
    EXPECT_EQ(pgsql_dsn("host=db dbname=shop", false), "pgsql:host=db dbname=shop");
    // The async flag appends " async" after the connection text.
    EXPECT_EQ(pgsql_dsn("host=db dbname=shop", true), "pgsql:host=db dbname=shop async");
}

// One case for without_password: a connection text and the same text with its password removed.
struct MaskCase {
    std::string dsn;
    std::string expected;
};

const MaskCase kMaskCases[] = {
    {"host=db password=secret dbname=shop", "host=db dbname=shop"},
    {"password=secret host=db", "host=db"},
    {"host=db password = 'se cr\\'et' dbname=shop", "host=db dbname=shop"},
    {"host=db PASSWORD=x", "host=db"},
    {"pgsql:host=db;port=5432;user=app;password=secret;dbname=shop",
     "pgsql:host=db;port=5432;user=app;dbname=shop"},
    {"mysql:host=db;dbname=shop", "mysql:host=db;dbname=shop"},
    {"pgsql:host=db password=secret", "pgsql:host=db"},
    {"postgresql://app:secret@db:5432/shop?sslmode=disable", "postgresql://app@db:5432/shop?sslmode=disable"},
    {"postgresql://app@db/shop", "postgresql://app@db/shop"},
    {"sqlite::memory:", "sqlite::memory:"},
    {"sqlite:/var/lib/app/pass=word.db", "sqlite:/var/lib/app/pass=word.db"},
    {"", ""},
};

TEST(SqlDriverTexts, ConnectionTextsWithoutPasswords) {
    for (const MaskCase& test : kMaskCases)
        EXPECT_EQ(without_password(test.dsn), test.expected) << test.dsn;
    // pgsql_dsn applies the same masking, so the DSN it builds never carries the password.
    EXPECT_EQ(pgsql_dsn("host=db password=secret", false), "pgsql:host=db");
}

TEST(SqlDriverTexts, SqlstateErrors) {
    EXPECT_EQ(sqlstate_error("42S02", 1146, "Table 'shop.t' doesn't exist"),
              "SQLSTATE[42S02] [1146] Table 'shop.t' doesn't exist");
    // The driver's message is appended as it stands even when empty, leaving the space after the
    // code.
    EXPECT_EQ(sqlstate_error("?", -1, ""), "SQLSTATE[?] [-1] ");
}

// Identifiers are double-quoted, with a dotted name split into parts and inner double quotes
// doubled. Strings are single-quoted with quotes doubled, doubles print with six decimals, an
// empty BoundValue prints NULL, and booleans print TRUE or FALSE. Empty column sets give DEFAULT
// VALUES for insert and no WHERE clause for select.
TEST(SqlDriverTexts, PgsqlConvenienceStatements) {
    const ColumnValues values = {{"id", int64_t{1}},
                                 {"name", std::string("O'Brien")},
                                 {"price", 2.5},
                                 {"note", BoundValue{}},
                                 {"active", true}};
    EXPECT_EQ(pg_insert_sql("items", values),
              "INSERT INTO \"items\" (\"id\", \"name\", \"price\", \"note\", \"active\") "
              "VALUES (1, 'O''Brien', 2.500000, NULL, TRUE)");
    EXPECT_EQ(pg_insert_sql("shop.items", {}), "INSERT INTO \"shop\".\"items\" DEFAULT VALUES");
    EXPECT_EQ(pg_select_sql("items", {{"id", int64_t{1}}, {"active", false}}),
              "SELECT * FROM \"items\" WHERE \"id\" = 1 AND \"active\" = FALSE");
    EXPECT_EQ(pg_select_sql("items", {}), "SELECT * FROM \"items\"");
    EXPECT_EQ(pg_update_sql("items", {{"name", std::string("x")}, {"price", 1.0}}, {{"id", int64_t{2}}}),
              "UPDATE \"items\" SET \"name\" = 'x', \"price\" = 1.000000 WHERE \"id\" = 2");
    EXPECT_EQ(pg_delete_sql("we\"ird", {{"id", int64_t{3}}}), "DELETE FROM \"we\"\"ird\" WHERE \"id\" = 3");
}

}  // namespace
