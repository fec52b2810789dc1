// Reading SQL text as each driver does: where placeholders are (and where they only
// seem to be: quotes, comments, dollar quoting, casts), how multi-statement texts split,
// and which kind of statement a text is.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sql/scry_sql_scanner.h"
#include "sql/scry_sql_statement.h"

namespace {

using Scry::Sql::Placeholder;
using Scry::Sql::Scanner;
using Scry::Sql::ScannerFlags;
using Scry::Sql::StatementType;

// Found pairs the placeholder text cut out of the scanned input with the index the scanner gave
// it, so the tables below can compare whole results with the defaulted equality.
struct Found {
    std::string text;  // the placeholder as written
    // Following the cases, ? and :name count up in the order they appear; $n maps to n - 1, so a
    // repeated $2 gets 1 again; $0 and numbers too large for 64 bits get -1.
    int64_t index;
    bool operator==(const Found&) const = default;
};

// Lets gtest print a mismatch readably, for example "$10#9" for the numbered placeholder $10.
std::ostream& operator<<(std::ostream& out, const Found& found) {
    return out << found.text << "#" << found.index;
}

// Runs a Scanner with the given flags over text and rebuilds each placeholder from its offset and
// length. When the scanner also reports a name, it must equal those bytes, so the colon is part of
// the name: ":a2" at offset 19 with length 3 gives the name ":a2".
std::vector<Found> scan(ScannerFlags flags, std::string_view text) {
    std::vector<Found> found;
    for (const Placeholder& placeholder : Scanner(flags).scan_params(text)) {
        // Offset and length are byte positions in text; an offset past the end would make substr
        // throw instead of failing one expectation.
        const std::string written(text.substr(placeholder.offset, placeholder.length));
        if (placeholder.name) {
            EXPECT_EQ(*placeholder.name, written);
        }
        found.push_back({written, placeholder.index});
    }
    return found;
}

// One row of the placeholder table; what is printed beside a failing expectation to say which row
// broke.
struct ScanCase {
    const char* what;
    ScannerFlags flags;
    std::string text;
    std::vector<Found> expected;
};

const ScanCase kScanCases[] = {
    {"quoted and doubled question marks are no placeholders",
     Scry::Sql::kPdoSyntax,
     "SELECT '?', ?, :a, :a2 FROM t WHERE x = ??",
     {{"?", 0}, {":a", 1}, {":a2", 2}}},
    {"a cast is no named placeholder", Scry::Sql::kPdoSyntax, "SELECT a::int", {}},
    {"a cast is no named placeholder (oci8)", Scry::Sql::kOci8Syntax, "SELECT a::int, b:::c", {}},
    {"numbered placeholders count from their number",
     Scry::Sql::kPgsqlSyntax,
     "SELECT $1, $2, $10 FROM t WHERE a::int = $2",
     {{"$1", 0}, {"$2", 1}, {"$10", 9}, {"$2", 1}}},
    {"a number beyond 64 bits has no index",
     Scry::Sql::kPgsqlSyntax,
     "SELECT $99999999999999999999, $0",
     {{"$99999999999999999999", -1}, {"$0", -1}}},
    {"a dollar inside an identifier is part of it", Scry::Sql::kPgsqlSyntax, "SELECT a$1, $1", {{"$1", 0}}},
    {"pgsql has neither ? nor :name", Scry::Sql::kPgsqlSyntax, "SELECT ?, :a, $1", {{"$1", 0}}},
    {"mysqli has only ?", Scry::Sql::kMysqliSyntax, "SELECT ?, :a, $1, ?", {{"?", 0}, {"?", 1}}},
    {"sqlsrv has only ?", Scry::Sql::kSqlsrvSyntax, "EXEC p ?, ?", {{"?", 0}, {"?", 1}}},
    {"oci8 has only :name",
     Scry::Sql::kOci8Syntax,
     "SELECT :id FROM dual WHERE x = ? AND y = :y_2",
     {{":id", 0}, {":y_2", 1}}},
    {"sqlite3 has ? and :name",
     Scry::Sql::kSqliteSyntax,
     "INSERT INTO t VALUES (?, :b, ?)",
     {{"?", 0}, {":b", 1}, {"?", 2}}},
    {"the character after a placeholder is read too",
     Scry::Sql::kPdoSyntax,
     "SELECT ?'?',:a'?':b,?",
     {{"?", 0}, {":a", 1}, {":b", 2}, {"?", 3}}},
    {"placeholders at the very end", Scry::Sql::kPdoSyntax, "x=? AND y=:name", {{"?", 0}, {":name", 1}}},
    {"numbered placeholder at the very end", Scry::Sql::kPgsqlSyntax, "x=$3", {{"$3", 2}}},
    {"three question marks: a literal, then a placeholder", Scry::Sql::kPdoSyntax, "a ??? b", {{"?", 0}}},
    {"double-quoted identifiers hide placeholders",
     Scry::Sql::kPdoSyntax,
     "SELECT \"a?b\", \":c\", ?",
     {{"?", 0}}},
    {"doubled quotes inside a string", Scry::Sql::kPdoSyntax, "SELECT 'it''s ?', \"a\"\"?\", ?", {{"?", 0}}},
    {"backslash escapes outside strings", Scry::Sql::kPdoSyntax, "SELECT \\?, \\:a, ?", {{"?", 0}}},
    {"backslash is plain inside strings", Scry::Sql::kMysqliSyntax, "SELECT 'C:\\', ?", {{"?", 0}}},
    {"line comments hide placeholders",
     Scry::Sql::kPdoSyntax,
     "SELECT ? -- why? :a\n, ?",
     {{"?", 0}, {"?", 1}}},
    {"block comments hide placeholders", Scry::Sql::kPgsqlSyntax, "SELECT /* $1 */ $2", {{"$2", 1}}},
    {"unterminated line comment", Scry::Sql::kPdoSyntax, "SELECT ? -- ?", {{"?", 0}}},
    {"unterminated block comment", Scry::Sql::kPdoSyntax, "SELECT ? /* ?", {{"?", 0}}},
    {"dollar quoting hides a function body's own parameters",
     Scry::Sql::kPgsqlSyntax,
     "CREATE FUNCTION f(int) RETURNS int AS $$ SELECT $1 $$ LANGUAGE sql; SELECT f($1)",
     {{"$1", 0}}},
    {"tagged dollar quoting", Scry::Sql::kPgsqlSyntax, "SELECT $fn$ $2 $$ $3 $fn$, $1", {{"$1", 0}}},
    {"unterminated dollar quote", Scry::Sql::kPgsqlSyntax, "SELECT $1, $q$ $2", {{"$1", 0}}},
    {"unterminated single quote", Scry::Sql::kPdoSyntax, "SELECT ?, 'abc ?", {{"?", 0}}},
    {"unterminated double quote", Scry::Sql::kPdoSyntax, "SELECT ?, \"abc ?", {{"?", 0}}},
    {"trailing backslash", Scry::Sql::kPdoSyntax, "SELECT ?\\", {{"?", 0}}},
    {"binary bytes",
     Scry::Sql::kPdoSyntax,
     std::string("SELECT ?\0\xff?\x80:n\0", 14),
     {{"?", 0}, {"?", 1}, {":n", 2}}},
    {"empty text", Scry::Sql::kPdoSyntax, "", {}},
    {"nothing enabled", ScannerFlags::None, "SELECT '?', ?, :a, $1", {}},
};

TEST(SqlScanner, FindsPlaceholdersOfEachDriversSyntax) {
    // EXPECT rather than ASSERT, so every row runs and reports, even after an earlier row fails.
    for (const ScanCase& test : kScanCases) {
        EXPECT_EQ(scan(test.flags, test.text), test.expected) << test.what;
    }
}

// Each filler is 1 << 20 = 1,048,576 bytes. The first text closes its quote, so the trailing ? is
// found. The second leaves the quote open to the end of the text, so nothing is found.
TEST(SqlScanner, ReadsOneMebibyteStatements) {
    const std::string filler(1 << 20, 'x');
    EXPECT_EQ(scan(Scry::Sql::kPdoSyntax, "SELECT '" + filler + "', ?"), (std::vector<Found>{{"?", 0}}));
    EXPECT_EQ(scan(Scry::Sql::kPdoSyntax, "SELECT '" + filler), std::vector<Found>{});

    std::string many;
    // 524,288 copies of "?," make a 1,048,576-byte text. Its last placeholder has index 524,287
    // and starts at offset 1,048,574, which is many.size() - 2.
    for (int i = 0; i < (1 << 20) / 2; ++i)
        many += "?,";
    const auto placeholders = Scanner(Scry::Sql::kPdoSyntax).scan_params(many);
    // ASSERT stops the test here, so back() is never called on an empty result.
    ASSERT_EQ(placeholders.size(), size_t{1} << 19);
    EXPECT_EQ(placeholders.back().index, (1 << 19) - 1);
    EXPECT_EQ(placeholders.back().offset, many.size() - 2);
}

// One row of the split table; expected lists the statements in order, without their separating
// semicolons.
struct SplitCase {
    const char* what;
    ScannerFlags flags;
    std::string text;
    std::vector<std::string> expected;
};

// The rows show that white space before a statement is dropped, while a line comment's closing
// newline stays with the statement before the semicolon.
const SplitCase kSplitCases[] = {
    {"two statements", Scry::Sql::kPgsqlSyntax, "SELECT 1; SELECT 2", {"SELECT 1", "SELECT 2"}},
    {"empty statements and white space are skipped",
     Scry::Sql::kPgsqlSyntax,
     " ;;\n SELECT 1;; ;\t",
     {"SELECT 1"}},
    {"semicolons in quotes",
     Scry::Sql::kPdoSyntax,
     "SELECT ';', \";\"; SELECT 2",
     {"SELECT ';', \";\"", "SELECT 2"}},
    {"semicolons in comments",
     Scry::Sql::kPgsqlSyntax,
     "SELECT 1 -- a;b\n; SELECT /*;*/ 2",
     {"SELECT 1 -- a;b\n", "SELECT /*;*/ 2"}},
    {"semicolons in a dollar-quoted body",
     Scry::Sql::kPgsqlSyntax,
     "DO $$ BEGIN PERFORM 1; END $$; SELECT 3",
     {"DO $$ BEGIN PERFORM 1; END $$", "SELECT 3"}},
    {"an escaped semicolon",
     Scry::Sql::kMysqliSyntax,
     "SELECT 1 \\; 2; SELECT 3",
     {"SELECT 1 \\; 2", "SELECT 3"}},
    {"unterminated quote keeps the rest",
     Scry::Sql::kPgsqlSyntax,
     "SELECT 1; SELECT ';",
     {"SELECT 1", "SELECT ';"}},
    {"nothing", Scry::Sql::kPgsqlSyntax, "", {}},
};

// get_next_statement advances position, which it takes by reference, and returns an empty view
// when nothing is left. An empty part therefore ends the loop and can never appear in parts, which
// is why empty statements must be skipped.
TEST(SqlScanner, SplitsMultiStatementTexts) {
    for (const SplitCase& test : kSplitCases) {
        const Scanner scanner(test.flags);
        std::vector<std::string> parts;
        size_t position = 0;
        for (std::string_view part = scanner.get_next_statement(test.text, position); !part.empty();
             part = scanner.get_next_statement(test.text, position)) {
            parts.emplace_back(part);
            // A text of n bytes cannot hold more than n non-empty statements, so this stops a loop
            // whose position never reaches the end.
            ASSERT_LE(parts.size(), test.text.size()) << test.what;
        }
        EXPECT_EQ(parts, test.expected) << test.what;
        // After the last statement, position must have passed the whole text, including trailing
        // semicolons and white space such as the final tab.
        EXPECT_EQ(position, test.text.size()) << test.what;
    }
}

// Text and the StatementType that its first keyword should give.
struct TypeCase {
    std::string text;
    StatementType expected;
};

// In these rows the keyword is matched in any letter case, after white space and comments, and
// must end at a non-word character: "select*from" is Select but "SELECTED" is Other. "start
// transaction" counts as Begin. WITH, a leading parenthesis, SAVEPOINT and an unterminated comment
// all give Other.
const TypeCase kTypeCases[] = {
    {"SELECT 1", StatementType::Select},
    {"  \n\tselect 1", StatementType::Select},
    {"select*from t", StatementType::Select},
    {"INSERT INTO t VALUES (1)", StatementType::Insert},
    {"update t set a = 1", StatementType::Update},
    {"Replace INTO t VALUES (1)", StatementType::Replace},
    {"DELETE FROM t", StatementType::Delete},
    {"CREATE TABLE t (a int)", StatementType::Create},
    {"ALTER TABLE t ADD b int", StatementType::Alter},
    {"DROP TABLE t", StatementType::Drop},
    {"BEGIN", StatementType::Begin},
    {"begin;", StatementType::Begin},
    {"start transaction", StatementType::Begin},
    {"COMMIT", StatementType::Commit},
    {"ROLLBACK TO SAVEPOINT s", StatementType::Rollback},
    {"GRANT ALL ON t TO u", StatementType::Grant},
    {"CALL p(1)", StatementType::Call},
    {"/* hint */ INSERT INTO t VALUES (1)", StatementType::Insert},
    {"-- note\nUPDATE t SET a = 1", StatementType::Update},
    {"WITH x AS (SELECT 1) SELECT * FROM x", StatementType::Other},
    {"(SELECT 1)", StatementType::Other},
    {"SELECTED", StatementType::Other},
    {"CALLBACK", StatementType::Other},
    {"SAVEPOINT s", StatementType::Other},
    {"", StatementType::Other},
    {"   ", StatementType::Other},
    {"/* unterminated", StatementType::Other},
};

TEST(SqlStatementType, DecidedByTheFirstKeyword) {
    for (const TypeCase& test : kTypeCases) {
        // The text itself is printed on failure, because these rows carry no description.
        EXPECT_EQ(Scry::Sql::get_statement_type(test.text), test.expected) << test.text;
    }
}

}  // namespace
