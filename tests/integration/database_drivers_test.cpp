// PHP's database extensions against real servers (PostgreSQL and MariaDB started by
// scripts/test-db.sh, SQLite in a file): connect, plain and prepared statements with bound
// values, transactions committed and rolled back, errors. Quorix loaded into php-cgi and
// talking to its daemon leaves every result as PHP alone gives it, and the statements
// reach the server as the script sent them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "daemon_fixture.h"
#include "database_servers.h"
#include "test_paths.h"

namespace {

using harness::CgiRequest;
using harness::DaemonFixture;
using harness::PhpConfig;
using harness::ProcessResult;
using harness::TempDir;

// The records the SQL probe of test builds wrote for one request, by kind, each without
// its kind's word.
struct ProbeRecords {
    // Each vector keeps its kind's lines in file order, with the kind word and its following space
    // already cut off.
    std::vector<std::string> queries, transactions, connections, frames;
};

// Reads the probe log line by line and sorts each line by its leading word. A line that starts
// with none of the four words is dropped. If the file cannot be opened, the first getline fails
// and every vector stays empty. For example, the line `query connection: 1 sql: "SELECT 5"` is
// stored in queries as `connection: 1 sql: "SELECT 5"`.
ProbeRecords read_probe(const std::filesystem::path& log) {
    ProbeRecords records;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        // The lambda captures `line` by reference and is rebuilt on each pass, so it always tests
        // the current line. rfind(kind, 0) == 0 is a prefix test: it looks for a match only at
        // position 0.
        const auto take = [&line](std::string_view kind, std::vector<std::string>& into) {
            if (line.rfind(kind, 0) == 0) into.push_back(line.substr(kind.size()));
        };
        // No kind word is a prefix of another, so each line goes into at most one vector.
        take("query ", records.queries);
        take("transaction ", records.transactions);
        take("connection ", records.connections);
        take("frames ", records.frames);
    }
    // The records are returned by value, so callers may bind them with a structured binding in
    // field order.
    return records;
}

// One section per extension, chosen by the query string; each prints what it got back.
const char* const kScript = R"PHP(<?php
function show($label, $value) { echo $label, ': ', json_encode($value), "\n"; }
function env($name) { return getenv('QUORIX_TEST_' . $name); }

function pgsql_connection() {
    return sprintf('host=%s port=%s user=%s dbname=%s', env('PGSQL_HOST'), env('PGSQL_PORT'),
                   env('PGSQL_USER'), env('PGSQL_DATABASE'));
}

function run_pgsql() {
    $c = pg_connect(pgsql_connection());
    pg_query($c, 'DROP TABLE IF EXISTS t_pgsql');
    show('create', pg_affected_rows(pg_query($c, 'CREATE TABLE t_pgsql (id int PRIMARY KEY, name text)')));
    show('params', pg_affected_rows(pg_query_params($c, 'INSERT INTO t_pgsql VALUES ($1, $2)', [1, "o'ne"])));
    show('prepare', pg_prepare($c, 'ins', 'INSERT INTO t_pgsql VALUES ($1, $2)') !== false);
    show('execute', pg_affected_rows(pg_execute($c, 'ins', [2, 'two'])));
    pg_query($c, 'BEGIN');
    pg_query($c, "INSERT INTO t_pgsql VALUES (3, 'three')");
    pg_query($c, 'ROLLBACK');
    show('failed', @pg_query($c, 'SELEC 1'));
    show('error', trim(pg_last_error($c)));
    show('rows', pg_fetch_all(pg_query($c, 'SELECT id, name FROM t_pgsql ORDER BY id')));
    pg_send_query($c, 'SELECT 1 AS a; SELECT 2 AS b');
    while ($r = pg_get_result($c)) show('async', pg_fetch_row($r));
    show('insert', pg_insert($c, 't_pgsql', ['id' => 4, 'name' => 'four']));
    show('close', pg_close($c));
}

function pdo_rows($pdo, $table) {
    return $pdo->query("SELECT id, name FROM $table ORDER BY id")->fetchAll(PDO::FETCH_NUM);
}

function run_pdo($pdo, $table) {
    $pdo->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION);
    $pdo->exec("DROP TABLE IF EXISTS $table");
    show('create', $pdo->exec("CREATE TABLE $table (id int PRIMARY KEY, name varchar(20))"));
    $insert = $pdo->prepare("INSERT INTO $table VALUES (?, ?)");
    show('execute', $insert->execute([1, "o'ne"]));
    $insert->bindValue(1, 2, PDO::PARAM_INT);
    $name = 'before';
    $insert->bindParam(2, $name);
    $name = 'two';
    show('bound', $insert->execute());
    $named = $pdo->prepare("INSERT INTO $table VALUES (:id, :name)");
    show('named', $named->execute(['id' => 3, ':name' => 'three']));
    show('begin', $pdo->beginTransaction());
    $pdo->exec("INSERT INTO $table VALUES (4, 'four')");
    show('rollback', $pdo->rollBack());
    $pdo->beginTransaction();
    show('update', $pdo->exec("UPDATE $table SET name = 'TWO' WHERE id = 2"));
    show('commit', $pdo->commit());
    try {
        $pdo->query('SELEC 1');
    } catch (PDOException $e) {
        show('exception', $e->getCode());
    }
    show('rows', pdo_rows($pdo, $table));
}

function run_mysqli() {
    mysqli_report(MYSQLI_REPORT_OFF);
    $m = new mysqli(env('MYSQL_HOST'), env('MYSQL_USER'), env('MYSQL_PASSWORD'), env('MYSQL_DATABASE'),
                    (int)env('MYSQL_PORT'));
    $m->query('DROP TABLE IF EXISTS t_mysqli');
    show('create', $m->query('CREATE TABLE t_mysqli (id int PRIMARY KEY, name varchar(20)) ENGINE=InnoDB'));
    $s = $m->prepare('INSERT INTO t_mysqli VALUES (?, ?)');
    $id = 1;
    $name = "o'ne";
    $s->bind_param('is', $id, $name);
    show('execute', $s->execute());
    show('affected', $s->affected_rows);
    show('execute_query', $m->execute_query('INSERT INTO t_mysqli VALUES (?, ?)', [2, 'two']));
    show('autocommit', $m->autocommit(false));
    $m->query("INSERT INTO t_mysqli VALUES (3, 'three')");
    show('rollback', $m->rollback());
    $m->begin_transaction();
    $m->query("UPDATE t_mysqli SET name = 'TWO' WHERE id = 2");
    show('commit', $m->commit());
    $m->autocommit(true);
    show('failed', $m->query('SELEC 1'));
    show('errno', $m->errno);
    show('multi', $m->multi_query('SELECT 1; SELECT 2'));
    do { if ($r = $m->store_result()) { show('multi_row', $r->fetch_row()); $r->free(); } } while ($m->next_result());
    show('rows', mysqli_fetch_all(mysqli_query($m, 'SELECT id, name FROM t_mysqli ORDER BY id')));
    show('close', mysqli_close($m));
}

