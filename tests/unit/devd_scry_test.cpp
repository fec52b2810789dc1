// The development daemon's Scry commands: minting tokens under the configured key, and
// the readable view of what Scry collected.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "devd/devd_decode.h"
#include "devd/devd_scry_token.h"
#include "devd/devd_scry_view.h"
#include "scry.pb.h"
#include "support/kutils.h"

namespace {

namespace fs = std::filesystem;
namespace pb = korva::protobuf;

// Writes the given text to a per-process JSON file in the temp directory and deletes the file when
// destroyed.
class ConfigFile {
  public:
    explicit ConfigFile(const std::string& text)
        : path_(fs::temp_directory_path() / ("devd-scry-" + std::to_string(::getpid()) + ".json")) {
        std::ofstream(path_) << text;
    }
    ~ConfigFile() { fs::remove(path_); }
    std::string path() const { return path_.string(); }

  private:
    fs::path path_;
};

// A configuration whose token key sits under the scry namespace's token_keys value.
constexpr const char* kConfig =
    R"({"namespaces": {"scry": {"token_keys": {"json": {"current": "devd-unit-test-key-0123"}}}}})";

TEST(DevdScryToken, MintsATokenTheKeyValidates) {
    const ConfigFile config(kConfig);
    std::string error;
    const auto request = Devd::parseTokenArguments(
        {"--config", config.path(), "--ttl", "60", "--paused", "--holder", "ann"}, error);
    ASSERT_TRUE(request) << error;
    const auto text = Devd::mintToken(*request, 1'000'000, error);
    ASSERT_TRUE(text) << error;
    // The token was minted at 1'000'000 with a 60-second ttl, so it expires at 1'000'060. Checking
    // it at 1'000'059, one second before expiry, must still find it valid.
    const KAccessToken token(text->data(), text->size(), KAccessKeys("devd-unit-test-key-0123"), 1'000'059);
    EXPECT_TRUE(token.valid());
    EXPECT_TRUE(token.paused());
    EXPECT_EQ(token.holder(), "ann");
    EXPECT_EQ(token.expiry(), 1'000'060);
}

// A 64-digit hex signing key. The test below checks that neither this text nor its raw bytes leak
// into the served configuration.
constexpr const char* kPrivateKeyHex = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";

// The served configuration carries the public key only; tokens the daemon mints pass it.
TEST(DevdScryToken, SignsWithThePrivateKeyAndServesThePublicOne) {
    // Signing keys sit at the top level and the scry namespace has no token_public_keys, so that
    // value can only come from the loader deriving it.
    const ConfigFile config(std::string(R"({"token_signing_keys": {"current": ")") + kPrivateKeyHex +
                            R"("}, "namespaces": {"scry": {"other": {"int": 1}}}})");
    std::string error;
    const auto parsed = Devd::loadConfigFile(config.path(), error);
    ASSERT_TRUE(parsed) << error;
    // The serialized set is what gets served, and both the hex form and the raw bytes of the
    // private key must be absent from it.
    const std::string served = parsed->set.SerializeAsString();
    const KEd25519Key privateKey = *ked25519_key_from_hex(kPrivateKeyHex);
    EXPECT_EQ(served.find(kPrivateKeyHex), std::string::npos);
    EXPECT_EQ(served.find(std::string(privateKey.begin(), privateKey.end())), std::string::npos);
    std::string publicJson;
    // The scry namespace is the only one in this configuration, hence index 0.
    for (const auto& value : parsed->set.namespaces(0).values()) {
        if (value.name() == "token_public_keys") publicJson = value.json_value();
    }
    EXPECT_NE(publicJson.find(ked25519_key_hex(*ked25519_public_key(privateKey))), std::string::npos)
        << publicJson;

    const auto request = Devd::parseTokenArguments({"--config", config.path(), "--holder", "ann"}, error);
    ASSERT_TRUE(request) << error;
    const auto text = Devd::mintToken(*request, 1'000'000, error);
    ASSERT_TRUE(text) << error;
    // Validating with keys parsed from the served public-key JSON shows the token was signed with
    // the matching private key.
    const KAccessToken token(text->data(), text->size(), KAccessKeys::fromJson("", publicJson), 1'000'059);
    EXPECT_TRUE(token.valid());
    EXPECT_EQ(token.holder(), "ann");
}

