// The SQL recording where it is easy to get wrong, each case a script run by php-cgi with
// and without Quorix: the output must be the same, and the SQL probe of test builds must
// have recorded what the script ran. Bound values cut to the setting, binary values, links
// closed while their objects live on, PDO's exception mode, pgsql's asynchronous calls and a
// time-out that strikes while a handler asks the driver for a row count.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "database_servers.h"
#include "php_harness.h"
#include "scry_support.h"

namespace {

using harness::CgiRequest;
using harness::PhpConfig;
using harness::ProcessResult;
using harness::TempDir;

struct HardCase {
    const char* name;
    const char* script;
    std::map<std::string, std::string> settings;
    // The probe's "query" lines, in order.
    std::vector<std::string> queries;
    std::vector<std::string> transactions;
};

const char* const kPrelude = R"PHP(<?php
function env($name) { return getenv('QUORIX_TEST_' . $name); }
function pg() {
    return sprintf('host=%s port=%s user=%s dbname=%s', env('PGSQL_HOST'), env('PGSQL_PORT'), env('PGSQL_USER'),
                   env('PGSQL_DATABASE'));
}
function my() {
    mysqli_report(MYSQLI_REPORT_OFF);
    return new mysqli(env('MYSQL_HOST'), env('MYSQL_USER'), env('MYSQL_PASSWORD'), env('MYSQL_DATABASE'),
                      (int)env('MYSQL_PORT'));
}
function fails($call) {
    try { $call(); } catch (Throwable $e) { echo get_class($e), ': ', $e->getMessage(), "\n"; }
}
)PHP";

