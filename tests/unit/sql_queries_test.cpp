// Scry's SQL records without an engine: bound values as shown, statements finalised into
// transactions (explicit, nested, mysqli's implicit ones, pgsql's asynchronous batches),
// objects the script let go, and the three reports made of them.

#include <google/protobuf/arena.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvaphp.pb.h"
#include "scry.pb.h"
#include "sql/scry_db_connection.h"
#include "sql/scry_sql_driver_connections.h"
#include "sql/scry_sql_handler.h"
#include "sql/scry_sql_queries.h"
#include "sql/scry_sql_transaction.h"

namespace {

using namespace Scry::Sql;
namespace Proto = korva::protobuf::Scry;

// ---- bound values -----------------------------------------------------------------------

BoundParam positional(int64_t position, BoundType type, BoundValue value) {
    // Wraps the value in a FixedBoundSource, so render() always reads the value given here; a
    // position of 0 is the first placeholder.
    return BoundParam(position, type, std::make_shared<FixedBoundSource>(std::move(value)));
}

// One render case: what labels a failure, and maxSize is the byte limit handed to render().
struct RenderCase {
    const char* what;
    BoundType type;
    BoundValue value;
    size_t maxSize;
    std::string expected;
};

// Longer than every limit used below, so each string case built from it is cut.
const std::string k2000(2000, 'v');

// Builds the expected hex runs for the large-object limit cases.
std::string repeated(const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

// Doubles print with the fewest digits that read back exactly. They stay in plain notation up to
// 17 integer digits (1e16), and switch to E notation with at least one decimal beyond that (1e17
// gives "1.0E+17"). Infinities and NaN print as INF and NAN, and booleans as 1 and 0. Large
// objects print as uppercase hex inside X'...', two digits per byte, and a cut one ends with a
// comment marker after the closing quote. A null value prints NULL whatever type it was bound as.
const RenderCase kRenderCases[] = {
    {"integer", BoundType::Integer, int64_t{5}, 1024, "5"},
    {"negative integer", BoundType::Integer, int64_t{-9223372036854775807 - 1}, 1024, "-9223372036854775808"},
    {"double", BoundType::Double, 1.5, 1024, "1.5"},
    {"double of seven digits", BoundType::Double, 12345.67, 1024, "12345.67"},
    {"double over a million", BoundType::Double, 1234567.0, 1024, "1234567"},
    {"double of seventeen digits", BoundType::Double, 2.0 / 3.0, 1024, "0.6666666666666666"},
    {"whole double", BoundType::Double, 100.0, 1024, "100"},
    {"zero", BoundType::Double, 0.0, 1024, "0"},
    {"negative zero", BoundType::Double, -0.0, 1024, "-0"},
    {"seventeen integer digits", BoundType::Double, 1e16, 1024, "10000000000000000"},
    {"eighteen integer digits", BoundType::Double, 1e17, 1024, "1.0E+17"},
    {"large double", BoundType::Double, 1e25, 1024, "1.0E+25"},
    {"large double with digits", BoundType::Double, -1.5e300, 1024, "-1.5E+300"},
    {"small double in plain notation", BoundType::Double, 0.0001, 1024, "0.0001"},
    {"small double", BoundType::Double, -1.25e-7, 1024, "-1.25E-7"},
    {"smallest double", BoundType::Double, 5e-324, 1024, "5.0E-324"},
    {"infinity", BoundType::Double, -HUGE_VAL, 1024, "-INF"},
    {"not a number", BoundType::Double, NAN, 1024, "NAN"},
    {"true", BoundType::Boolean, true, 1024, "1"},
    {"false", BoundType::Boolean, false, 1024, "0"},
    {"large object", BoundType::LargeObject,
     std::string("\x01"
                 "AB",
                 3),
     1024, "X'014142'"},
    {"large object with every nibble", BoundType::LargeObject, std::string("\x00\x9f\xff'", 4), 1024,
     "X'009FFF27'"},
    {"empty large object", BoundType::LargeObject, std::string(), 1024, "X''"},
    {"large object at the limit", BoundType::LargeObject, std::string(16, 'A'), 32,
     "X'" + repeated("41", 16) + "'"},
    {"large object over the limit", BoundType::LargeObject, std::string(17, '\x10'), 32,
     "X'" + repeated("10", 11) + "'/*...cut...*/"},
    {"null large object", BoundType::LargeObject, std::monostate{}, 1024, "NULL"},
    {"string", BoundType::String, std::string("x"), 1024, "'x'"},
    {"quotes doubled", BoundType::String, std::string("it's"), 1024, "'it''s'"},
    {"quotes at the ends and in a row", BoundType::String, std::string("'a''"), 1024, "'''a'''''"},
    {"binary string", BoundType::String, std::string("a\0\xff", 3), 1024, std::string("'a\0\xff'", 5)},
    {"null", BoundType::Null, std::monostate{}, 1024, "NULL"},
    {"null bound as integer", BoundType::Integer, std::monostate{}, 1024, "NULL"},
    {"string at the limit", BoundType::String, std::string(1024, 'v'), 1024,
     "'" + std::string(1024, 'v') + "'"},
    {"string over the limit", BoundType::String, k2000, 1024, "'" + std::string(1015, 'v') + "...cut...'"},
    {"smallest limit", BoundType::String, k2000, 32, "'" + std::string(23, 'v') + "...cut...'"},
    {"limit below the marker", BoundType::String, k2000, 4, "'...cut...'"},
};

// For strings the limit covers the text between the quotes, including the nine-character
// "...cut..." marker. At 1024, 1015 characters remain (1015 + 9 = 1024); at 32, 23 remain; and a
// limit of 4 leaves only the marker.
TEST(SqlBoundValues, RenderedByTypeAndCut) {
    for (const RenderCase& test : kRenderCases) {
        EXPECT_EQ(positional(0, test.type, test.value).render(test.maxSize), test.expected) << test.what;
    }
}

// The setting is in kibibytes, so 3 gives 3072 bytes. Zero gives the 32-byte floor and a negative
// value falls back to 1 KiB. A product past size_t saturates at SIZE_MAX instead of wrapping.
TEST(SqlBoundValues, SizeFromTheSettingInKibibytes) {
    EXPECT_EQ(max_bound_value_size(1), 1024u);
    EXPECT_EQ(max_bound_value_size(3), 3072u);
    EXPECT_EQ(max_bound_value_size(0), 32u);
    EXPECT_EQ(max_bound_value_size(-1), 1024u);
    EXPECT_EQ(max_bound_value_size(INT64_MAX), SIZE_MAX);
}

// Setting a name turns the position into -1, and setting a position clears the name, so a
// parameter is matched in only one way.
TEST(SqlBoundValues, NameAndPositionExcludeEachOther) {
    BoundParam param = positional(2, BoundType::String, std::string("x"));
    param.set_name(":n");
    EXPECT_EQ(param.position(), -1);
    param.set_position(1);
    EXPECT_FALSE(param.name());
    EXPECT_EQ(param.position(), 1);
}

// A variable bound by reference: read when the statement runs.
class VariableSource final : public BoundSource {
  public:
    // Returns whatever value holds at the time of the call, so an assignment after bind shows up
    // in the substituted text.
    BoundValue read(BoundType) const override { return value; }
    BoundValue value;
};

// ---- a recorder without an engine ------------------------------------------------------------

class Trace final : public Backtrace {
  public:
    // A one-frame backtrace whose function is "frame" plus the number, so a test can tell which
    // statement took which backtrace.
    explicit Trace(int number) : number_(number) {}
    void fill(korva::protobuf::KorvaPHP::StackTrace& trace) const override {
        trace.add_frames()->set_function("frame" + std::to_string(number_));
    }

  private:
    int number_;
};

class Request final : public CollectedRequest {
  public:
    bool collecting() const override { return true; }
    // Each call increments taken first, so the n-th backtrace of a request reads "frameN", and
    // taken counts how many were requested.
    std::shared_ptr<const Backtrace> backtrace() override { return std::make_shared<Trace>(++taken); }
    std::string_view access_token() const override { return "token"; }
    // The request starts at 100 s, and statement start times are reported relative to it.
    KTime started() const override { return KTime(100, 0); }
    int taken = 0;
};

// The script's hold on an object: gone once `released` is set.
class Held final : public HeldValue {
  public:
    explicit Held(std::shared_ptr<bool> released) : released_(std::move(released)) {}
    // Turns true once the shared flag is set, which is how a test tells Queries that the script
    // let the object go.
    bool only_holder() const override { return *released_; }

  private:
    std::shared_ptr<bool> released_;
};

// Fixture with one Pdo handler owned by queries, plus a release flag per resource handle, shared
// by the connections and statements built here.
class SqlQueriesTest : public ::testing::Test {
  protected:
    // queries keeps a reference to request, so request must stay declared before queries. The
    // handler is owned by queries after add_handler, and handler only borrows it.
    explicit SqlQueriesTest(QueriesOptions options = {}) : queries(request, options) {
        auto owned = std::make_unique<Handler>(queries, DriverType::Pdo, kPdoSyntax);
        handler = owned.get();
        queries.add_handler(std::move(owned));
    }

    template <typename DriverConnection = Connection>
    std::shared_ptr<DriverConnection> connect(int64_t handle,
                                              std::optional<std::string> dsn = "sqlite::memory:",
                                              DriverType driver = DriverType::Pdo) {
        // Each connection takes the next id from queries and is registered under its handle with
        // no key, so get_connection_by_key cannot find it. Its Held is tied to that handle's
        // release flag.
        auto connection =
            std::make_shared<DriverConnection>(*handler, driver, queries.next_connection_id(), dsn);
        connection->set_php_resource(handle, std::make_unique<Held>(released(handle)));
        queries.add_connection(connection, handle, std::nullopt);
        return connection;
    }
    std::shared_ptr<bool>& released(int64_t handle) {
        // Creates the flag on first use, so connect() and a later *released(h) = true share one
        // flag per handle.
        auto& flag = releasedFlags[handle];
        if (!flag) flag = std::make_shared<bool>(false);
        return flag;
    }

    // A statement that ran for `millis` with the given outcome, recorded.
    std::shared_ptr<Statement> run(const std::shared_ptr<Connection>& connection, std::string sql,
                                   int64_t rows = -1, bool ok = true, int millis = 1) {
        auto statement = std::make_shared<Statement>(connection, std::move(sql));
        // KTime takes seconds and nanoseconds, so 1 ms is 1'000'000 ns.
        statement->duration = KTime(0, millis * 1'000'000);
        if (ok) {
            statement->set_succeeded();
            // A rows value of -1 means no count, which is reported without affected_rows.
            statement->set_affected_rows(rows);
        } else {
            // With no driver text, the reported error falls back to the last exception message or
            // stays empty.
            statement->set_failed(std::nullopt);
        }
        // Finalizing records the statement, adds it to any transaction open on its connection, and
        // lets BEGIN, COMMIT and ROLLBACK open or close one.
        handler->finalize_query(statement);
        return statement;
    }

    // A fresh message on each call, so nothing from an earlier report carries over.
    Proto::SqlQueries reported_queries() const {
        Proto::SqlQueries message;
        queries.report_queries(message);
        return message;
    }
    Proto::SqlTransactions reported_transactions() const {
        Proto::SqlTransactions message;
        queries.report_transactions(message);
        return message;
    }

    // request must come before queries, which is constructed from it.
    Request request;
    Queries queries;
    Handler* handler;
    std::map<int64_t, std::shared_ptr<bool>> releasedFlags;
};

// ---- substitution -------------------------------------------------------------------------------

TEST_F(SqlQueriesTest, SubstitutesBoundValuesByNameOrPosition) {
    const auto connection = connect(1);
    // Positions count every placeholder in order, named ones included: the first ? is 0, :n is 1,
    // the second ? is 2, :missing is 3 and the last ? is 4. So position 2 fills the second ?, and
    // the unbound placeholders stay as written.
    Statement statement(connection, "SELECT ?, :n, ?, :missing FROM t WHERE a = ?");
    statement.boundParams.bind(positional(0, BoundType::Integer, int64_t{5}));
    statement.boundParams.bind(BoundParam(":n", BoundType::String, std::make_shared<FixedBoundSource>("x")));
    statement.boundParams.bind(positional(2, BoundType::Boolean, true));
    // Bound again: the newer value counts.
    statement.boundParams.bind(positional(0, BoundType::Integer, int64_t{6}));
    // The result goes into substituted_sql, while sql() keeps the text as written, as the last
    // check shows.
    handler->substitute_query_params(statement, handler->scanner());
    EXPECT_EQ(statement.substituted_sql(), "SELECT 6, 'x', 1, :missing FROM t WHERE a = ?");
    EXPECT_EQ(statement.sql(), "SELECT ?, :n, ?, :missing FROM t WHERE a = ?");
}

TEST_F(SqlQueriesTest, NamedParametersAreNotFoundByPosition) {
    const auto connection = connect(1);
    Statement statement(connection, "SELECT ?, ?");
    // A named value never fills a ? placeholder, so the first ? (position 0) stays as written.
    statement.boundParams.bind(BoundParam(":a", BoundType::String, std::make_shared<FixedBoundSource>("a")));
    statement.boundParams.bind(positional(1, BoundType::Integer, int64_t{2}));
    handler->substitute_query_params(statement, handler->scanner());
    EXPECT_EQ(statement.substituted_sql(), "SELECT ?, 2");
}

TEST_F(SqlQueriesTest, ReadsVariablesBoundByReferenceWhenSubstituting) {
    const auto connection = connect(1);
    // In pgsql syntax $1 is position 0 of the bound list.
    Statement statement(connection, "SELECT $1");
    auto variable = std::make_shared<VariableSource>();
    variable->value = int64_t{1};
    statement.boundParams.bind(BoundParam(0, BoundType::Integer, variable));
    variable->value = int64_t{42};
    // A Statement can also be substituted directly, with a scanner and a byte limit, without going
    // through the handler.
    statement.substitute_query_params(Scanner(kPgsqlSyntax), 1024);
    EXPECT_EQ(statement.substituted_sql(), "SELECT 42");
}

TEST_F(SqlQueriesTest, NoSubstitutionWithoutValuesAndNewTextForgetsThem) {
    const auto connection = connect(1);
    Statement statement(connection, "SELECT ?");
    handler->substitute_query_params(statement, handler->scanner());
    // With nothing bound there is no substituted text at all, not a copy of the original.
    EXPECT_FALSE(statement.substituted_sql());
    statement.boundParams.bind(positional(0, BoundType::Integer, int64_t{1}));
    handler->substitute_query_params(statement, handler->scanner());
    EXPECT_EQ(statement.substituted_sql(), "SELECT 1");
    // New text re-derives the statement type and drops both the bound values and the substituted
    // text.
    statement.set_sql("DELETE FROM t WHERE a = ?");
    EXPECT_EQ(statement.type, StatementType::Delete);
    EXPECT_FALSE(statement.substituted_sql());
    EXPECT_TRUE(statement.boundParams.empty());
}

TEST_F(SqlQueriesTest, EachRunOfAPreparedStatementShowsItsOwnValues) {
    const auto connection = connect(1);
    Statement statement(connection, "SELECT ?, :n");
    statement.boundParams.bind(positional(0, BoundType::Integer, int64_t{1}));
    statement.boundParams.bind(BoundParam(":n", BoundType::String, std::make_shared<FixedBoundSource>("x")));
    handler->substitute_query_params(statement, handler->scanner());
    EXPECT_EQ(statement.substituted_sql(), "SELECT 1, 'x'");
    // The next run binds one value only: the other placeholder stays as written.
    statement.boundParams.clear();
    statement.boundParams.bind(positional(0, BoundType::Integer, int64_t{2}));
    handler->substitute_query_params(statement, handler->scanner());
    EXPECT_EQ(statement.substituted_sql(), "SELECT 2, :n");
    // Another syntax reads the same text anew.
    statement.substitute_query_params(Scanner(kPgsqlSyntax), 1024);
    EXPECT_EQ(statement.substituted_sql(), "SELECT ?, :n");
    // New text, new placeholders.
    statement.set_sql("SELECT a FROM t WHERE b = ?");
    statement.boundParams.bind(positional(0, BoundType::Integer, int64_t{3}));
    handler->substitute_query_params(statement, handler->scanner());
    EXPECT_EQ(statement.substituted_sql(), "SELECT a FROM t WHERE b = 3");
}

// ---- transactions -------------------------------------------------------------------------------

TEST_F(SqlQueriesTest, BeginAndCommitFormOneTransaction) {
    const auto connection = connect(1);
    run(connection, "BEGIN", -1, true, 1);
    run(connection, "INSERT INTO t VALUES (1), (2), (3)", 3, true, 2);
    run(connection, "begin", -1, true, 4);  // nested BEGIN: no second transaction
    run(connection, "INSERT INTO t VALUES (4), (5), (6)", 3, true, 8);
    run(connection, "COMMIT", 0, true, 16);
    // Runs after COMMIT, so it belongs to no transaction.
    run(connection, "SELECT 1", 1);

    // One transaction, id 1, from BEGIN through COMMIT inclusive. Its duration sums 1 + 2 + 4 + 8
    // + 16 = 31 ms, and its rows sum 3 + 3 = 6, with the -1 of BEGIN subtracting nothing.
    ASSERT_EQ(queries.transactions().size(), 1u);
    const auto& transaction = *queries.transactions()[0];
    EXPECT_EQ(transaction.id(), 1u);
    EXPECT_FALSE(transaction.parent_id());
    EXPECT_EQ(transaction.affectedRows, 6);
    EXPECT_EQ(transaction.duration, KTime(0, 31'000'000));

    const Proto::SqlQueries reported = reported_queries();
    ASSERT_EQ(reported.queries_size(), 6);
    // Queries 0 to 4 run from BEGIN to COMMIT and all name transaction 1; query 5 is the SELECT
    // after it.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(reported.queries(i).has_transaction()) << i;
        EXPECT_EQ(reported.queries(i).transaction(), 1u);
    }
    EXPECT_FALSE(reported.queries(5).has_transaction());
    EXPECT_EQ(reported.queries(0).type(), Proto::SqlQuery::STATEMENT_BEGIN);
    EXPECT_EQ(reported.queries(4).type(), Proto::SqlQuery::STATEMENT_COMMIT);
}

TEST_F(SqlQueriesTest, FailedStatementsNeitherStartNorEndTransactions) {
    const auto connection = connect(1);
    // A COMMIT with nothing open and a failed BEGIN both leave no transaction.
    run(connection, "COMMIT");
    run(connection, "BEGIN", -1, false);
    EXPECT_TRUE(queries.transactions().empty());
    run(connection, "START TRANSACTION");
    // A failed ROLLBACK leaves the transaction open; only the successful one closes it.
    run(connection, "ROLLBACK", -1, false);
    EXPECT_NE(connection->innermost_transaction(), nullptr);
    run(connection, "ROLLBACK");
    EXPECT_EQ(connection->innermost_transaction(), nullptr);
    EXPECT_EQ(queries.transactions().size(), 1u);
}

TEST_F(SqlQueriesTest, TransactionsAreKeptPerConnection) {
    const auto first = connect(1);
    const auto second = connect(2);
    run(first, "BEGIN");
    // An open transaction on one connection does not tag statements on another, and a COMMIT there
    // leaves the first open.
    const auto onSecond = run(second, "INSERT INTO t VALUES (1)", 1);
    EXPECT_EQ(onSecond->live_transaction(), nullptr);
    run(second, "COMMIT");
    EXPECT_NE(first->innermost_transaction(), nullptr);
}

TEST_F(SqlQueriesTest, TransactionsOpenedInsideOthersNameTheirParent) {
    const auto connection = connect(1);
    run(connection, "BEGIN");
    // Built from a type alone, without SQL text, to open a second transaction straight through the
    // handler.
    Statement inner(connection, StatementType::Begin);
    handler->begin_transaction(inner);
    ASSERT_EQ(queries.transactions().size(), 2u);
    EXPECT_EQ(queries.transactions()[1]->parent_id(), 1u);
    // New statements join the innermost transaction, id 2. COMMIT closes only that one and leaves
    // 1 open.
    EXPECT_EQ(run(connection, "SELECT 1")->live_transaction()->id(), 2u);
    run(connection, "COMMIT");
    EXPECT_EQ(connection->innermost_transaction()->id(), 1u);

    const Proto::SqlTransactions reported = reported_transactions();
    ASSERT_EQ(reported.transactions_size(), 2);
    EXPECT_FALSE(reported.transactions(0).has_parent());
    EXPECT_EQ(reported.transactions(1).parent(), 1u);
    EXPECT_EQ(reported.access_token(), "token");
}

TEST_F(SqlQueriesTest, AffectedRowsAddedAndResetAlsoInTheTransaction) {
    const auto connection = connect(1);
    run(connection, "BEGIN");
    // Rows fetched one at a time add to both the statement and the open transaction.
    auto select = std::make_shared<Statement>(connection, "SELECT * FROM t");
    for (int fetched = 0; fetched < 3; ++fetched)
        select->add_affected_rows(1);
    EXPECT_EQ(select->affected_rows(), 3);
    EXPECT_EQ(connection->innermost_transaction()->affectedRows, 3);
    // A negative addition stops the statement at 0 instead of going below it.
    select->add_affected_rows(-10);
    EXPECT_EQ(select->affected_rows(), 0);
    select->add_affected_rows(2);
    // Resetting returns the statement to -1 (no count) and takes its rows back out of the
    // transaction, here down to 0.
    select->reset_affected_rows();
    EXPECT_EQ(select->affected_rows(), -1);
    EXPECT_EQ(connection->innermost_transaction()->affectedRows, 0);
    // A negative count set directly is stored as -1, the no-count value.
    select->set_affected_rows(-5);
    EXPECT_EQ(select->affected_rows(), -1);
}

// ---- prepared statements ----------------------------------------------------------------------

TEST_F(SqlQueriesTest, OnlyTheFirstRunOfAPreparedStatementCarriesItsPreparation) {
    const auto connection = connect(1);
    auto prepared = std::make_shared<Statement>(connection, "SELECT ?");
    // Preparation time is added to the first run only: 5 + 1 = 6 ms, while the second run shows
    // just its own 2 ms.
    prepared->duration = KTime(0, 5'000'000);
    // Held under resource 7, the handle by which prepared_query finds it again.
    prepared->set_php_resource(7, std::make_unique<Held>(released(7)));
    handler->add_prepared_query(prepared, 7);

    for (const int millis : {1, 2}) {
        // Each run is a clone of the stored statement and is recorded on its own.
        auto statement = handler->prepared_query(7)->clone();
        statement->duration += KTime(0, millis * 1'000'000);
        statement->set_succeeded();
        handler->finalize_query(statement);
    }
    ASSERT_EQ(queries.statements().size(), 2u);
    EXPECT_EQ(queries.statements()[0]->duration, KTime(0, 6'000'000));
    EXPECT_EQ(queries.statements()[1]->duration, KTime(0, 2'000'000));

    // The script drops the statement object: the handler forgets it at the next clean-up.
    *released(7) = true;
    // Finalizing another statement is what triggers that clean-up here.
    run(connection, "SELECT 2");
    EXPECT_EQ(handler->prepared_query(7), nullptr);
}

TEST_F(SqlQueriesTest, ClonesJoinTheTransactionOpenWhenTheyRun) {
    const auto connection = connect(1);
    auto prepared = std::make_shared<Statement>(connection, "INSERT INTO t VALUES (?)");
    run(connection, "BEGIN");
    // The clone is made after BEGIN and joins the open transaction, while the original, made
    // before it, stays outside any transaction.
    auto clone = prepared->clone();
    EXPECT_EQ(clone->live_transaction(), connection->innermost_transaction());
    EXPECT_EQ(prepared->live_transaction(), nullptr);
}

// ---- failures and backtraces ----------------------------------------------------------------

TEST_F(SqlQueriesTest, FailuresCarryTheDriverTextOrTheExceptionMessage) {
    const auto connection = connect(1);
    auto withText = std::make_shared<Statement>(connection, "SELEC 1");
    withText->set_failed("near \"SELEC\": syntax error");
    // Driver text set on the statement takes precedence over the exception message.
    queries.set_last_exception_message("ignored: the driver said why");
    handler->finalize_query(withText);

    queries.set_last_exception_message("SQLSTATE[HY000]: General error");
    // Without driver text the last exception message is used. With neither, the error is still
    // reported, with an empty message.
    run(connection, "SELEC 2", -1, false);
    queries.set_last_exception_message(std::nullopt);
    run(connection, "SELEC 3", -1, false);

    const Proto::SqlQueries reported = reported_queries();
    ASSERT_EQ(reported.queries_size(), 3);
    EXPECT_EQ(reported.queries(0).error().message(), "near \"SELEC\": syntax error");
    EXPECT_EQ(reported.queries(1).error().message(), "SQLSTATE[HY000]: General error");
    EXPECT_TRUE(reported.queries(2).has_error());
    EXPECT_EQ(reported.queries(2).error().message(), "");
    for (const auto& query : reported.queries())
        EXPECT_EQ(query.status(), Proto::SqlQuery::STATUS_FAILED);
}

TEST_F(SqlQueriesTest, ReportsEveryFieldOfAStatement) {
    const auto connection = connect(1);
    auto statement = std::make_shared<Statement>(connection, "UPDATE t SET a = ? WHERE b = ?");
    statement->boundParams.bind(positional(0, BoundType::String, std::string("x")));
    handler->substitute_query_params(*statement, handler->scanner());
    // KTime(1, 250) is 1 s and 250 ns. The start at 102 s 500 ns is reported relative to the
    // request's 100 s, so as 2 s and 500 ns.
    statement->duration = KTime(1, 250);
    statement->started = KTime(102, 500);  // the request started at 100 s
    statement->set_succeeded();
    statement->set_affected_rows(4);
    handler->finalize_query(statement);
    run(connection, "SELECT 1");  // no count, not timed

    const Proto::SqlQueries reported = reported_queries();
    EXPECT_EQ(reported.access_token(), "token");
    ASSERT_EQ(reported.queries_size(), 2);
    const Proto::SqlQuery& query = reported.queries(0);
    EXPECT_EQ(query.connection(), connection->id());
    EXPECT_FALSE(query.has_transaction());
    EXPECT_EQ(query.type(), Proto::SqlQuery::STATEMENT_UPDATE);
    // No flags for a statement run synchronously; the pgsql batch test shows kAsynchronous set.
    EXPECT_EQ(query.flags(), 0u);
    // The reported SQL is the substituted text, where the unbound second ? stays.
    EXPECT_EQ(query.sql(), "UPDATE t SET a = 'x' WHERE b = ?");
    EXPECT_EQ(query.duration().seconds(), 1);
    EXPECT_EQ(query.duration().nanos(), 250);
    EXPECT_EQ(query.started().seconds(), 2);
    EXPECT_EQ(query.started().nanos(), 500);
    EXPECT_EQ(query.affected_rows(), 4);
    EXPECT_EQ(query.status(), Proto::SqlQuery::STATUS_SUCCEEDED);
    EXPECT_FALSE(query.has_error());
    ASSERT_EQ(query.backtrace().frames_size(), 1);
    // The first recorded statement took the first backtrace of the request, so "frame1".
    EXPECT_EQ(query.backtrace().frames(0).function(), "frame1");
    EXPECT_FALSE(reported.queries(1).has_affected_rows());
    EXPECT_FALSE(reported.queries(1).has_started());
    EXPECT_EQ(reported.queries(1).backtrace().frames(0).function(), "frame2");
}

// The process fills the same arena message request after request, and a report reuses the
// backtraces of the one before: what it holds is what a new message would.
TEST_F(SqlQueriesTest, ReportsFilledAgainMatchNewOnes) {
    // An arena-allocated message filled in place on each call. Comparing its serialized bytes with
    // a fresh report checks that nothing stale is left over.
    google::protobuf::Arena arena;
    auto& reused = *google::protobuf::Arena::CreateMessage<Proto::SqlQueries>(&arena);
    const auto connection = connect(1);
    run(connection, "SELECT 1");
    // report_queries returns true when there are statements to report.
    ASSERT_TRUE(queries.report_queries(reused));
    run(connection, "SELECT 2");
    run(connection, "SELECT 3");
    ASSERT_TRUE(queries.report_queries(reused));
    EXPECT_EQ(reused.SerializeAsString(), reported_queries().SerializeAsString());
    // The third statement took the request's third backtrace.
    EXPECT_EQ(reused.queries(2).backtrace().frames(0).function(), "frame3");

    // A later request with fewer statements, one without a backtrace.
    Request later;
    Queries fewer(later, {});
    auto owned = std::make_unique<Handler>(fewer, DriverType::Pdo, kPdoSyntax);
    Handler& laterHandler = *owned;
    fewer.add_handler(std::move(owned));
    // Finalizing takes a backtrace even without a connection, while add_statement records the
    // statement without one.
    laterHandler.finalize_query(std::make_shared<Statement>(nullptr, "SELECT 4"));
    fewer.add_statement(std::make_shared<Statement>(nullptr, "SELECT 5"));
    ASSERT_TRUE(fewer.report_queries(reused));
    Proto::SqlQueries fresh;
    fewer.report_queries(fresh);
    EXPECT_EQ(reused.SerializeAsString(), fresh.SerializeAsString());
    // The reused message shrinks to the two new statements: the old third entry is gone, and the
    // second entry's old backtrace is cleared.
    ASSERT_EQ(reused.queries_size(), 2);
    EXPECT_EQ(reused.queries(0).backtrace().frames(0).function(), "frame1");
    EXPECT_FALSE(reused.queries(1).has_backtrace());
}

class SqlQueriesWithoutBacktraces : public SqlQueriesTest {
  protected:
    // Backtraces turned off in the options, as TakeNone checks.
    SqlQueriesWithoutBacktraces() : SqlQueriesTest(QueriesOptions{false, 1024}) {}
};

TEST_F(SqlQueriesWithoutBacktraces, TakeNone) {
    run(connect(1), "SELECT 1");
    // The Request was never asked for a backtrace, so none was even built, not merely left out of
    // the report.
    EXPECT_EQ(request.taken, 0);
    EXPECT_FALSE(reported_queries().queries(0).has_backtrace());
}

// ---- connections and reports ------------------------------------------------------------------

TEST_F(SqlQueriesTest, NothingToReportWithoutDatabaseCalls) {
    Proto::SqlConnections connections;
    Proto::SqlTransactions transactions;
    Proto::SqlQueries statements;
    // Each report returns false when the request made no database calls.
    EXPECT_FALSE(queries.report_connections(connections));
    EXPECT_FALSE(queries.report_transactions(transactions));
    EXPECT_FALSE(queries.report_queries(statements));
}

TEST_F(SqlQueriesTest, ConnectionsTheScriptLetGoAreDroppedButStillNamed) {
    const auto kept = connect(1, "mysqli:user=u;host=db", DriverType::Mysqli);
    const auto dropped = connect(2, std::nullopt, DriverType::Sqlite3);
    run(dropped, "SELECT 1");
    EXPECT_EQ(queries.get_connection(2), dropped);
    // A typed lookup returns null when the connection is not of the requested class.
    EXPECT_EQ(queries.get_connection<PgsqlConnection>(2), nullptr);  // not of that driver

    *released(2) = true;
    run(kept, "SELECT 2");
    EXPECT_EQ(queries.get_connection(2), nullptr);
    EXPECT_EQ(dropped->handle(), -1);
    EXPECT_EQ(queries.get_connection(1), kept);

    Proto::SqlConnections connections;
    ASSERT_TRUE(queries.report_connections(connections));
    EXPECT_EQ(connections.access_token(), "token");
    ASSERT_EQ(connections.connections_size(), 1);
    EXPECT_EQ(connections.connections(0).id(), 1u);
    EXPECT_EQ(connections.connections(0).driver(), Proto::SqlConnection::DRIVER_MYSQLI);
    EXPECT_EQ(connections.connections(0).dsn(), "mysqli:user=u;host=db");
    const Proto::SqlQueries reported = reported_queries();
    EXPECT_EQ(reported.queries(0).connection(), 2u);
}

TEST_F(SqlQueriesTest, ConnectionsWithoutDsnReportNone) {
    // A connection made without a DSN reports no dsn field, but still its driver.
    connect(1, std::nullopt, DriverType::Oci8);
    Proto::SqlConnections connections;
    ASSERT_TRUE(queries.report_connections(connections));
    EXPECT_FALSE(connections.connections(0).has_dsn());
    EXPECT_EQ(connections.connections(0).driver(), Proto::SqlConnection::DRIVER_OCI8);
}

TEST_F(SqlQueriesTest, ConnectionsAreFoundByKey) {
    auto connection = std::make_shared<Connection>(*handler, DriverType::Pgsql, queries.next_connection_id(),
                                                   "pgsql:host=a");
    // The last argument is the key the connection is found under; any other key finds nothing.
    queries.add_connection(connection, 3, "pgsql:host=a");
    EXPECT_EQ(queries.get_connection_by_key("pgsql:host=a"), connection);
    EXPECT_EQ(queries.get_connection_by_key("pgsql:host=b"), nullptr);
}

TEST_F(SqlQueriesTest, ManyStatementsInOneRequest) {
    const auto connection = connect(1);
    // All 10000 statements are kept and reported, none dropped.
    for (int i = 0; i < 10000; ++i)
        run(connection, "INSERT INTO t VALUES (" + std::to_string(i) + ")", 1);
    EXPECT_EQ(reported_queries().queries_size(), 10000);
}

TEST_F(SqlQueriesTest, ResetForgetsEverythingAndFreesTheRecords) {
    // Observes the connection without keeping it alive. The inner block drops the test's own
    // shared pointers, so only the records in queries hold it.
    std::weak_ptr<Connection> watched;
    {
        const auto connection = connect<PgsqlConnection>(1, "pgsql:dbname=a", DriverType::Pgsql);
        watched = connection;
        auto prepared = std::make_shared<Statement>(connection, "SELECT $1");
        connection->add_prepared("q", prepared);
        auto pending = std::make_shared<Statement>(connection, "SELECT 1");
        pending->set_succeeded();
        connection->send_query(pending);
        run(connection, "BEGIN");
    }
    // reset frees the connection even though a prepared statement, a pending asynchronous one and
    // an open transaction all refer to it.
    queries.reset();
    EXPECT_TRUE(watched.expired());
    EXPECT_TRUE(queries.connections().empty());
    EXPECT_TRUE(queries.statements().empty());
    EXPECT_TRUE(queries.transactions().empty());
    EXPECT_FALSE(queries.last_exception_message());
}

// ---- mysqli without autocommit ----------------------------------------------------------------

TEST_F(SqlQueriesTest, MysqliWithoutAutocommitFormsImplicitTransactions) {
    const auto connection = connect<MysqliConnection>(1, "mysqli:", DriverType::Mysqli);
    // Finalizes through the mysqli connection itself, so its autocommit state decides whether an
    // implicit transaction opens.
    const auto finalize = [&](const std::string& sql, int64_t rows) {
        auto statement = std::make_shared<Statement>(connection, sql);
        statement->duration = KTime(0, 1'000'000);
        statement->set_succeeded();
        statement->set_affected_rows(rows);
        connection->finalize_query(statement);
        return statement;
    };
    finalize("INSERT INTO t VALUES (0)", 1);
    auto setOff = std::make_shared<Statement>(connection, "SET autocommit = OFF");
    setOff->set_succeeded();
    connection->finalize_query(setOff);
    // Autocommit counts as off only from this call on, so the earlier INSERT and the SET statement
    // belong to no transaction.
    connection->autocommit_turned_off();
    EXPECT_TRUE(queries.transactions().empty());

    for (int i = 1; i <= 3; ++i)
        finalize("INSERT INTO t VALUES (" + std::to_string(i) + ")", 1);
    // The implicit transaction opens with the first statement after autocommit is turned off and
    // ends with COMMIT. Rows are 1 + 1 + 1 = 3, since COMMIT adds 0, and duration is four
    // statements of 1 ms each, 4 ms.
    finalize("COMMIT", 0);
    ASSERT_EQ(queries.transactions().size(), 1u);
    EXPECT_EQ(queries.transactions()[0]->affectedRows, 3);
    EXPECT_EQ(queries.transactions()[0]->duration, KTime(0, 4'000'000));

    finalize("ROLLBACK", 0);  // nothing open: joins nothing, opens nothing
    EXPECT_EQ(queries.transactions().size(), 1u);
    // With autocommit still off, the next statement opens transaction 2.
    finalize("INSERT INTO t VALUES (4)", 1);
    ASSERT_EQ(queries.transactions().size(), 2u);
    // After autocommit is back on, the next INSERT joins no transaction.
    connection->autocommit_turned_on();
    EXPECT_EQ(finalize("INSERT INTO t VALUES (5)", 1)->live_transaction(), nullptr);

    const Proto::SqlQueries reported = reported_queries();
    // Nine statements: INSERT 0 and SET are outside; the three INSERTs and COMMIT (2 to 5) are in
    // transaction 1; ROLLBACK (6) is outside; INSERT 4 (7) is in transaction 2; and INSERT 5 (8)
    // is outside.
    ASSERT_EQ(reported.queries_size(), 9);
    EXPECT_FALSE(reported.queries(0).has_transaction());
    EXPECT_FALSE(reported.queries(1).has_transaction());
    for (int i = 2; i <= 5; ++i)
        EXPECT_EQ(reported.queries(i).transaction(), 1u) << i;
    EXPECT_FALSE(reported.queries(6).has_transaction());
    EXPECT_EQ(reported.queries(7).transaction(), 2u);
    EXPECT_FALSE(reported.queries(8).has_transaction());
}

TEST_F(SqlQueriesTest, MysqliExplicitTransactionsWinOverTheImplicitOne) {
    const auto connection = connect<MysqliConnection>(1, "mysqli:", DriverType::Mysqli);
    connection->autocommit_turned_off();
    // An explicit BEGIN while autocommit is off opens the only transaction, and the INSERT joins
    // it instead of an implicit one.
    auto begin = std::make_shared<Statement>(connection, StatementType::Begin);
    begin->set_succeeded();
    connection->finalize_query(begin);
    auto insert = std::make_shared<Statement>(connection, "INSERT INTO t VALUES (1)");
    insert->set_succeeded();
    connection->finalize_query(insert);
    ASSERT_EQ(queries.transactions().size(), 1u);
    EXPECT_EQ(insert->live_transaction(), queries.transactions()[0]);
}

// ---- pgsql asynchronous statements ------------------------------------------------------------

TEST_F(SqlQueriesTest, PgsqlAsynchronousBatchSharesATransactionAndGetsItsOwnOutcomes) {
    const auto connection = connect<PgsqlConnection>(1, "pgsql:dbname=a async", DriverType::Pgsql);
    auto sent = std::make_shared<Statement>(connection, "SELECT 1; SELECT 2");
    sent->duration = KTime(0, 3'000'000);
    sent->set_succeeded();
    // Sending defers recording: nothing is recorded until the results are taken.
    connection->send_query(sent);
    EXPECT_TRUE(queries.statements().empty());

    // take_pending hands out one statement per part of the sent text, in order, then null.
    auto first = connection->take_pending();
    ASSERT_NE(first, nullptr);
    first->set_succeeded();
    first->set_affected_rows(1);
    handler->finalize_query(first);
    auto second = connection->take_pending();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(connection->take_pending(), nullptr);
    second->set_failed("division by zero");
    handler->finalize_query(second);

    const Proto::SqlQueries reported = reported_queries();
    ASSERT_EQ(reported.queries_size(), 2);
    EXPECT_EQ(reported.queries(0).sql(), "SELECT 1");
    EXPECT_EQ(reported.queries(1).sql(), "SELECT 2");
    EXPECT_EQ(reported.queries(0).flags(), kAsynchronous);
    // The send's 3 ms goes to the first part only, and the second part reports 0.
    EXPECT_EQ(reported.queries(0).duration().nanos(), 3'000'000);
    EXPECT_EQ(reported.queries(1).duration().nanos(), 0);
    EXPECT_EQ(reported.queries(1).status(), Proto::SqlQuery::STATUS_FAILED);
    // Both parts share a single transaction, id 1, although no BEGIN was run.
    ASSERT_EQ(queries.transactions().size(), 1u);
    EXPECT_EQ(reported.queries(0).transaction(), 1u);
    EXPECT_EQ(reported.queries(1).transaction(), 1u);
}

TEST_F(SqlQueriesTest, PgsqlResultsNeverFetchedAreReportedUndetermined) {
    const auto connection = connect<PgsqlConnection>(1, "pgsql:dbname=a", DriverType::Pgsql);
    auto single = std::make_shared<Statement>(connection, "SELECT pg_sleep(1)");
    single->set_succeeded();
    // A statement whose results are never taken stays waiting and opens no transaction.
    connection->send_query(single);
    EXPECT_TRUE(queries.transactions().empty());
    // Another statement recorded meanwhile leaves it waiting.
    run(connect(2), "SELECT 1");
    EXPECT_EQ(queries.statements().size(), 1u);

    // rshutdown records what is still waiting as undetermined, after the statements already
    // recorded.
    queries.rshutdown();
    const Proto::SqlQueries reported = reported_queries();
    ASSERT_EQ(reported.queries_size(), 2);
    EXPECT_EQ(reported.queries(1).status(), Proto::SqlQuery::STATUS_UNDETERMINED);
    EXPECT_EQ(reported.queries(1).flags(), kAsynchronous);
}

TEST_F(SqlQueriesTest, PgsqlWaitingStatementsAreRecordedWhenTheScriptClosesTheConnection) {
    const auto connection = connect<PgsqlConnection>(1, "pgsql:dbname=a", DriverType::Pgsql);
    auto sent = std::make_shared<Statement>(connection, "SELECT 1");
    sent->set_succeeded();
    connection->send_query(sent);
    *released(1) = true;
    // Clean-up records the waiting statement as undetermined and drops the released connection.
    queries.cleanup();
    ASSERT_EQ(queries.statements().size(), 1u);
    EXPECT_EQ(queries.statements()[0]->status, StatementStatus::Undetermined);
    EXPECT_TRUE(queries.connections().empty());
}

TEST_F(SqlQueriesTest, PgsqlSynchronousSuccessRecordsWhatWasWaitingFirst) {
    const auto connection = connect<PgsqlConnection>(1, "pgsql:dbname=a", DriverType::Pgsql);
    auto sent = std::make_shared<Statement>(connection, "SELECT 1");
    sent->set_succeeded();
    connection->send_query(sent);
    auto failedAsync = std::make_shared<Statement>(connection, "SELEC");
    failedAsync->set_failed("syntax error");
    connection->send_query(failedAsync);  // failed at once: recorded, the first still waits
    auto sync = std::make_shared<Statement>(connection, "SELECT 2");
    sync->set_succeeded();
    // Finishing a synchronous statement first records the still-waiting SELECT 1 as undetermined,
    // so it precedes SELECT 2, while the failed send was recorded before both.
    connection->finalize_synchronous(sync);
    const Proto::SqlQueries reported = reported_queries();
    ASSERT_EQ(reported.queries_size(), 3);
    EXPECT_EQ(reported.queries(0).sql(), "SELEC");
    EXPECT_EQ(reported.queries(1).sql(), "SELECT 1");
    EXPECT_EQ(reported.queries(1).status(), Proto::SqlQuery::STATUS_UNDETERMINED);
    EXPECT_EQ(reported.queries(2).sql(), "SELECT 2");
}

}  // namespace