function run_pdo_mysql() {
    run_pdo(new PDO(sprintf('mysql:host=%s;port=%s;dbname=%s', env('MYSQL_HOST'), env('MYSQL_PORT'),
                            env('MYSQL_DATABASE')), env('MYSQL_USER'), env('MYSQL_PASSWORD')), 't_pdo_mysql');
}

function run_pdo_pgsql() {
    run_pdo(new PDO('pgsql:' . str_replace(' ', ';', pgsql_connection())), 't_pdo_pgsql');
}

function run_pdo_sqlite() {
    run_pdo(new PDO('sqlite:' . env('SQLITE_FILE')), 't_pdo_sqlite');
}

function run_sqlite3() {
    $db = new SQLite3(env('SQLITE_FILE'));
    $db->exec('DROP TABLE IF EXISTS t_sqlite3');
    show('create', $db->exec('CREATE TABLE t_sqlite3 (id int PRIMARY KEY, name text)'));
    $s = $db->prepare('INSERT INTO t_sqlite3 VALUES (:id, ?)');
    $s->bindValue(':id', 1, SQLITE3_INTEGER);
    $s->bindValue(2, "o'ne", SQLITE3_TEXT);
    show('execute', $s->execute() !== false);
    show('changes', $db->changes());
    show('begin', $db->exec('BEGIN'));
    $db->exec("INSERT INTO t_sqlite3 VALUES (2, 'two')");
    show('commit', $db->exec('COMMIT'));
    show('single', $db->querySingle('SELECT count(*) FROM t_sqlite3'));
    show('failed', @$db->query('SELEC 1'));
    show('error', $db->lastErrorMsg());
    $r = $db->query('SELECT id, name FROM t_sqlite3 ORDER BY id');
    while ($row = $r->fetchArray(SQLITE3_NUM)) show('row', $row);
    $r->finalize();
    show('close', $db->close());
}

$driver = $_GET['driver'] ?? '';
call_user_func('run_' . $driver);
echo "done\n";
)PHP";

// Parameterised by extension name: the query string driver=<name> makes the script call
// run_<name>. DatabaseTest provides servers(), which holds the connection variables of the running
// database servers.
class DatabaseDrivers : public harness::DatabaseTest, public ::testing::WithParamInterface<const char*> {
  protected:
    // Builds a GET for db.php and runs it in php-cgi with the given settings. env is replaced by
    // the server variables first and the SQLite path is added after, because the assignment would
    // wipe any entry set earlier.
    ProcessResult request(PhpConfig& config) {
        CgiRequest request(dir.path() / "db.php", "GET", std::string("driver=") + GetParam());
        request.env = servers().variables();
        // The QUORIX_TEST_ prefix matches the script's env() helper. The file sits in the
        // fixture's directory, so the plain run and the observed run use the same database. Each
        // run drops its table first, so both start from the same state.
        request.env["QUORIX_TEST_SQLITE_FILE"] = (dir.path() / "test.sqlite").string();
        return harness::run_cgi(config, request);
    }

    // Holds db.php and test.sqlite for both runs, even though the observed run keeps its settings
    // in another directory.
    TempDir dir;
};

// Runs the chosen section once without Quorix as the baseline, then once with Quorix connected to
// a live daemon. The second run's output must match the first byte for byte.
TEST_P(DatabaseDrivers, GiveTheSameResultsWithQuorixLoaded) {
    // The script must exist before either request, because both runs point at this path.
    dir.write("db.php", kScript);
    // A daemon with no configuration file. Only the observed run is pointed at it.
    DaemonFixture daemon;
    PhpConfig plain(dir);
    // Quorix is removed and the database extensions are added, so the baseline has the same
    // drivers as the observed run but no monitoring.
    harness::with_database_extensions(plain.without_extension());
    // The baseline must itself be sound. Otherwise the comparison below would only show that two
    // failures look alike.
    const ProcessResult alone = request(plain);
    ASSERT_EQ(alone.exitCode, 0) << alone.err;
    // Exactly one "done" line means the section returned and the script reached its end.
    EXPECT_EQ(harness::count(alone.out, "done\n"), 1u) << alone.out;
    // A warning would show up here if, say, a server could not be reached. The comparison would
    // then only check that a failed connection looks the same with Quorix.
    EXPECT_EQ(alone.out.find("Warning"), std::string::npos) << alone.out;
    EXPECT_EQ(alone.out.find("Fatal"), std::string::npos) << alone.out;

    // A separate directory keeps the observed run's settings and extension log apart from the
    // baseline's. The script is still read from dir.
    TempDir observedDir;
    PhpConfig observed(observedDir);
    // connect() returns the same PhpConfig, so the database extensions are added on top of the
    // daemon settings.
    harness::with_database_extensions(daemon.connect(observed));
    const ProcessResult withQuorix = request(observed);
    EXPECT_EQ(withQuorix.exitCode, 0) << withQuorix.err;
    // out includes the CGI headers, so any header Quorix added or changed would fail this check
    // too.
    EXPECT_EQ(withQuorix.out, alone.out);
    EXPECT_EQ(withQuorix.err, alone.err);
}

// Each instance is named after its extension, such as /pgsql, because the name generator returns
// the parameter itself.
INSTANTIATE_TEST_SUITE_P(Extensions, DatabaseDrivers,
                         ::testing::Values("pgsql", "pdo_pgsql", "mysqli", "pdo_mysql", "sqlite3",
                                           "pdo_sqlite"),
                         [](const auto& info) { return std::string(info.param); });

using DatabaseServers = harness::DatabaseTest;

// Runs the pgsql and mysqli sections with Quorix unloaded and checks that each server logged the
// statement text it was sent. For pgsql, that is the $1, $2 placeholder form that pg_query_params
// and pg_prepare send.
TEST_F(DatabaseServers, LogTheStatementsTheyRan) {
    TempDir dir;
    dir.write("db.php", kScript);
    PhpConfig config(dir);
    harness::with_database_extensions(config.without_extension());
    // Only these two sections are run, because only PostgreSQL and MariaDB have statement logs to
    // read.
    for (const char* driver : {"pgsql", "mysqli"}) {
        CgiRequest request(dir.path() / "db.php", "GET", std::string("driver=") + driver);
        request.env = servers().variables();
        // The driver name in the message shows which of the two runs failed.
        ASSERT_EQ(harness::run_cgi(config, request).exitCode, 0) << driver;
    }
    // Polled rather than read once, since the server may write its log after php-cgi has exited.
    EXPECT_TRUE(harness::eventually([&] {
        return servers().pgsql_statement_log().find("INSERT INTO t_pgsql VALUES ($1, $2)") !=
               std::string::npos;
    })) << servers().pgsql_statement_log();
    // mysqli sends this UPDATE as plain text inside the transaction it commits, so the full
    // statement should appear in MariaDB's log.
    EXPECT_TRUE(harness::eventually([&] {
        return servers().mysql_statement_log().find("UPDATE t_mysqli SET name = 'TWO' WHERE id = 2") !=
               std::string::npos;
    })) << servers().mysql_statement_log();
}