const HardCase kCases[] = {
    {"BoundValuesAreCutToTheSetting",
     R"PHP(
$pdo = new PDO('sqlite::memory:');
$s = $pdo->prepare('SELECT ?, ?');
$s->execute([str_repeat('a', 40), str_repeat('b', 32)]);
$b = $pdo->prepare('SELECT ?, ?');
$b->bindValue(1, str_repeat("\x01", 20), PDO::PARAM_LOB);
$b->bindValue(2, str_repeat("\x02", 16), PDO::PARAM_LOB);
$b->execute();
)PHP",
     {{"quorix.scry.max_bound_value_size", "0"}},
     {R"q(connection: 1 sql: "SELECT \'aaaaaaaaaaaaaaaaaaaaaaa...cut...\', \'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\'" affected_rows: 0)q",
      R"q(connection: 1 sql: "SELECT X\'0101010101010101010101\'/*...cut...*/, X\'02020202020202020202020202020202\'" affected_rows: 0)q"},
     {}},
    // Doubles as the database gets them: every digit, in PHP's own notation.
    {"BoundDoublesKeepEveryDigit",
     R"PHP(
$m = my();
$m->query('CREATE TEMPORARY TABLE d (t text, a double, b double)');
$s = $m->prepare('INSERT INTO d VALUES (?, ?, ?)');
$t = 'x'; $d = 12345.67; $big = 1e25;
$s->bind_param('sdd', $t, $d, $big);
$s->execute();
$db = new SQLite3(':memory:');
$q = $db->prepare('SELECT ?, ?');
$q->bindValue(1, 12345.67, SQLITE3_FLOAT);
$q->bindValue(2, 1234567.0, SQLITE3_FLOAT);
echo $q->execute()->fetchArray(SQLITE3_NUM)[0], "\n";
)PHP",
     {},
     {R"q(connection: 1 type: STATEMENT_CREATE sql: "CREATE TEMPORARY TABLE d (t text, a double, b double)" affected_rows: 0)q",
      R"q(connection: 1 type: STATEMENT_INSERT sql: "INSERT INTO d VALUES (\'x\', 12345.67, 1.0E+25)" affected_rows: 1)q",
      R"q(connection: 2 sql: "SELECT 12345.67, 1234567" affected_rows: 1)q"},
     {}},
    // SQLite's own count is that of the last INSERT, UPDATE or DELETE: a statement of another
    // kind changed no rows, and a transaction of those none either.
    {"SqliteCountsOnlyTheRowsAStatementChanged",
     R"PHP(
$db = new SQLite3(':memory:');
$db->exec('CREATE TABLE t (a int)');
$db->exec('INSERT INTO t VALUES (1), (2), (3)');
$db->exec('BEGIN');
$db->exec('COMMIT');
$db->exec('BEGIN');
$db->exec('UPDATE t SET a = a WHERE a > 5');
$db->exec('COMMIT');
$db->exec('SELECT 1');
echo $db->querySingle('SELECT count(*) FROM t'), "\n";
)PHP",
     {},
     {R"q(connection: 1 type: STATEMENT_CREATE sql: "CREATE TABLE t (a int)" affected_rows: 0)q",
      R"q(connection: 1 type: STATEMENT_INSERT sql: "INSERT INTO t VALUES (1), (2), (3)" affected_rows: 3)q",
      R"q(connection: 1 transaction: 1 type: STATEMENT_BEGIN sql: "BEGIN" affected_rows: 0)q",
      R"q(connection: 1 transaction: 1 type: STATEMENT_COMMIT sql: "COMMIT" affected_rows: 0)q",
      R"q(connection: 1 transaction: 2 type: STATEMENT_BEGIN sql: "BEGIN" affected_rows: 0)q",
      R"q(connection: 1 transaction: 2 type: STATEMENT_UPDATE sql: "UPDATE t SET a = a WHERE a > 5" affected_rows: 0)q",
      R"q(connection: 1 transaction: 2 type: STATEMENT_COMMIT sql: "COMMIT" affected_rows: 0)q",
      R"q(connection: 1 sql: "SELECT 1" affected_rows: 0)q",
      R"q(connection: 1 sql: "SELECT count(*) FROM t" affected_rows: 1)q"},
     {"id: 1", "id: 2"}},  // a count of 0 is the field's default: not printed
    {"BinaryValuesAreKeptByteForByte",
     R"PHP(
$db = new SQLite3(':memory:');
$s = $db->prepare('SELECT ?, ?');
$s->bindValue(1, "\0\xff'\n", SQLITE3_TEXT);
$s->bindValue(2, "\0\xff", SQLITE3_BLOB);
$s->execute();
$pdo = new PDO('sqlite::memory:');
$p = $pdo->prepare('SELECT :bin');
$p->bindValue('bin', "\x01\x80", PDO::PARAM_LOB);
$p->execute();
$pdo->query("SELECT '\xfe'");
)PHP",
     {},
     {R"q(connection: 1 sql: "SELECT \'\000\377\'\'\n\', X\'00FF\'")q",
      R"q(connection: 2 sql: "SELECT X\'0180\'" affected_rows: 0)q",
      R"q(connection: 2 sql: "SELECT \'\376\'" affected_rows: 0)q"},
     {}},
    // A call on a closed link throws before it reaches the server: nothing ran, nothing is
    // recorded; a mysqli statement of a closed link fails on its own. A PDO statement keeps
    // its connection open after the script dropped the PDO; an asynchronous query whose link
    // closed before its result was read ends undetermined.
    {"StatementsOnLinksClosedMidRequest",
     R"PHP(
$m = my();
$ms = $m->prepare('SELECT 1');
$m->query('SELECT 2');
$m->close();
fails(fn() => $m->query('SELECT 3'));
fails(fn() => $ms->execute());
$c = pg_connect(pg());
pg_query($c, 'SELECT 4');
pg_send_query($c, 'SELECT 5');
pg_close($c);
fails(fn() => pg_query($c, 'SELECT 6'));
$db = new SQLite3(':memory:');
$ds = $db->prepare('SELECT 7');
$db->close();
fails(fn() => $db->query('SELECT 8'));
fails(fn() => $ds->execute());
$pdo = new PDO('sqlite::memory:');
$ps = $pdo->prepare('SELECT ?');
$pdo = null;
$ps->execute([9]);
)PHP",
     {},
     {R"q(connection: 1 sql: "SELECT 2" affected_rows: 1)q",
      R"q(connection: 1 sql: "SELECT 1" status: STATUS_FAILED error { message: "MySQL server has gone away" })q",
      R"q(connection: 2 sql: "SELECT 4" affected_rows: 1)q",
      R"q(connection: 4 sql: "SELECT \'9\'" affected_rows: 0)q",
      R"q(connection: 2 flags: 1 sql: "SELECT 5" status: STATUS_UNDETERMINED)q"},
     {}},
    // A failed statement carries the exception's message; what PDO refuses itself (a second
    // BEGIN, a COMMIT outside a transaction) never reached the database and is not recorded.
    {"ExceptionsOfPdoInExceptionMode",
     R"PHP(
$pdo = new PDO('sqlite::memory:', null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
$pdo->exec('CREATE TABLE t (a int PRIMARY KEY)');
$i = $pdo->prepare('INSERT INTO t VALUES (?)');
$i->execute([1]);
fails(fn() => $i->execute([1]));
fails(fn() => $pdo->exec('INSERT INTO t VALUES (1)'));
fails(fn() => $pdo->prepare('SELEC'));
$pdo->beginTransaction();
fails(fn() => $pdo->beginTransaction());
$pdo->rollBack();
fails(fn() => $pdo->commit());
fails(fn() => new PDO('sqlite:/nonexistent/dir/db'));
)PHP",
     {},
     {R"q(connection: 1 type: STATEMENT_CREATE sql: "CREATE TABLE t (a int PRIMARY KEY)" affected_rows: 0)q",
      R"q(connection: 1 type: STATEMENT_INSERT sql: "INSERT INTO t VALUES (\'1\')" affected_rows: 1)q",
      R"q(connection: 1 type: STATEMENT_INSERT sql: "INSERT INTO t VALUES (\'1\')" status: STATUS_FAILED error { message: "SQLSTATE[23000]: Integrity constraint violation: 19 UNIQUE constraint failed: t.a" })q",
      R"q(connection: 1 type: STATEMENT_INSERT sql: "INSERT INTO t VALUES (1)" status: STATUS_FAILED error { message: "SQLSTATE[23000]: Integrity constraint violation: 19 UNIQUE constraint failed: t.a" })q",
      R"q(connection: 1 transaction: 1 type: STATEMENT_BEGIN)q",
      R"q(connection: 1 transaction: 1 type: STATEMENT_ROLLBACK)q"},
     {"id: 1 affected_rows: -1"}},
    // Each result read decides the oldest pending statement; a batch that fails as a whole
    // fails its first part and leaves the rest undetermined, as is a result never read.
    {"AsynchronousPgsqlQueries",
     R"PHP(
$c = pg_connect(pg());
pg_send_query_params($c, 'SELECT $1::int', [1]);
while ($r = pg_get_result($c)) { echo pg_fetch_result($r, 0, 0), "\n"; }
pg_send_prepare($c, 'p', 'SELECT $1::text');
pg_get_result($c);
pg_send_execute($c, 'p', ["it's"]);
while ($r = pg_get_result($c)) { echo pg_fetch_result($r, 0, 0), "\n"; }
pg_send_query($c, 'SELEC 2');
while ($r = pg_get_result($c)) { echo pg_result_status($r), "\n"; }
pg_send_query($c, 'SELECT 3; SELEC 4');
while ($r = pg_get_result($c)) { echo pg_result_status($r), "\n"; }
pg_send_query($c, 'SELECT 5');
pg_get_result($c);
pg_get_result($c);
pg_send_query($c, 'SELECT 6');
)PHP",
     {},
     {R"q(connection: 1 flags: 1 sql: "SELECT \'1\'::int" affected_rows: 1)q",
      R"q(connection: 1 flags: 1 sql: "SELECT \'it\'\'s\'::text" affected_rows: 1)q",
      R"q(connection: 1 type: STATEMENT_OTHER flags: 1 sql: "SELEC 2" status: STATUS_FAILED error { message: "ERROR:  syntax error at or near \"SELEC\"\nLINE 1: SELEC 2\n        ^\n" })q",
      R"q(connection: 1 transaction: 1 flags: 1 sql: "SELECT 3" status: STATUS_FAILED error { message: "ERROR:  syntax error at or near \"SELEC\"\nLINE 1: SELECT 3; SELEC 4\n                  ^\n" })q",
      R"q(connection: 1 transaction: 1 type: STATEMENT_OTHER flags: 1 sql: "SELEC 4" status: STATUS_UNDETERMINED)q",
      R"q(connection: 1 flags: 1 sql: "SELECT 5" affected_rows: 1)q",
      R"q(connection: 1 flags: 1 sql: "SELECT 6" status: STATUS_UNDETERMINED)q"},
     {"id: 1 affected_rows: -1"}},
    // SQLite works in this process, so the time limit runs out inside the query and the
    // engine notices it at its next call: the handler's own rowCount(). The script must stop
    // there as it does without Quorix (one line, so that both report the same line), and the
    // statement is still reported.
    {"TimeOutDuringARowCountStopsTheScript",
     R"PHP(
$pdo = new PDO('sqlite::memory:');
set_time_limit(1);
$pdo->query('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000000) SELECT count(*) FROM c'); echo "went on\n";
)PHP",
     {{"hard_timeout", "0"}, {"html_errors", "0"}},
     {R"q(connection: 1 type: STATEMENT_OTHER sql: "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000000) SELECT count(*) FROM c")q"},
     {}},
};