TEST(DevdScryToken, RefusesMalformedSigningKeys) {
    std::string error;
    for (
        const char* text :
        {R"({"token_signing_keys": {"current": "short"}})", R"({"token_signing_keys": "x"})",
         R"({"token_signing_keys": {"current": "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f6"}})"}) {
        EXPECT_FALSE(Devd::parseConfig(text, error)) << text;
        EXPECT_NE(error.find("token_signing_keys"), std::string::npos) << error;
    }
    // A configuration that supplies token_public_keys by hand next to signing keys is refused as
    // well.
    const std::string servedByHand = std::string(R"({"token_signing_keys": {"current": ")") + kPrivateKeyHex +
                                     R"("}, "namespaces": {"scry": {"token_public_keys": {"json": {}}}}})";
    EXPECT_FALSE(Devd::parseConfig(servedByHand, error));
}

TEST(DevdScryToken, RefusesWhatItCannotSign) {
    std::string error;
    // Argument parsing requires --config and a ttl in positive whole seconds, and it rejects
    // unknown flags.
    EXPECT_FALSE(Devd::parseTokenArguments({"--ttl", "60"}, error));
    EXPECT_FALSE(Devd::parseTokenArguments({"--config", "x", "--ttl", "0"}, error));
    EXPECT_FALSE(Devd::parseTokenArguments({"--config", "x", "--ttl", "1h"}, error));
    EXPECT_FALSE(Devd::parseTokenArguments({"--config", "x", "--what"}, error));
    const ConfigFile keyless(R"({"namespaces": {"scry": {"token_keys": {"json": {"current": "short"}}}}})");
    // A key that is too short passes argument parsing, and only minting refuses it, with an error
    // naming token_keys.
    const auto request = Devd::parseTokenArguments({"--config", keyless.path()}, error);
    ASSERT_TRUE(request);
    EXPECT_FALSE(Devd::mintToken(*request, 0, error));
    EXPECT_NE(error.find("token_keys"), std::string::npos) << error;
    const ConfigFile config(kConfig);
    // A holder containing a space gets past parsing and is refused when minting.
    auto badHolder = *Devd::parseTokenArguments({"--config", config.path(), "--holder", "a b"}, error);
    EXPECT_FALSE(Devd::mintToken(badHolder, 0, error));
}

TEST(DevdScryView, Base64RoundTrip) {
    // Inputs of length 0 to 4 cover every padding case, and the last input holds a NUL and high
    // bytes.
    for (const std::string& text :
         std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)})
        EXPECT_EQ(Devd::base64Decode(KUtils::base64Encode(text)), text);
    // A length that is not a multiple of four fails to decode, and so does a character outside the
    // alphabet.
    EXPECT_FALSE(Devd::base64Decode("abc"));
    EXPECT_FALSE(Devd::base64Decode("a*c="));
}

// Wraps a message as one recorded JSON line. Request 7 is the one the views below render.
nlohmann::json record(const char* type, const google::protobuf::Message& payload, uint32_t request = 7) {
    return {{"type", type}, {"request_id", request}, {"payload", Devd::protoToJson(payload)}};
}

TEST(DevdScryView, ShowsOneRequestReadably) {
    pb::Scry::ResponseBody body;
    body.set_content_type("text/plain");
    body.set_body(KUtils::base64Encode(std::string(50, 'x')));
    pb::Scry::Superglobals globals;
    auto& cookies = *globals.add_variables();
    cookies.set_name("_COOKIE");
    auto& cookie = *cookies.add_values();
    cookie.set_key("a");
    cookie.mutable_value()->set_type(pb::KorvaPHP::ZVal::TYPE_STRING);
    cookie.mutable_value()->set_string_value("b");
    // A previous value that differs from the current one is shown as changed, together with the
    // old value.
    cookie.mutable_previous_value()->set_type(pb::KorvaPHP::ZVal::TYPE_STRING);
    cookie.mutable_previous_value()->set_string_value("c");
    pb::Scry::Error error;
    error.set_type_name("EXCEPTION");
    error.set_class_name("LogicException");
    error.set_message("bad");
    auto& frame = *error.mutable_backtrace()->add_frames();
    frame.set_function("fail");
    frame.set_file("/app/x.php");
    frame.set_line(3);
    pb::Scry::Functions functions;
    // Inclusive times are 1 ms and 9 ms. The view lists slow before fast because it sorts by
    // inclusive time, largest first.
    for (const auto& [name, inclusive] : {std::pair{"fast", 1'000'000}, std::pair{"slow", 9'000'000}}) {
        auto& function = *functions.add_functions();
        function.set_name(name);
        function.set_call_count(2);
        function.mutable_duration_inclusive()->set_nanos(inclusive);
    }
    const std::vector<nlohmann::json> records = {
        record("SCRY_RESPONSE_BODY", body), record("SCRY_SUPERGLOBALS", globals), record("SCRY_ERROR", error),
        record("SCRY_FUNCTIONS", functions), record("SCRY_RESPONSE_BODY", body, 8)};
    // Lists the distinct request ids in the order they first appear.
    EXPECT_EQ(Devd::scryRequestIds(records), (std::vector<uint32_t>{7, 8}));
    const std::string view = Devd::renderScryRequest(records, 7, 10);
    EXPECT_NE(view.find("50 bytes, text/plain\n  xxxxxxxxxx\n  ... (50 bytes in all)"), std::string::npos)
        << view;
    EXPECT_NE(view.find("a = \"b\"   [changed, was \"c\"]"), std::string::npos) << view;
    EXPECT_NE(view.find("EXCEPTION LogicException: bad"), std::string::npos) << view;
    EXPECT_NE(view.find("#0 fail at /app/x.php:3"), std::string::npos) << view;
    EXPECT_LT(view.find("slow"), view.find("fast")) << "sorted by inclusive time";
}