// The stand-in oci8 and sqlsrv functions (tests/stand_in_drivers): connections shared as
// oci_connect shares them, bound variables read when the statement runs, commits and
// rollbacks, fetches, row counts and errors; the same with Quorix loaded.
const char* const kStandInScript = R"PHP(<?php
function show($l, $v) { echo $l, ': ', json_encode($v), "\n"; }
$c = oci_connect('scott', 'tiger', 'db1');
show('same', oci_connect('scott', 'tiger', 'db1') === $c);
show('new', oci_new_connect('scott', 'tiger', 'db1') === $c);
$s = oci_parse($c, 'CREATE TABLE t (id number, name varchar2(20))');
show('create', oci_execute($s));
$s = oci_parse($c, 'INSERT INTO t VALUES (:id, :name)');
$id = 1; $name = "one";
oci_bind_by_name($s, ':id', $id, -1, SQLT_INT);
oci_bind_by_name($s, 'name', $name);
show('insert', oci_execute($s));
$id = 2; $name = 'two';
show('insert2', oci_execute($s, OCI_NO_AUTO_COMMIT));
show('rows', oci_num_rows($s));
show('rollback', oci_rollback($c));
$q = oci_parse($c, 'SELECT * FROM t');
oci_execute($q);
while ($r = oci_fetch_array($q, OCI_ASSOC)) show('row', $r);
show('num_rows', oci_num_rows($q));
oci_execute($q);
show('fetch_all', oci_fetch_all($q, $all));
show('all', $all);
$bad = oci_parse($c, 'SELEC 1');
show('bad', @oci_execute($bad));
show('error', oci_error($bad)['message']);
show('connect_fail', @oci_connect('fail', 'x', 'db1'));
show('connect_error', oci_error()['message']);
show('free', oci_free_statement($q));
show('close', oci_close($c));
show('consts', [OCI_COMMIT_ON_SUCCESS, OCI_NO_AUTO_COMMIT, SQLT_INT, SQLT_BOL]);

$m = sqlsrv_connect('srv', ['Database' => 'd', 'UID' => 'u', 'PWD' => 'p']);
sqlsrv_query($m, 'CREATE TABLE t (id int, name nvarchar(20))');
show('insert', sqlsrv_query($m, 'INSERT INTO t VALUES (?, ?)', [1, [ 'one', SQLSRV_PARAM_IN, SQLSRV_PHPTYPE_INT ]]) !== false);
$v = 2;
$p = sqlsrv_prepare($m, 'INSERT INTO t VALUES (?, ?)', [&$v, 'x']);
show('exec', sqlsrv_execute($p));
show('affected', sqlsrv_rows_affected($p));
$v = 3;
show('begin', sqlsrv_begin_transaction($m));
show('exec2', sqlsrv_execute($p));
show('rollback', sqlsrv_rollback($m));
show('commit_outside', sqlsrv_commit($m));
show('errors', sqlsrv_errors());
$r = sqlsrv_query($m, 'SELECT * FROM t');
while ($row = sqlsrv_fetch_array($r, SQLSRV_FETCH_ASSOC)) show('row', $row);
show('bad', sqlsrv_query($m, 'SELEC 1'));
show('err', sqlsrv_errors()[0]['message']);
show('free', sqlsrv_free_stmt($p));
show('close', sqlsrv_close($m));
)PHP";

// The exact body the script must print after the CGI headers. json_encode escapes "/" as "\/".
// sqlsrv_errors rows carry both numeric and named keys, so each value appears twice.
const char* const kStandInTranscript = R"(same: true
new: false
create: true
insert: true
insert2: true
rows: 1
rollback: true
row: {"ID":"1","NAME":"one"}
num_rows: 1
fetch_all: 1
all: {"ID":["1"],"NAME":["one"]}
bad: false
error: "ORA-00900: invalid SQL statement"
connect_fail: false
connect_error: "ORA-01017: invalid username\/password; logon denied"
free: true
close: true
consts: [32,0,3,252]
insert: true
exec: true
affected: 1
begin: true
exec2: true
rollback: true
commit_outside: false
errors: [{"0":"25000","SQLSTATE":"25000","1":3903,"code":3903,"2":"No corresponding BEGIN TRANSACTION","message":"No corresponding BEGIN TRANSACTION"}]
row: {"ID":"1","NAME":"one"}
row: {"ID":"2","NAME":"x"}
bad: false
err: "ORA-00900: invalid SQL statement"
free: true
close: true
)";

// Checks the kStandInDrivers functions against a fixed transcript with Quorix unloaded. It then
// requires the same output with Quorix loaded and connected to a daemon.
TEST(StandInDrivers, BehaveAsTheRealOnesWithQuorixLoaded) {
    TempDir dir;
    dir.write("drivers.php", kStandInScript);
    DaemonFixture daemon;
    PhpConfig plain(dir);
    // without_extension() returns the settings, so the driver extension is added to a
    // configuration with Quorix removed.
    plain.without_extension().with_extension(test_paths::kStandInDrivers);
    const ProcessResult alone = harness::run_cgi(plain, CgiRequest(dir.path() / "drivers.php"));
    ASSERT_EQ(alone.exitCode, 0) << alone.err;
    // The body starts after the first blank line that ends the CGI headers. The 4 skips the
    // "\r\n\r\n" itself.
    EXPECT_EQ(alone.out.substr(alone.out.find("\r\n\r\n") + 4), kStandInTranscript);

    TempDir observedDir;
    PhpConfig observed(observedDir);
    // Here Quorix stays loaded: connect() points it at the daemon, and the driver extension is
    // added after.
    daemon.connect(observed).with_extension(test_paths::kStandInDrivers);
    const ProcessResult withQuorix = harness::run_cgi(observed, CgiRequest(dir.path() / "drivers.php"));
    EXPECT_EQ(withQuorix.exitCode, 0) << withQuorix.err;
    // Full output with headers, compared against a baseline already checked against the transcript
    // above.
    EXPECT_EQ(withQuorix.out, alone.out);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The PDO handler in a real php-cgi, recording through the SQL probe of test builds:
// connections, plain and prepared statements with their bound values substituted, explicit
// transactions and a failure raised as an exception, none of it changing the script's output.
const char* const kPdoScript = R"PHP(<?php
$pdo = new PDO('sqlite::memory:');
$pdo->exec('CREATE TABLE t (a int, b text)');
$s = $pdo->prepare('SELECT ?');
$s->bindValue(1, 5, PDO::PARAM_INT);
$s->execute();
$s->execute();
$n = $pdo->prepare('INSERT INTO t VALUES (:a, :n)');
$n->bindValue('n', "it's");
$v = 1;
$n->bindParam(':a', $v, PDO::PARAM_INT);
$v = 7;
$n->execute();
$n->execute(['a' => 8, ':n' => 'y']);
$pdo->beginTransaction();
$pdo->exec("INSERT INTO t VALUES (2, 'z'), (3, 'w')");
$pdo->commit();
$pdo->exec('BEGIN');
echo count($pdo->query('SELECT * FROM t')->fetchAll()), "\n";
$pdo->exec('COMMIT');
try {
    $pdo->query('SELEC 1');
} catch (PDOException $e) {
    echo get_class($e), "\n";
}
)PHP";