void PrintTo(const HardCase& hard, std::ostream* out) {
    *out << hard.name;
}

class ScrySqlHardCases : public harness::DatabaseTest, public ::testing::WithParamInterface<HardCase> {
  protected:
    ProcessResult run(PhpConfig& config) const {
        CgiRequest request(dir_.path() / "case.php");
        request.env = servers().variables();
        return harness::run_cgi(config, request);
    }
    TempDir dir_;
};

TEST_P(ScrySqlHardCases, AreRecordedWithoutChangingTheScript) {
    const HardCase& hard = GetParam();
    dir_.write("case.php", std::string(kPrelude) + hard.script);
    TempDir plainDir;
    PhpConfig plain(plainDir);
    harness::with_database_extensions(plain.without_extension());
    PhpConfig recorded(dir_);
    harness::with_database_extensions(recorded);
    for (const auto& [key, value] : hard.settings) {
        plain.set(key, value);
        recorded.set(key, value);
    }
    const std::filesystem::path log = dir_.write("quorix-sql-probe.log", "");
    const ProcessResult alone = run(plain);
    const ProcessResult withQuorix = run(recorded);
    EXPECT_EQ(withQuorix.exitCode, alone.exitCode) << withQuorix.err;
    EXPECT_EQ(withQuorix.out, alone.out);

    std::ifstream in(log);
    std::vector<std::string> queries, transactions;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("query ", 0) == 0) queries.push_back(line.substr(6));
        if (line.rfind("transaction ", 0) == 0) transactions.push_back(line.substr(12));
    }
    EXPECT_EQ(queries, hard.queries) << alone.out;
    EXPECT_EQ(transactions, hard.transactions);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScrySqlHardCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Volume, through Scry to the daemon: a statement of 1 MiB and 10,000 runs of a prepared