// One request's SQL as the recorder reports it: three connections (the third let go before
// the end, so only its statement names it), a nested transaction, a failed statement, an
// asynchronous one of unknown outcome, and a backtrace with call arguments.
std::vector<nlohmann::json> sqlRecords() {
    // Only connections 1 and 2 are declared. Statements on connection 3 are listed under a heading
    // saying the script let it go.
    pb::Scry::SqlConnections connections;
    auto& sqlite = *connections.add_connections();
    sqlite.set_id(1);
    sqlite.set_driver(pb::Scry::SqlConnection::DRIVER_SQLITE3);
    sqlite.set_dsn(":memory:");
    auto& pdo = *connections.add_connections();
    pdo.set_id(2);
    pdo.set_driver(pb::Scry::SqlConnection::DRIVER_PDO);
    pdo.set_dsn("mysql:host=db;dbname=shop");

    pb::Scry::SqlTransactions transactions;
    auto& outer = *transactions.add_transactions();
    outer.set_id(1);
    outer.set_affected_rows(6);
    outer.mutable_duration()->set_nanos(400'000);
    auto& inner = *transactions.add_transactions();
    inner.set_id(2);
    inner.set_parent(1);
    // An affected-row count of -1 is shown as no row count.
    inner.set_affected_rows(-1);
    inner.mutable_duration()->set_nanos(1'500'000);

    pb::Scry::SqlQueries queries;
    using Query = pb::Scry::SqlQuery;
    const auto add = [&](uint32_t connection, Query::StatementType type, const char* sql,
                         int nanos) -> Query& {
        auto& query = *queries.add_queries();
        query.set_connection(connection);
        query.set_type(type);
        query.set_sql(sql);
        query.mutable_duration()->set_nanos(nanos);
        return query;
    };
    // Statements are numbered #1 to #7 in this order and grouped under their connection. Their
    // durations are 200000+10000+1500000+3000000+50000+300000+700000 ns, which makes 5.760 ms, the
    // total in the first case.
    add(1, Query::STATEMENT_CREATE, "CREATE TABLE t (id INTEGER, name TEXT)", 200'000);
    add(2, Query::STATEMENT_BEGIN, "BEGIN", 10'000).set_transaction(1);
    auto& insert = add(2, Query::STATEMENT_INSERT, "INSERT INTO t VALUES (7, 'it''s')", 1'500'000);
    // Transaction 2 has parent 1, so this statement shows as transaction 2 (in 1).
    insert.set_transaction(2);
    insert.set_affected_rows(3);
    auto& frame = *insert.mutable_backtrace()->add_frames();
    frame.set_function("PDOStatement::execute");
    frame.set_file("/app/shop.php");
    frame.set_line(12);
    auto& argument = *frame.mutable_arguments()->add_elements()->mutable_value();
    argument.set_type(pb::KorvaPHP::ZVal::TYPE_JSON);
    argument.set_json_value(R"([7,"it's"])");
    auto& failed = add(1, Query::STATEMENT_SELECT, "SELECT * FROM u", 3'000'000);
    // The row count is set to zero explicitly, so it appears as 0 rows beside the failure and its
    // message.
    failed.set_affected_rows(0);
    failed.set_status(Query::STATUS_FAILED);
    failed.mutable_error()->set_message("no such table: u");
    // Each line of multi-line SQL is printed on its own indented line.
    add(3, Query::STATEMENT_SELECT, "SELECT *\nFROM t", 50'000);
    auto& async = add(2, Query::STATEMENT_UPDATE, "UPDATE t SET name = 'x'", 300'000);
    // Flag 1 together with an undetermined status is rendered as asynchronous, outcome unknown.
    async.set_flags(1);
    async.set_status(Query::STATUS_UNDETERMINED);
    add(1, Query::STATEMENT_DELETE, "DELETE FROM t", 700'000).set_affected_rows(2);

    pb::Scry::SqlQueries otherRequest;
    // This statement is filed under request 8, so none of it may appear in request 7's view.
    otherRequest.add_queries()->set_sql("SELECT 'of request 8'");
    return {record("SCRY_SQL_CONNECTIONS", connections), record("SCRY_SQL_TRANSACTIONS", transactions),
            record("SCRY_SQL_QUERIES", queries), record("SCRY_SQL_QUERIES", otherRequest, 8)};
}

TEST(DevdScryView, ShowsTheSqlOfOneRequest) {
    // Each case names a fragment of the rendered view and whether it must appear there.
    struct Case {
        const char* what;
        Devd::SqlViewOptions options;
        std::string fragment;
        bool shown;
    };
    const Devd::SqlViewOptions byDefault;
    const Devd::SqlViewOptions backtraces{.backtraces = true};
    // The default slowest list holds five: 3.000, 1.500, 0.700, 0.300 and 0.200 ms, leaving out
    // 0.050 and 0.010. Asking for two keeps only the first two.
    const Devd::SqlViewOptions twoSlowest{.slowest = 2};
    const std::vector<Case> cases = {
        {"totals", byDefault, "== SQL: 7 statements, 5.760 ms, 1 failed\n", true},
        {"statements under their connection, the failed one with its error", byDefault,
         "Connection 1: sqlite3 :memory:\n"
         "  #1 CREATE, 0.200 ms\n"
         "     CREATE TABLE t (id INTEGER, name TEXT)\n"
         "  #4 SELECT, 3.000 ms, 0 rows, failed: no such table: u\n"
         "     SELECT * FROM u\n"
         "  #7 DELETE, 0.700 ms, 2 rows\n",
         true},
        {"the default driver, a transaction and a nested one, bound values in place", byDefault,
         "Connection 2: PDO mysql:host=db;dbname=shop\n"
         "  #2 BEGIN, 0.010 ms, transaction 1\n"
         "     BEGIN\n"
         "  #3 INSERT, 1.500 ms, 3 rows, transaction 2 (in 1)\n"
         "     INSERT INTO t VALUES (7, 'it''s')\n"
         "  #6 UPDATE",
         true},
        {"asynchronous, outcome unknown", byDefault, "  #6 UPDATE, 0.300 ms, asynchronous, outcome unknown\n",
         true},
        {"a connection let go, a statement of several lines", byDefault,
         "Connection 3: let go by the script before the request ended\n"
         "  #5 SELECT, 0.050 ms\n"
         "     SELECT *\n"
         "     FROM t\n",
         true},
        {"transactions", byDefault,
         "Transactions\n  1: 6 rows, 0.400 ms\n  2 (in 1): no row count, 1.500 ms\n", true},
        {"five slowest", byDefault,
         "Slowest\n"
         "       3.000 ms  #4 SELECT * FROM u\n"
         "       1.500 ms  #3 INSERT INTO t VALUES (7, 'it''s')\n"
         "       0.700 ms  #7 DELETE FROM t\n"
         "       0.300 ms  #6 UPDATE t SET name = 'x'\n"
         "       0.200 ms  #1 CREATE TABLE t (id INTEGER, name TEXT)\n",
         true},
        {"as many slowest as asked", twoSlowest,
         "Slowest\n       3.000 ms  #4 SELECT * FROM u\n       1.500 ms  #3 INSERT INTO t VALUES (7, "
         "'it''s')\n",
         true},
        {"no more slowest than asked", twoSlowest, "0.700 ms  #7", false},
        {"backtraces only when asked", byDefault, "PDOStatement::execute", false},
        {"backtrace with its arguments", backtraces,
         "     INSERT INTO t VALUES (7, 'it''s')\n"
         "       #0 PDOStatement::execute([7,\"it's\"]) at /app/shop.php:12\n"
         "  #6 UPDATE",
         true},
        {"nothing of another request", byDefault, "of request 8", false},
    };
    const auto records = sqlRecords();
    for (const auto& test : cases) {
        // A cut of 2000 characters leaves every statement whole.
        const std::string view = Devd::renderScryRequest(records, 7, 2000, test.options);
        EXPECT_EQ(view.find(test.fragment) != std::string::npos, test.shown) << test.what << "\n" << view;
    }
    // Records without SQL produce no SQL section at all.
    EXPECT_EQ(
        Devd::renderScryRequest({record("SCRY_RESPONSE_BODY", pb::Scry::ResponseBody())}, 7).find("SQL"),
        std::string::npos)
        << "no SQL section without SQL";
}

}  // namespace