// Runs the PDO script with Quorix loaded and reads back what the probe recorded: connections,
// statements with their bound values filled in, and transactions. The script's own output must
// stay as expected.
TEST(ScrySqlPdo, RecordsWhatTheScriptRan) {
    TempDir dir;
    dir.write("pdo.php", kPdoScript);
    PhpConfig config(dir);
    // Unlike the baselines above, Quorix is not removed here, so the probe is active.
    harness::with_database_extensions(config);
    // Turns on backtrace collection for SQL queries. The frames records checked below come from
    // this setting.
    config.set("quorix.scry.collect_backtrace.sql_queries", "1");
    // An empty log is created first so that only this request's records are read. write() returns
    // the file's path.
    const fs::path log = dir.write("quorix-sql-probe.log", "");
    const ProcessResult result = harness::run_cgi(config, CgiRequest(dir.path() / "pdo.php"));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Four rows exist when the SELECT runs: (7, it's), (8, y), (2, z) and (3, w). The failed query
    // then prints its exception class.
    EXPECT_NE(result.out.find("4\nPDOException\n"), std::string::npos) << result.out;

    // The structured binding follows the field order of ProbeRecords: queries, transactions,
    // connections, frames.
    const auto [queries, transactions, connections, frames] = read_probe(log);
    // With backtrace collection on, no frames record may be exactly "0".
    for (const std::string& count : frames)
        EXPECT_NE(count, "0");
    // PDO::exec() answers BEGIN and COMMIT with SQLite's count of the last change (2): the
    // records keep what the driver said; a BEGIN's own count stays out of its transaction.
    const std::vector<std::string> expected = {
        R"q(connection: 1 type: STATEMENT_CREATE sql: "CREATE TABLE t (a int, b text)" affected_rows: 0)q",
        R"q(connection: 1 sql: "SELECT 5" affected_rows: 0)q",
        R"q(connection: 1 sql: "SELECT 5" affected_rows: 0)q",
        R"q(connection: 1 type: STATEMENT_INSERT sql: "INSERT INTO t VALUES (7, \'it\'\'s\')" affected_rows: 1)q",
        R"q(connection: 1 type: STATEMENT_INSERT sql: "INSERT INTO t VALUES (\'8\', \'y\')" affected_rows: 1)q",
        R"q(connection: 1 transaction: 1 type: STATEMENT_BEGIN)q",
        R"q(connection: 1 transaction: 1 type: STATEMENT_INSERT sql: "INSERT INTO t VALUES (2, \'z\'), (3, \'w\')" affected_rows: 2)q",
        R"q(connection: 1 transaction: 1 type: STATEMENT_COMMIT)q",
        R"q(connection: 1 transaction: 2 type: STATEMENT_BEGIN sql: "BEGIN" affected_rows: 2)q",
        R"q(connection: 1 transaction: 2 sql: "SELECT * FROM t" affected_rows: 0)q",
        R"q(connection: 1 transaction: 2 type: STATEMENT_COMMIT sql: "COMMIT" affected_rows: 2)q",
        R"q(connection: 1 type: STATEMENT_OTHER sql: "SELEC 1" status: STATUS_FAILED error { message: "SQLSTATE[HY000]: General error: 1 near \"SELEC\": syntax error" })q",
    };
    // The bound values are filled in as they were when each statement ran. bindParam read 7, not
    // 1. The array passed to execute() binds strings, so 8 is quoted. beginTransaction() records a
    // BEGIN with no sql, while exec("BEGIN") records its text.
    EXPECT_EQ(queries, expected);
    // Worked example: transaction 1 gets 2 from its INSERT. Transaction 2 gets 0 from the SELECT
    // plus 2 from the COMMIT. The BEGIN's own 2 is left out of the count.
    EXPECT_EQ(transactions, (std::vector<std::string>{"id: 1 affected_rows: 2", "id: 2 affected_rows: 2"}));
    // One connection record, whose dsn is the one given to the PDO constructor.
    EXPECT_EQ(connections, (std::vector<std::string>{R"q(id: 1 dsn: "sqlite::memory:")q"}));
    // The handler's creation must be logged, and none of the listed complaint words may appear
    // anywhere in the extension log.
    const std::string extensionLog = config.log();
    EXPECT_NE(extensionLog.find("Scry PDO handler created"), std::string::npos);
    for (const char* complaint : {"Failed to call", "No Scry", "No PHP", "Invalid", "Missing"})
        EXPECT_EQ(extensionLog.find(complaint), std::string::npos) << complaint;
}

}  // namespace

namespace {

// The PDO handler against PostgreSQL and MariaDB: the texts as they ran, the driver's own
// error for a failed statement, and a DSN that names the password nowhere.
const char* const kPdoServerScript = R"PHP(<?php
function env($name) { return getenv('QUORIX_TEST_' . $name); }
$pdo = $_GET['driver'] === 'pgsql'
    ? new PDO(sprintf('pgsql:host=%s;port=%s;dbname=%s;user=%s;password=secret', env('PGSQL_HOST'),
                      env('PGSQL_PORT'), env('PGSQL_DATABASE'), env('PGSQL_USER')))
    : new PDO(sprintf('mysql:host=%s;port=%s;dbname=%s', env('MYSQL_HOST'), env('MYSQL_PORT'),
                      env('MYSQL_DATABASE')), env('MYSQL_USER'), env('MYSQL_PASSWORD'));
$pdo->exec('DROP TABLE IF EXISTS t_scry');
$pdo->exec('CREATE TABLE t_scry (a int, b varchar(10))');
$pdo->prepare('INSERT INTO t_scry VALUES (?, ?)')->execute([1, 'x']);
$pdo->beginTransaction();
$pdo->exec("UPDATE t_scry SET b = 'y'");
$pdo->rollBack();
try {
    $pdo->exec('SELEC 1');
} catch (PDOException $e) {
    echo $e->getCode(), "\n";
}
)PHP";

// Takes the driver as its parameter, "pgsql" or "mysql", and picks the matching PDO constructor in
// the script.
class ScrySqlPdoServers : public harness::DatabaseTest, public ::testing::WithParamInterface<const char*> {};

// Checks the same PDO records against real servers. The error and the DSN differ by server, so
// only those parts are compared loosely.
TEST_P(ScrySqlPdoServers, RecordTheStatementsAsTheyRan) {
    const std::string driver = GetParam();
    TempDir dir;
    dir.write("pdo.php", kPdoServerScript);
    PhpConfig config(dir);
    harness::with_database_extensions(config);
    // Created empty before the request, so read_probe sees only this run's records.
    const fs::path log = dir.write("quorix-sql-probe.log", "");
    CgiRequest request(dir.path() / "pdo.php", "GET", "driver=" + driver);
    request.env = servers().variables();
    const ProcessResult result = harness::run_cgi(config, request);
    ASSERT_EQ(result.exitCode, 0) << result.err;

    // probe owns the vectors. queries and dsn are references into it, so it must outlive them.
    const ProbeRecords probe = read_probe(log);
    const std::vector<std::string>& queries = probe.queries;
    // Checked before back() is called, because back() on an empty vector is undefined.
    ASSERT_FALSE(probe.connections.empty());
    const std::string& dsn = probe.connections.back();
    // Six fixed statements plus the failed one. This is asserted so that queries[6] and begin() +
    // 6 stay in range.
    ASSERT_EQ(queries.size(), 7u) << result.out;
    // prepare()->execute() with an array binds strings, so 1 appears quoted. beginTransaction()
    // and rollBack() record statements without sql text.
    const std::vector<std::string> expected = {
        R"q(connection: 1 type: STATEMENT_DROP sql: "DROP TABLE IF EXISTS t_scry" affected_rows: 0)q",
        R"q(connection: 1 type: STATEMENT_CREATE sql: "CREATE TABLE t_scry (a int, b varchar(10))" affected_rows: 0)q",
        R"q(connection: 1 type: STATEMENT_INSERT sql: "INSERT INTO t_scry VALUES (\'1\', \'x\')" affected_rows: 1)q",
        R"q(connection: 1 transaction: 1 type: STATEMENT_BEGIN)q",
        R"q(connection: 1 transaction: 1 type: STATEMENT_UPDATE sql: "UPDATE t_scry SET b = \'y\'" affected_rows: 1)q",
        R"q(connection: 1 transaction: 1 type: STATEMENT_ROLLBACK)q",
    };
    EXPECT_EQ(std::vector<std::string>(queries.begin(), queries.begin() + 6), expected);
    // The SQLSTATE each server reports for the malformed statement. The script prints it from the
    // PDOException's code.
    const std::string sqlstate = driver == "pgsql" ? "42601" : "42000";
    // After the headers, the body must be only that code and a newline.
    EXPECT_EQ(result.out.substr(result.out.find("\r\n\r\n") + 4), sqlstate + "\n");
    // Only the prefix up to the SQLSTATE is fixed, since the rest of the message is the server's
    // own text. rfind(..., 0) == 0 tests for the prefix.
    EXPECT_EQ(
        queries[6].rfind(
            R"q(connection: 1 type: STATEMENT_OTHER sql: "SELEC 1" status: STATUS_FAILED error { message: "SQLSTATE[)q" +
                sqlstate + "]",
            0),
        0u)
        << queries[6];
    // The database name must survive in the DSN. Neither the password value the pgsql script wrote
    // into its DSN, nor the key naming it, may appear. For mysql the password was passed
    // separately and must not appear either.
    EXPECT_NE(dsn.find("dbname=quorix_test"), std::string::npos) << dsn;
    EXPECT_EQ(dsn.find("secret"), std::string::npos) << dsn;
    EXPECT_EQ(dsn.find("password"), std::string::npos) << dsn;
}

// The instance names are the driver names, pgsql and mysql.
INSTANTIATE_TEST_SUITE_P(Drivers, ScrySqlPdoServers, ::testing::Values("pgsql", "mysql"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

namespace {

// The SQLite3 handler: prepared statements with named, positional and by-reference values
// (typed or not), rows counted as the script reads them, querySingle, exec transactions and a failure.
const char* const kSqlite3Script = R"PHP(<?php
$db = new SQLite3(':memory:');
$db->exec('CREATE TABLE t (a int, b text)');
$s = $db->prepare('INSERT INTO t VALUES (:a, ?)');
$s->bindValue(':a', 1, SQLITE3_INTEGER);
$s->bindValue(2, 'x');
$s->execute();
$v = 'late';
$s->bindParam(2, $v);
$s->bindValue('a', 2, SQLITE3_INTEGER);
$v = 'y';
$s->execute();
$r = $db->query('SELECT * FROM t');
while ($r->fetchArray()) {
}
echo $db->querySingle('SELECT count(*) FROM t'), "\n";
$db->exec('BEGIN');
$db->exec('DELETE FROM t WHERE a = 1');
$db->exec('COMMIT');
$u = $db->prepare('UPDATE t SET b = ? WHERE a = ? OR a = ? OR b = ?');
$u->bindValue(1, null);
$u->bindValue(2, 2);
$u->bindValue(3, 2.5);
$u->bindValue(4, true);
$u->execute();
var_dump(@$db->query('SELEC 1'));
$db->close();
)PHP";

// Runs the SQLite3 script with Quorix loaded and compares every probe record exactly, since SQLite
// in memory gives fixed messages and counts.
TEST(ScrySqlSqlite3, RecordsWhatTheScriptRan) {
    TempDir dir;
    dir.write("sqlite3.php", kSqlite3Script);
    PhpConfig config(dir);
    harness::with_database_extensions(config);
    const fs::path log = dir.write("quorix-sql-probe.log", "");
    const ProcessResult result = harness::run_cgi(config, CgiRequest(dir.path() / "sqlite3.php"));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // querySingle counts 2 rows, then var_dump shows the failed query's false.
    EXPECT_NE(result.out.find("2\nbool(false)\n"), std::string::npos) << result.out;

    // The frames records are read but not checked here, since backtrace collection is not turned
    // on.
    const auto [queries, transactions, connections, frames] = read_probe(log);
    // SQLite's count of the last change is the count of an INSERT, UPDATE or DELETE only:
    // BEGIN and COMMIT changed no rows.
    const std::vector<std::string> expected = {
        R"q(connection: 1 type: STATEMENT_CREATE sql: "CREATE TABLE t (a int, b text)" affected_rows: 0)q",
        R"q(connection: 1 type: STATEMENT_INSERT sql: "INSERT INTO t VALUES (1, \'x\')" affected_rows: 1)q",
        R"q(connection: 1 type: STATEMENT_INSERT sql: "INSERT INTO t VALUES (2, \'y\')" affected_rows: 1)q",
        R"q(connection: 1 sql: "SELECT * FROM t" affected_rows: 2)q",
        R"q(connection: 1 sql: "SELECT count(*) FROM t" affected_rows: 1)q",
        R"q(connection: 1 transaction: 1 type: STATEMENT_BEGIN sql: "BEGIN" affected_rows: 0)q",
        R"q(connection: 1 transaction: 1 type: STATEMENT_DELETE sql: "DELETE FROM t WHERE a = 1" affected_rows: 1)q",
        R"q(connection: 1 transaction: 1 type: STATEMENT_COMMIT sql: "COMMIT" affected_rows: 0)q",
        // Values bound without a type are bound as SQLite3 types them: by their PHP type.
        R"q(connection: 1 type: STATEMENT_UPDATE sql: "UPDATE t SET b = NULL WHERE a = 2 OR a = 2.5 OR b = 1" affected_rows: 1)q",
        R"q(connection: 1 type: STATEMENT_OTHER sql: "SELEC 1" status: STATUS_FAILED error { message: "near \"SELEC\": syntax error" })q",
    };
    // The whole list must match in order, including the failed statement and SQLite's exact
    // message.
    EXPECT_EQ(queries, expected);
    // 0 from BEGIN plus 1 from the DELETE plus 0 from COMMIT gives 1.
    EXPECT_EQ(transactions, (std::vector<std::string>{"id: 1 affected_rows: 1"}));
    // Closed by the script: still reported.
    EXPECT_EQ(connections,
              (std::vector<std::string>{R"q(id: 1 driver: DRIVER_SQLITE3 dsn: "sqlite3::memory:")q"}));
    // None of the listed complaint words may appear in the extension log.
    const std::string extensionLog = config.log();
    for (const char* complaint : {"Failed to call", "No Scry", "No PHP", "Invalid", "Missing"})
        EXPECT_EQ(extensionLog.find(complaint), std::string::npos) << complaint;
}

}  // namespace

namespace {

// The mysqli handler against MariaDB: methods and procedural twins, bound variables read
// when the statement runs, implicit transactions while autocommit is off, a failure.
const char* const kMysqliScript = R"PHP(<?php
function env($name) { return getenv('QUORIX_TEST_' . $name); }
mysqli_report(MYSQLI_REPORT_OFF);
$m = new mysqli(env('MYSQL_HOST'), env('MYSQL_USER'), env('MYSQL_PASSWORD'), env('MYSQL_DATABASE'),
                (int)env('MYSQL_PORT'));
$m->query('DROP TABLE IF EXISTS t_scry_mysqli');
$m->query('CREATE TABLE t_scry_mysqli (a int, b varchar(10)) ENGINE=InnoDB');
$s = $m->prepare('INSERT INTO t_scry_mysqli VALUES (?, ?)');
$a = 1;
$b = "it's";
$s->bind_param('is', $a, $b);
$s->execute();
$a = 2;
$b = 'y';
mysqli_stmt_execute($s);
$m->execute_query('INSERT INTO t_scry_mysqli VALUES (?, ?)', [3, 'z']);
$m->autocommit(false);
$m->query("UPDATE t_scry_mysqli SET b = 'u' WHERE a = 1");
mysqli_query($m, 'DELETE FROM t_scry_mysqli WHERE a = 2');
$m->commit();
$m->query("INSERT INTO t_scry_mysqli VALUES (4, 'w')");
$m->rollback();
$m->autocommit(true);
var_dump($m->query('SELEC 1'));
$m->close();
)PHP";

using ScrySqlMysqli = harness::DatabaseTest;

// Runs the mysqli script against MariaDB with Quorix loaded and checks the records of methods,
// procedural calls, bound variables and autocommit transactions.
TEST_F(ScrySqlMysqli, RecordsWhatTheScriptRan) {
    TempDir dir;
    dir.write("mysqli.php", kMysqliScript);
    PhpConfig config(dir);
    harness::with_database_extensions(config);
    const fs::path log = dir.write("quorix-sql-probe.log", "");
    CgiRequest request(dir.path() / "mysqli.php");
    request.env = servers().variables();
    const ProcessResult result = harness::run_cgi(config, request);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The failed query's var_dump shows false, since mysqli_report is off.
    EXPECT_NE(result.out.find("bool(false)\n"), std::string::npos) << result.out;

    // A plain auto binding: the vectors are only read.
    auto [queries, transactions, connections, frames] = read_probe(log);
    ASSERT_FALSE(connections.empty());
    // The last connection record, checked only after the empty test above.
    const std::string& connection = connections.back();
    // bind_param variables are read at each execute, giving (1, it's) and then (2, y).
    // execute_query binds strings, so 3 is quoted. Turning autocommit off or on is recorded
    // outside any transaction. The statements after it open transaction 1 implicitly, and the
    // INSERT after commit opens transaction 2.
    const std::vector<std::string> expected = {
        R"q(connection: 1 type: STATEMENT_DROP sql: "DROP TABLE IF EXISTS t_scry_mysqli" affected_rows: 0)q",
        R"q(connection: 1 type: STATEMENT_CREATE sql: "CREATE TABLE t_scry_mysqli (a int, b varchar(10)) ENGINE=InnoDB" affected_rows: 0)q",
        R"q(connection: 1 type: STATEMENT_INSERT sql: "INSERT INTO t_scry_mysqli VALUES (1, \'it\'\'s\')" affected_rows: 1)q",
        R"q(connection: 1 type: STATEMENT_INSERT sql: "INSERT INTO t_scry_mysqli VALUES (2, \'y\')" affected_rows: 1)q",
        R"q(connection: 1 type: STATEMENT_INSERT sql: "INSERT INTO t_scry_mysqli VALUES (\'3\', \'z\')" affected_rows: 1)q",
        R"q(connection: 1 type: STATEMENT_OTHER sql: "SET autocommit = OFF")q",
        R"q(connection: 1 transaction: 1 type: STATEMENT_UPDATE sql: "UPDATE t_scry_mysqli SET b = \'u\' WHERE a = 1" affected_rows: 1)q",
        R"q(connection: 1 transaction: 1 type: STATEMENT_DELETE sql: "DELETE FROM t_scry_mysqli WHERE a = 2" affected_rows: 1)q",
        R"q(connection: 1 transaction: 1 type: STATEMENT_COMMIT affected_rows: 0)q",
        R"q(connection: 1 transaction: 2 type: STATEMENT_INSERT sql: "INSERT INTO t_scry_mysqli VALUES (4, \'w\')" affected_rows: 1)q",
        R"q(connection: 1 transaction: 2 type: STATEMENT_ROLLBACK affected_rows: 0)q",
        R"q(connection: 1 type: STATEMENT_OTHER sql: "SET autocommit = ON")q",
    };
    // Asserted so that end() - 1 and back() stay in range. The failed statement is the only extra
    // record and comes last.
    ASSERT_EQ(queries.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(queries.begin(), queries.end() - 1), expected);
    // Only the prefix is fixed, since MariaDB's syntax error message goes on with version-specific
    // text.
    EXPECT_EQ(
        queries.back().rfind(
            R"q(connection: 1 type: STATEMENT_OTHER sql: "SELEC 1" status: STATUS_FAILED error { message: "You have an error in your SQL syntax)q",
            0),
        0u)
        << queries.back();
    // Worked example: transaction 1 gets 1 from the UPDATE, 1 from the DELETE and 0 from the
    // commit, for 2. Transaction 2 gets 1 from the INSERT and 0 from the rollback, for 1.
    EXPECT_EQ(transactions, (std::vector<std::string>{"id: 1 affected_rows: 2", "id: 2 affected_rows: 1"}));
    // The DSN is built from the connection's user, host, port and database. The port comes from
    // the server variables, and no password appears.
    EXPECT_EQ(connection, R"q(id: 1 driver: DRIVER_MYSQLI dsn: "mysqli:user=quorix;host=127.0.0.1;port=)q" +
                              servers().variable("QUORIX_TEST_MYSQL_PORT") + R"q(;dbname=quorix_test")q");
    const std::string extensionLog = config.log();
    for (const char* complaint : {"Failed to call", "No Scry", "No PHP", "Invalid", "Missing"})
        EXPECT_EQ(extensionLog.find(complaint), std::string::npos) << complaint;
}

}  // namespace

namespace {

// The sqlsrv handler over the stand-in extension: parameter arrays in both forms, a
// prepared statement whose variable is read at each run, transactions, failures, and a
// connection text without the password.
const char* const kSqlsrvScript = R"PHP(<?php
$c = sqlsrv_connect('srv', ['Database' => 'd', 'UID' => 'app', 'PWD' => 'secret']);
sqlsrv_query($c, 'CREATE TABLE t (id int, name nvarchar(20))');
sqlsrv_query($c, 'INSERT INTO t VALUES (?, ?)', [1, 'one']);
sqlsrv_query($c, 'INSERT INTO t VALUES (?, ?)', [[5, SQLSRV_PARAM_IN, SQLSRV_PHPTYPE_INT], 'five']);
$v = 2;
$p = sqlsrv_prepare($c, 'INSERT INTO t VALUES (?, ?)', [&$v, 'x']);
sqlsrv_execute($p);
$v = 3;
sqlsrv_begin_transaction($c);
sqlsrv_execute($p);
sqlsrv_rollback($c);
var_dump(sqlsrv_commit($c), sqlsrv_query($c, 'SELEC 1'));
sqlsrv_free_stmt($p);
sqlsrv_close($c);
)PHP";

// Runs the sqlsrv script over the kStandInDrivers extension with Quorix loaded. No database server
// is needed, so the test does not use DatabaseTest.
TEST(ScrySqlSqlsrv, RecordsWhatTheScriptRan) {
    TempDir dir;
    dir.write("sqlsrv.php", kSqlsrvScript);
    PhpConfig config(dir);
    config.with_extension(test_paths::kStandInDrivers);
    const fs::path log = dir.write("quorix-sql-probe.log", "");
    const ProcessResult result = harness::run_cgi(config, CgiRequest(dir.path() / "sqlsrv.php"));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The commit outside a transaction fails, and so does the malformed query, giving two falses.
    EXPECT_NE(result.out.find("bool(false)\nbool(false)\n"), std::string::npos) << result.out;

    const auto [queries, transactions, connections, frames] = read_probe(log);
    // A plain value binds as a quoted string. The array form with a PHP type binds 5 unquoted. The
    // prepared statement reads $v at each execute, giving '2' and then '3'. A failed commit is
    // recorded with its error rather than dropped.
    const std::vector<std::string> expected = {
        R"q(connection: 1 type: STATEMENT_CREATE sql: "CREATE TABLE t (id int, name nvarchar(20))")q",
        R"q(connection: 1 type: STATEMENT_INSERT sql: "INSERT INTO t VALUES (\'1\', \'one\')")q",
        R"q(connection: 1 type: STATEMENT_INSERT sql: "INSERT INTO t VALUES (5, \'five\')")q",
        R"q(connection: 1 type: STATEMENT_INSERT sql: "INSERT INTO t VALUES (\'2\', \'x\')")q",
        R"q(connection: 1 transaction: 1 type: STATEMENT_BEGIN)q",
        R"q(connection: 1 transaction: 1 type: STATEMENT_INSERT sql: "INSERT INTO t VALUES (\'3\', \'x\')")q",
        R"q(connection: 1 transaction: 1 type: STATEMENT_ROLLBACK)q",
        R"q(connection: 1 type: STATEMENT_COMMIT status: STATUS_FAILED error { message: "SQLSTATE[25000] [3903] No corresponding BEGIN TRANSACTION" })q",
        R"q(connection: 1 type: STATEMENT_OTHER sql: "SELEC 1" status: STATUS_FAILED error { message: "SQLSTATE[42000] [900] ORA-00900: invalid SQL statement" })q",
    };
    // These records have no affected_rows field, unlike the other handlers' records.
    EXPECT_EQ(queries, expected);
    // One transaction, holding the INSERT that was rolled back. Its count must be -1 exactly as
    // written here.
    EXPECT_EQ(transactions, (std::vector<std::string>{"id: 1 affected_rows: -1"}));
    // Server, Database and UID come from the connection options. PWD is left out.
    EXPECT_EQ(connections,
              (std::vector<std::string>{
                  R"q(id: 1 driver: DRIVER_SQLSRV dsn: "sqlsrv:Server=srv;Database=d;UID=app")q"}));
    const std::string extensionLog = config.log();
    // The handler's creation must be logged.
    EXPECT_NE(extensionLog.find("Scry sqlsrv handler created"), std::string::npos);
    for (const char* complaint : {"Failed to call", "No Scry", "No PHP", "Invalid", "Missing"})
        EXPECT_EQ(extensionLog.find(complaint), std::string::npos) << complaint;
}

}  // namespace

namespace {

// The oci8 handler over the stand-in extension: a shared connection reused, variables bound
// by name and read at each run, a transaction opened without auto-commit and rolled back,
// rows counted as they are fetched, a failure with the driver's message.
const char* const kOci8Script = R"PHP(<?php
$c = oci_connect('scott', 'tiger', 'db1');
$same = oci_connect('scott', 'tiger', 'db1');
oci_execute(oci_parse($c, 'CREATE TABLE t (id number, name varchar2(20))'));
$i = oci_parse($c, 'INSERT INTO t VALUES (:id, :name)');
$id = 1;
$name = "it's";
oci_bind_by_name($i, ':id', $id, -1, SQLT_INT);
oci_bind_by_name($i, 'name', $name);
oci_execute($i);
$id = 2;
$name = 'two';
oci_execute($i, OCI_NO_AUTO_COMMIT);
oci_rollback($c);
$q = oci_parse($c, 'SELECT * FROM t');
oci_execute($q);
while (oci_fetch_array($q, OCI_ASSOC)) {
}
oci_execute($q);
echo oci_fetch_all($q, $all), "\n";
var_dump(oci_execute(oci_parse($c, 'SELEC 1')));
oci_free_statement($q);
oci_close($c);
)PHP";

// Runs the oci8 script over the kStandInDrivers extension with Quorix loaded, checking a reused
// connection, name-bound variables and a rolled-back transaction.
TEST(ScrySqlOci8, RecordsWhatTheScriptRan) {
    TempDir dir;
    dir.write("oci8.php", kOci8Script);
    PhpConfig config(dir);
    config.with_extension(test_paths::kStandInDrivers);
    const fs::path log = dir.write("quorix-sql-probe.log", "");
    const ProcessResult result = harness::run_cgi(config, CgiRequest(dir.path() / "oci8.php"));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // After the rollback only row 1 is left, so oci_fetch_all returns 1. The failed execute prints
    // false.
    EXPECT_NE(result.out.find("1\nbool(false)\n"), std::string::npos) << result.out;

    const auto [queries, transactions, connections, frames] = read_probe(log);
    // oci_execute commits by default, so the first INSERT is in no transaction. The one run with
    // OCI_NO_AUTO_COMMIT opens transaction 1. Both SELECTs count the 1 row fetched.
    const std::vector<std::string> expected = {
        R"q(connection: 1 type: STATEMENT_CREATE sql: "CREATE TABLE t (id number, name varchar2(20))" affected_rows: 0)q",
        R"q(connection: 1 type: STATEMENT_INSERT sql: "INSERT INTO t VALUES (1, \'it\'\'s\')" affected_rows: 1)q",
        R"q(connection: 1 transaction: 1 type: STATEMENT_INSERT sql: "INSERT INTO t VALUES (2, \'two\')" affected_rows: 1)q",
        R"q(connection: 1 transaction: 1 type: STATEMENT_ROLLBACK)q",
        R"q(connection: 1 sql: "SELECT * FROM t" affected_rows: 1)q",
        R"q(connection: 1 sql: "SELECT * FROM t" affected_rows: 1)q",
        R"q(connection: 1 type: STATEMENT_OTHER sql: "SELEC 1" status: STATUS_FAILED error { message: "ORA-00900: invalid SQL statement" })q",
    };
    EXPECT_EQ(queries, expected);
    // The single INSERT in transaction 1 gives 1, and the rollback adds nothing.
    EXPECT_EQ(transactions, (std::vector<std::string>{"id: 1 affected_rows: 1"}));
    // One record for the shared connection; closed by the script, it is still reported.
    EXPECT_EQ(connections,
              (std::vector<std::string>{R"q(id: 1 driver: DRIVER_OCI8 dsn: "oci8:scott@db1")q"}));
    const std::string extensionLog = config.log();
    // The second oci_connect with the same credentials must reuse the connection, so only one
    // connection record exists.
    EXPECT_NE(extensionLog.find("Re-using existing connection"), std::string::npos);
    for (const char* complaint : {"Failed to call", "No Scry", "No PHP", "Invalid", "Missing"})
        EXPECT_EQ(extensionLog.find(complaint), std::string::npos) << complaint;
}

}  // namespace

namespace {

// The pgsql handler against PostgreSQL: the default connection, parameters, named prepared
// statements, pg_insert, a transaction, a failure, an asynchronous batch read to its end
// and an asynchronous query whose result the script never fetched.
const char* const kPgsqlScript = R"PHP(<?php
function env($name) { return getenv('QUORIX_TEST_' . $name); }
$c = pg_connect(sprintf('host=%s port=%s user=%s dbname=%s password=secret', env('PGSQL_HOST'), env('PGSQL_PORT'),
                        env('PGSQL_USER'), env('PGSQL_DATABASE')));
pg_query($c, 'DROP TABLE IF EXISTS t_scry_pg');
pg_query('CREATE TABLE t_scry_pg (a int, b text)');
pg_query_params($c, 'INSERT INTO t_scry_pg VALUES ($1, $2)', [1, "it's"]);
pg_prepare($c, 'ins', 'INSERT INTO t_scry_pg VALUES ($1, $2)');
pg_execute($c, 'ins', [2, null]);
pg_query($c, 'BEGIN');
pg_insert($c, 't_scry_pg', ['a' => 3, 'b' => 'x']);
pg_query($c, 'COMMIT');
var_dump(@pg_query($c, 'SELEC 1'));
pg_send_query($c, 'SELECT 1; SELECT 2');
while ($r = pg_get_result($c)) {
}
pg_send_query($c, 'SELECT 3');
)PHP";

using ScrySqlPgsql = harness::DatabaseTest;

// Runs the pgsql script against PostgreSQL with Quorix loaded, including calls without a
// connection argument and asynchronous queries.
TEST_F(ScrySqlPgsql, RecordsWhatTheScriptRan) {
    TempDir dir;
    dir.write("pgsql.php", kPgsqlScript);
    PhpConfig config(dir);
    harness::with_database_extensions(config);
    const fs::path log = dir.write("quorix-sql-probe.log", "");
    CgiRequest request(dir.path() / "pgsql.php");
    request.env = servers().variables();
    const ProcessResult result = harness::run_cgi(config, request);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The failed query's var_dump shows false.
    EXPECT_NE(result.out.find("bool(false)\n"), std::string::npos) << result.out;

    // Not const, because the failed record is erased below.
    auto [queries, transactions, connections, frames] = read_probe(log);
    ASSERT_FALSE(connections.empty());
    const std::string& connection = connections.back();
    // Eleven records, asserted so that queries[7] is in range.
    ASSERT_EQ(queries.size(), 11u) << result.out;
    // Only the prefix is fixed, since PostgreSQL's message goes on with the position of the error.
    EXPECT_EQ(
        queries[7].rfind(
            R"q(connection: 1 type: STATEMENT_OTHER sql: "SELEC 1" status: STATUS_FAILED error { message: "ERROR:  syntax error at or near)q",
            0),
        0u)
        << queries[7];
    // With the failed record removed, the other ten are compared exactly.
    queries.erase(queries.begin() + 7);
    // The CREATE sent without a connection lands on connection 1. The NULL passed to pg_execute
    // appears as NULL, and pg_insert's generated text is recorded with its quoted names. The last
    // asynchronous query was never fetched, so its status is undetermined.
    const std::vector<std::string> expected = {
        R"q(connection: 1 type: STATEMENT_DROP sql: "DROP TABLE IF EXISTS t_scry_pg" affected_rows: 0)q",
        R"q(connection: 1 type: STATEMENT_CREATE sql: "CREATE TABLE t_scry_pg (a int, b text)" affected_rows: 0)q",
        R"q(connection: 1 type: STATEMENT_INSERT sql: "INSERT INTO t_scry_pg VALUES (\'1\', \'it\'\'s\')" affected_rows: 1)q",
        R"q(connection: 1 type: STATEMENT_INSERT sql: "INSERT INTO t_scry_pg VALUES (\'2\', NULL)" affected_rows: 1)q",
        R"q(connection: 1 transaction: 1 type: STATEMENT_BEGIN sql: "BEGIN" affected_rows: 0)q",
        R"q(connection: 1 transaction: 1 type: STATEMENT_INSERT sql: "INSERT INTO \"t_scry_pg\" (\"a\", \"b\") VALUES (3, \'x\')" affected_rows: 1)q",
        R"q(connection: 1 transaction: 1 type: STATEMENT_COMMIT sql: "COMMIT" affected_rows: 0)q",
        R"q(connection: 1 transaction: 2 flags: 1 sql: "SELECT 1" affected_rows: 1)q",
        R"q(connection: 1 transaction: 2 flags: 1 sql: "SELECT 2" affected_rows: 1)q",
        R"q(connection: 1 flags: 1 sql: "SELECT 3" status: STATUS_UNDETERMINED)q",
    };
    EXPECT_EQ(queries, expected);
    // Transaction 1 gets 0 from BEGIN, 1 from the INSERT and 0 from COMMIT, for 1. Transaction 2
    // gets 1 from each of the two SELECTs, for 2.
    EXPECT_EQ(transactions, (std::vector<std::string>{"id: 1 affected_rows: 1", "id: 2 affected_rows: 2"}));
    // The DSN keeps host, port, user and dbname but drops the password given in the connection
    // string.
    EXPECT_EQ(connection, R"q(id: 1 driver: DRIVER_PGSQL dsn: "pgsql:host=127.0.0.1 port=)q" +
                              servers().variable("QUORIX_TEST_PGSQL_PORT") +
                              R"q( user=quorix dbname=quorix_test")q");
    const std::string extensionLog = config.log();
    // "No default" is added to the usual complaints, since the CREATE was sent without naming a
    // connection.
    for (const char* complaint : {"Failed to call", "No Scry", "No PHP", "Invalid", "Missing", "No default"})
        EXPECT_EQ(extensionLog.find(complaint), std::string::npos) << complaint;
}

}  // namespace