// statement in one collected request arrive whole and in order.
TEST(ScrySqlVolume, LongAndManyStatementsReachTheDaemon) {
    harness::scry::ScrySetup setup(harness::Sapi::Cgi, {{"quorix.log_verbosity_level", "0"}});
    setup.config().with_extension("sqlite3");
    setup.script(R"PHP(<?php
$db = new SQLite3(':memory:');
echo strlen($db->querySingle("SELECT '" . str_repeat('x', 1 << 20) . "'")), "\n";
$s = $db->prepare('SELECT ?');
for ($i = 0; $i < 10000; $i++) {
    $s->bindValue(1, $i, SQLITE3_INTEGER);
    $s->execute();
}
echo "done\n";
)PHP");
    harness::scry::HttpRequest request;
    request.headers["scrytok"] = harness::scry::token();
    harness::scry::HttpResult result;
    ASSERT_TRUE(setup.collected(request, &result));
    EXPECT_EQ(result.body, "1048576\ndone\n");
    const auto queries = setup.last<korva::protobuf::Scry::SqlQueries>(Quorix::MessageType::SCRY_SQL_QUERIES);
    ASSERT_EQ(queries.queries_size(), 10001);
    EXPECT_EQ(queries.queries(0).sql(), "SELECT '" + std::string(1 << 20, 'x') + "'");
    size_t inOrder = 0;
    while (inOrder < 10000 &&
           queries.queries(static_cast<int>(inOrder) + 1).sql() == "SELECT " + std::to_string(inOrder))
        ++inOrder;
    EXPECT_EQ(inOrder, 10000u) << queries.queries(static_cast<int>(inOrder) + 1).sql();
}

}  // namespace
