// Scry under every web SAPI, against the development daemon: which requests it collects
// (only those with a valid, unpaused token that are not HEAD, OPTIONS or Scry-Disable),
// the token cookie it sets, what it collects, and that the response stays what the script
// made it.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <tuple>

#include "devd/devd_scry_view.h"
#include "scry_support.h"

namespace {

using harness::Sapi;
using harness::scry::HttpRequest;
using harness::scry::HttpResult;
using harness::scry::kSigningKeys;
using harness::scry::ScrySetup;
using harness::scry::token;
using Quorix::MessageType;
namespace pb = korva::protobuf;

HttpRequest with_header_token(const std::string& text) {
    HttpRequest request;
    request.headers["scrytok"] = text;
    return request;
}

HttpRequest with_cookie_token(const std::string& text) {
    HttpRequest request;
    request.headers["Cookie"] = "scrytok=" + text;
    return request;
}

HttpRequest with_query(const std::string& query) {
    HttpRequest request;
    request.query = query;
    return request;
}

std::string decoded(const std::string& base64) {
    return Devd::base64Decode(base64).value_or("<not base64>");
}

class ScryCollection : public harness::PerSapi {};

// What a page does: status, headers, a cookie, output through nested buffers with a
// callback, calls and an error the page handles itself.
const char* const kPage = R"PHP(<?php
function leaf($n) { return str_repeat('-', $n); }
function branch() { $s = ''; for ($i = 0; $i < 3; $i++) { $s .= leaf($i); } return $s; }
http_response_code(201);
header('X-Page: yes');
setcookie('visited', '1');
ob_start(function ($buffer) { return strtoupper($buffer); });
echo "upper ";
ob_start();
echo "nested";
$nested = ob_get_clean();
echo strrev($nested), ' ', branch();
ob_end_flush();
echo " tail\n";
)PHP";

TEST_P(ScryCollection, TokenFromQueryHeaderOrCookie) {
    ScrySetup setup(GetParam());
    setup.script(kPage);
    const std::string text = token();

    HttpResult result;
    ASSERT_TRUE(setup.collected(with_query("scrytok=" + text), &result)) << setup.config().log();
    // The refresh carries only the token that validated, out of scripts' reach.
    EXPECT_EQ(result.values("Set-Cookie"),
              (std::vector<std::string>{"scrytok=" + text + "; Max-Age=60; Path=/; HttpOnly; SameSite=Lax",
                                        "visited=1"}));
    EXPECT_EQ(setup.last<pb::KorvaPHP::RInitData>(MessageType::RINIT_DATA).access_token(), text);

    const auto functions = setup.last<pb::Scry::Functions>(MessageType::SCRY_FUNCTIONS);
    EXPECT_EQ(functions.access_token(), text);
    std::map<std::string, pb::Scry::Function> byName;
    for (const auto& function : functions.functions())
        byName[function.name()] = function;
    ASSERT_TRUE(byName.contains("leaf") && byName.contains("branch") && byName.contains("str_repeat"));
    EXPECT_EQ(byName["leaf"].call_count(), 3u);
    EXPECT_TRUE(byName["leaf"].user_function());
    EXPECT_EQ(byName["leaf"].first_line(), 2u);
    EXPECT_FALSE(byName["str_repeat"].user_function());
    const auto nanos = [](const google::protobuf::Duration& d) {
        return d.seconds() * 1'000'000'000 + d.nanos();
    };
    const auto& branch = byName["branch"];
    EXPECT_GE(nanos(branch.duration_inclusive()), nanos(branch.duration_exclusive()));
    // A caller's own time leaves out its callees'.
    EXPECT_LE(nanos(branch.duration_exclusive()) + nanos(byName["leaf"].duration_inclusive()),
              nanos(branch.duration_inclusive()));

    for (const auto& [name, request] :
         {std::pair{"header", with_header_token(text)}, std::pair{"cookie", with_cookie_token(text)}}) {
        ASSERT_TRUE(setup.collected(request, &result)) << name;
        EXPECT_EQ(result.values("Set-Cookie"), std::vector<std::string>{"visited=1"}) << name;
    }
}

TEST_P(ScryCollection, RejectedTokensChangeNothing) {
    ScrySetup setup(GetParam());
    setup.script(kPage);
    HttpResult baseline;
    ASSERT_FALSE(setup.collected(HttpRequest{}, &baseline));
    EXPECT_EQ(baseline.status, 201);
    EXPECT_EQ(baseline.body, "UPPER DETSEN --- tail\n");

    std::string forged = token();
    forged.back() = forged.back() == 'a' ? 'b' : 'a';
    const std::string valid = token();
    // What PHP holds, the public key, tried as a private key and as an HMAC key.
    const KEd25519Key publicKey = *kSigningKeys.publicKeys().publicCurrent();
    const long long expiry = std::time(nullptr) + 3600;
    const std::string publicAsPrivate = token(3600, false, KSigningKeys(publicKey, std::nullopt));
    const std::string publicAsHmac =
        *KAccessToken::issue(KAccessKeys(ked25519_key_hex(publicKey)), expiry, 0, "tester");
    const std::vector<std::pair<std::string, HttpRequest>> rejected = {
        {"forged", with_header_token(forged)},
        {"expired", with_header_token(token(-1))},
        {"paused", with_header_token(token(3600, true))},
        {"other_key", with_header_token(token(3600, false, KSigningKeys(KEd25519Key{0x07}, std::nullopt)))},
        {"public_key_as_private_key", with_header_token(publicAsPrivate)},
        {"public_key_as_hmac_key", with_header_token(publicAsHmac)},
        {"truncated", with_header_token(valid.substr(0, valid.size() - 3))},
        {"oversized", with_header_token(valid + std::string(300, 'a'))},
        {"garbled", with_header_token("<script>alert(1)</script>")},
        {"array_in_query", with_query("scrytok[]=" + valid)},
        {"paused_in_query", with_query("scrytok=" + token(3600, true))},
    };
    for (const auto& [name, request] : rejected) {
        HttpResult result;
        EXPECT_FALSE(setup.collected(request, &result)) << name;
        EXPECT_EQ(result.status, baseline.status) << name;
        EXPECT_EQ(result.headers, baseline.headers) << name;
        EXPECT_EQ(result.body, baseline.body) << name;
    }
    EXPECT_TRUE(setup.daemon().of_type(MessageType::SCRY_REQUEST_HEADERS).empty());
    EXPECT_TRUE(setup.daemon().of_type(MessageType::SCRY_ERROR).empty());
}

TEST_P(ScryCollection, CollectionLeavesTheResponseAsTheScriptMadeIt) {
    ScrySetup setup(GetParam());
    setup.script(kPage);
    HttpResult baseline;
    HttpResult collected;
    ASSERT_FALSE(setup.collected(HttpRequest{}, &baseline));
    ASSERT_TRUE(setup.collected(with_header_token(token()), &collected));
    EXPECT_EQ(collected.status, baseline.status);
    EXPECT_EQ(collected.headers, baseline.headers);
    EXPECT_EQ(collected.body, baseline.body);

    const auto body = setup.last<pb::Scry::ResponseBody>(MessageType::SCRY_RESPONSE_BODY);
    EXPECT_EQ(decoded(body.body()), baseline.body);
    EXPECT_EQ(body.content_type(), "text/html; charset=UTF-8");
    const auto response = setup.last<pb::Scry::ResponseHeaders>(MessageType::SCRY_RESPONSE_HEADERS);
    EXPECT_NE(std::find(response.lines().begin(), response.lines().end(), "X-Page: yes"),
              response.lines().end());
    const auto request = setup.last<pb::Scry::RequestHeaders>(MessageType::SCRY_REQUEST_HEADERS);
    EXPECT_TRUE(std::any_of(request.lines().begin(), request.lines().end(),
                            [](const std::string& line) { return line.starts_with("Scrytok: 2."); }));
}

TEST_P(ScryCollection, ScryDisableHeadAndOptionsAreNotCollected) {
    ScrySetup setup(GetParam());
    setup.script("<?php echo 'page';");
    const std::string text = token();
    for (const char* value : {"1"}) {
        HttpRequest request = with_header_token(text);
        request.headers["Scry-Disable"] = value;
        EXPECT_FALSE(setup.collected(request)) << value;
    }
    for (const char* value : {"11", "true", "0"}) {
        HttpRequest request = with_header_token(text);
        request.headers["Scry-Disable"] = value;
        EXPECT_TRUE(setup.collected(request)) << value;
    }
    for (const char* method : {"HEAD", "OPTIONS"}) {
        HttpRequest request = with_header_token(text);
        request.method = method;
        EXPECT_FALSE(setup.collected(request)) << method;
    }
    // A token in the query of a request that is not collected sets no cookie either.
    for (const auto& [name, method, disable] :
         {std::tuple{"head", "HEAD", ""}, std::tuple{"options", "OPTIONS", ""},
          std::tuple{"disabled", "GET", "1"}}) {
        HttpRequest request = with_query("scrytok=" + text);
        request.method = method;
        if (*disable) request.headers["Scry-Disable"] = disable;
        HttpResult result;
        EXPECT_FALSE(setup.collected(request, &result)) << name;
        EXPECT_TRUE(result.values("Set-Cookie").empty()) << name;
    }
}

TEST_P(ScryCollection, BodiesAreCappedAt16MiB) {
    constexpr size_t kMiB = size_t{1} << 20;
    ScrySetup setup(GetParam(), {{"memory_limit", "256M"}, {"post_max_size", "64M"}});
    setup.script(R"PHP(<?php
if ($_SERVER['REQUEST_METHOD'] === 'PUT') { echo strlen(file_get_contents('php://input')); return; }
$chunk = str_repeat('abcdefgh', 128 * 1024);
for ($i = 0; $i < 20; $i++) { echo $chunk; }
)PHP");
    HttpResult result;
    ASSERT_TRUE(setup.collected(with_header_token(token()), &result));
    EXPECT_EQ(result.body.size(), 20 * kMiB);
    const auto body = decoded(setup.last<pb::Scry::ResponseBody>(MessageType::SCRY_RESPONSE_BODY).body());
    EXPECT_EQ(body.size(), 16 * kMiB);
    EXPECT_EQ(body, result.body.substr(0, 16 * kMiB));

    HttpRequest put = with_header_token(token());
    put.method = "PUT";
    put.contentType = "application/octet-stream";
    put.body.resize(17 * kMiB);
    for (size_t i = 0; i < put.body.size(); ++i)
        put.body[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(setup.collected(put, &result));
    // The script still reads the whole body.
    EXPECT_EQ(result.body, std::to_string(17 * kMiB));
    const auto raw = setup.last<pb::Scry::RawPostData>(MessageType::SCRY_RAW_POST_DATA);
    EXPECT_EQ(raw.content_length(), static_cast<int64_t>(17 * kMiB));
    EXPECT_EQ(raw.content_type(), "application/octet-stream");
    const std::string cut = decoded(raw.body());
    EXPECT_EQ(cut.size(), 16 * kMiB + 9);
    EXPECT_EQ(cut.substr(0, 16 * kMiB), put.body.substr(0, 16 * kMiB));
    EXPECT_TRUE(cut.ends_with("...cut..."));
}

TEST_P(ScryCollection, CookiesTheScriptSetsAreShownAsUpdates) {
    ScrySetup setup(GetParam());
    setup.script(R"PHP(<?php
setcookie('a', 'b');
setcookie('fresh', 'new');
setcookie('same', 'kept');
echo 'ok';
)PHP");
    HttpRequest request = with_header_token(token());
    request.headers["Cookie"] = "a=c; same=kept; other=1";
    request.query = "q=1";
    ASSERT_TRUE(setup.collected(request));
    const auto globals = setup.last<pb::Scry::Superglobals>(MessageType::SCRY_SUPERGLOBALS);
    std::map<std::string, std::string> cookies;
    std::vector<std::string> names;
    for (const auto& variable : globals.variables()) {
        names.push_back(variable.name());
        if (variable.name() == "_GET") {
            ASSERT_EQ(variable.values_size(), 1);
            EXPECT_EQ(variable.values(0).value().string_value(), "1");
        }
        if (variable.name() != "_COOKIE") continue;
        for (const auto& value : variable.values()) {
            cookies[value.key()] =
                value.value().string_value() +
                (value.has_previous_value() ? " was " + value.previous_value().string_value() : "");
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"_SERVER", "_GET", "_REQUEST", "_COOKIE", "_ENV", "_FILES"}));
    EXPECT_EQ(cookies, (std::map<std::string, std::string>{
                           {"a", "b was c"}, {"fresh", "new"}, {"other", "1"}, {"same", "kept"}}));
}

TEST_P(ScryCollection, CredentialsLeaveMasked) {
    ScrySetup setup(GetParam());
    setup.script("<?php setcookie('PHPSESSID', 'renewed-session-secret'); echo 'ok';");
    HttpRequest request = with_header_token(token());
    request.headers["Authorization"] = "Basic dXNlcjpwYXNzd29yZC1zZWNyZXQ=";
    request.headers["Cookie"] = "PHPSESSID=first-session-secret; theme=dark";
    request.query = "api_token=query-secret";
    ASSERT_TRUE(setup.collected(request));
    for (const auto type : {MessageType::SCRY_REQUEST_HEADERS, MessageType::SCRY_SUPERGLOBALS}) {
        const auto received = setup.daemon().of_type(type);
        ASSERT_FALSE(received.empty());
        for (const char* secret : {"dXNlcjpwYXNzd29yZC1zZWNyZXQ", "password-secret", "session-secret"}) {
            EXPECT_EQ(received.back().payload.find(secret), std::string::npos)
                << Quorix::messageTypeName(type) << " carries " << secret;
        }
    }
    std::map<std::string, std::string> cookies;  // and query parameters
    const auto globals = setup.last<pb::Scry::Superglobals>(MessageType::SCRY_SUPERGLOBALS);
    for (const auto& variable : globals.variables()) {
        if (variable.name() != "_COOKIE" && variable.name() != "_GET") continue;
        for (const auto& value : variable.values())
            cookies[value.key()] = value.value().ShortDebugString();
    }
    EXPECT_EQ(cookies["theme"], R"(type: TYPE_STRING string_value: "dark")");
    EXPECT_EQ(cookies["PHPSESSID"], R"(type: TYPE_JSON json_value: "{}")");
    // The URL itself is reported as it is; the parameter is masked.
    EXPECT_EQ(cookies["api_token"], R"(type: TYPE_JSON json_value: "{}")");
}

TEST_P(ScryCollection, ErrorsAndExceptionsWithBacktraces) {
    ScrySetup setup(GetParam(), {{"quorix.scry.max_backtrace_frames", "2"}, {"display_errors", "0"}});
    setup.script(R"PHP(<?php
function one() { two(); }
function two() { three(); }
function three() {
    trigger_error('old way', E_USER_DEPRECATED);
    throw new DomainException('deep', 42);
}
try { one(); } catch (DomainException $e) { echo 'caught'; }
)PHP");
    HttpResult result;
    ASSERT_TRUE(setup.collected(with_header_token(token()), &result));
    EXPECT_EQ(result.body, "caught");
    const auto errors = setup.messages<pb::Scry::Error>(MessageType::SCRY_ERROR);
    ASSERT_EQ(errors.size(), 2u);
    const auto& deprecated = errors[0];
    EXPECT_EQ(deprecated.severity(), 2u);
    EXPECT_EQ(deprecated.error_type(), 16384);
    EXPECT_EQ(deprecated.message(), "old way");
    EXPECT_EQ(deprecated.line(), 5u);
    // Cut at the frame limit: trigger_error and three.
    ASSERT_EQ(deprecated.backtrace().frames_size(), 2);
    EXPECT_EQ(deprecated.backtrace().frames(0).function(), "trigger_error");
    EXPECT_EQ(deprecated.backtrace().frames(1).function(), "three");

    const auto& thrown = errors[1];
    EXPECT_EQ(thrown.type_name(), "EXCEPTION");
    EXPECT_EQ(thrown.severity(), 0u);
    EXPECT_EQ(thrown.class_name(), "DomainException");
    EXPECT_EQ(thrown.code(), "42");
    EXPECT_EQ(thrown.message(), "deep");
    EXPECT_EQ(thrown.line(), 6u);
    // The exception's own trace is never cut.
    std::vector<std::string> frames;
    for (const auto& frame : thrown.backtrace().frames())
        frames.push_back(frame.function());
    EXPECT_EQ(frames, (std::vector<std::string>{"three", "two", "one", "{main}"}));
    EXPECT_EQ(thrown.access_token(), deprecated.access_token());
}

TEST_P(ScryCollection, SqlOfACollectedRequestIsReported) {
    ScrySetup setup(GetParam());
    setup.config().with_extension("sqlite3");
    setup.script(R"PHP(<?php
$db = new SQLite3(':memory:');
$db->exec('CREATE TABLE t (id INTEGER, name TEXT)');
$insert = $db->prepare('INSERT INTO t VALUES (:id, :name)');
$insert->bindValue(':id', 7);
$insert->bindValue(':name', "it's");
$insert->execute();
echo $db->querySingle('SELECT name FROM t WHERE id = 7');
)PHP");
    HttpResult result;
    // Without a token: the same page, and no SQL reported.
    ASSERT_FALSE(setup.collected(HttpRequest{}, &result));
    EXPECT_EQ(result.body, "it's");
    EXPECT_TRUE(setup.daemon().of_type(MessageType::SCRY_SQL_QUERIES).empty());

    ASSERT_TRUE(setup.collected(with_header_token(token()), &result));
    EXPECT_EQ(result.body, "it's");
    const auto connections = setup.last<pb::Scry::SqlConnections>(MessageType::SCRY_SQL_CONNECTIONS);
    ASSERT_EQ(connections.connections_size(), 1);
    EXPECT_EQ(connections.connections(0).driver(), pb::Scry::SqlConnection::DRIVER_SQLITE3);
    const auto queries = setup.last<pb::Scry::SqlQueries>(MessageType::SCRY_SQL_QUERIES);
    EXPECT_EQ(queries.access_token(), connections.access_token());
    std::vector<std::string> texts;
    for (const auto& query : queries.queries())
        texts.push_back(query.sql());
    EXPECT_EQ(texts, (std::vector<std::string>{"CREATE TABLE t (id INTEGER, name TEXT)",
                                               "INSERT INTO t VALUES (7, 'it''s')",
                                               "SELECT name FROM t WHERE id = 7"}));
    ASSERT_EQ(queries.queries_size(), 3);
    EXPECT_EQ(queries.queries(1).type(), pb::Scry::SqlQuery::STATEMENT_INSERT);
    EXPECT_EQ(queries.queries(1).status(), pb::Scry::SqlQuery::STATUS_SUCCEEDED);
    // Each is placed in the request's time, one after the other.
    const auto nanos = [](const google::protobuf::Duration& d) {
        return d.seconds() * 1'000'000'000 + d.nanos();
    };
    for (int i = 0; i < queries.queries_size(); ++i) {
        const auto& query = queries.queries(i);
        ASSERT_TRUE(query.has_started()) << i;
        EXPECT_GT(nanos(query.started()), 0) << i;
        if (i > 0) {
            const auto& before = queries.queries(i - 1);
            EXPECT_GE(nanos(query.started()), nanos(before.started()) + nanos(before.duration())) << i;
        }
    }

    // As `quorix-devd scry --backtraces` shows it from the daemon's records.
    std::vector<nlohmann::json> records;
    for (const auto& received : setup.daemon().received())
        records.push_back(received.json);
    const std::string view = Devd::renderScryRequest(records, Devd::scryRequestIds(records).back(), 2000,
                                                     Devd::SqlViewOptions{.backtraces = true});
    EXPECT_NE(view.find("== SQL: 3 statements, "), std::string::npos) << view;
    EXPECT_NE(view.find("Connection 1: sqlite3 sqlite3::memory:\n  #1 CREATE, "), std::string::npos) << view;
    EXPECT_NE(view.find("  #2 INSERT, "), std::string::npos) << view;
    EXPECT_NE(view.find("     INSERT INTO t VALUES (7, 'it''s')\n       #0 SQLite3Stmt::execute()\n       #1 "
                        "{main}() at "),
              std::string::npos)
        << view;
    EXPECT_NE(view.find("  #3 SELECT, "), std::string::npos) << view;
}

TEST_P(ScryCollection, RequestBodiesOfEveryMethodButGet) {
    ScrySetup setup(GetParam());
    setup.script("<?php echo json_encode($_POST);");
    HttpRequest post = with_header_token(token());
    post.method = "POST";
    post.body = "a=1&b=2";
    HttpResult result;
    ASSERT_TRUE(setup.collected(post, &result));
    EXPECT_EQ(result.body, R"({"a":"1","b":"2"})") << "the script still reads the form";
    auto raw = setup.last<pb::Scry::RawPostData>(MessageType::SCRY_RAW_POST_DATA);
    EXPECT_EQ(decoded(raw.body()), "a=1&b=2");
    EXPECT_EQ(raw.content_length(), 7);

    const auto reports = [&] { return setup.daemon().of_type(MessageType::SCRY_RAW_POST_DATA).size(); };
    HttpRequest emptyPost = with_header_token(token());
    emptyPost.method = "POST";
    ASSERT_TRUE(setup.collected(emptyPost));
    EXPECT_EQ(reports(), 2u) << "a POST reports its headers even without a body";
    EXPECT_TRUE(setup.last<pb::Scry::RawPostData>(MessageType::SCRY_RAW_POST_DATA).body().empty());
    HttpRequest emptyPut = with_header_token(token());
    emptyPut.method = "PUT";
    ASSERT_TRUE(setup.collected(emptyPut));
    ASSERT_TRUE(setup.collected(with_header_token(token())));
    EXPECT_EQ(reports(), 2u) << "nothing for an empty PUT or a GET";
}

// The body is taken where the engine hands output to the server: the script's output buffers
// are its own, whatever it does with them, and the report has the whole body it sent.
TEST_P(ScryCollection, OutputBuffersStayTheScriptsOwn) {
    const std::vector<std::pair<std::string, std::string>> scripts = {
        {"stack", "echo ob_get_level(), json_encode(ob_list_handlers()), json_encode(ob_get_status(true));"},
        {"level_compared",
         "$start = ob_get_level(); ob_start(); echo ob_get_level() > $start ? 'one more' : 'same';"
         " ob_end_flush(); echo headers_sent() ? ' sent' : ' held';"},
        {"end_flush_all",
         "ob_start(); echo 'buffered '; while (ob_get_level()) ob_end_flush();"
         " echo str_repeat('after the loop ', 5);"},
        {"end_clean_all", "ob_start(); echo 'dropped'; while (ob_get_level()) ob_end_clean(); echo 'kept';"},
        {"get_clean_at_level_zero", "echo json_encode(@ob_get_clean()), ' then ', ob_get_level();"},
        {"flush",
         "ob_start(); echo 'one '; ob_flush(); flush(); echo 'two '; ob_end_flush(); flush(); echo 'three';"},
        {"exit_in_nested_buffers",
         "ob_start(); echo 'outer '; ob_start(fn($b) => strtoupper($b)); echo 'inner ';"
         " exit('bye');"},
        {"at_shutdown",
         "class Late { function __destruct() { echo ' destructed'; } } $late = new Late();"
         " register_shutdown_function(function () { echo ' shutdown'; });"
         " ob_start(); echo 'page';"},
    };
    ScrySetup setup(GetParam());
    for (const auto& [name, code] : scripts) {
        setup.script("<?php " + code);
        HttpResult plain;
        HttpResult collected;
        ASSERT_FALSE(setup.collected(HttpRequest{}, &plain)) << name;
        ASSERT_TRUE(setup.collected(with_header_token(token()), &collected)) << name;
        EXPECT_EQ(collected.status, plain.status) << name;
        EXPECT_EQ(collected.headers, plain.headers) << name;
        EXPECT_EQ(collected.body, plain.body) << name;
        const auto reported = setup.last<pb::Scry::ResponseBody>(MessageType::SCRY_RESPONSE_BODY);
        EXPECT_EQ(decoded(reported.body()), plain.body) << name;
    }
}

// Output PHP compresses on its way out is reported as the script wrote it; the response is
// what PHP alone sends.
TEST_P(ScryCollection, CompressedOutputIsReportedAsWritten) {
    ScrySetup setup(GetParam(), {{"zlib.output_compression", "1"}});
    const std::string page(4000, 'z');
    setup.script(
        "<?php ob_start(); echo str_repeat('z', 2000); while (ob_get_level() > 1) ob_end_flush();"
        " echo str_repeat('z', 2000);");
    for (const char* coding : {"gzip", "deflate"}) {
        HttpRequest request;
        request.headers["Accept-Encoding"] = coding;
        HttpResult plain;
        HttpResult collected;
        ASSERT_FALSE(setup.collected(request, &plain)) << coding;
        ASSERT_LT(plain.body.size(), page.size()) << coding << ": sent compressed";
        request.headers["scrytok"] = token();
        ASSERT_TRUE(setup.collected(request, &collected)) << coding;
        EXPECT_EQ(collected.body, plain.body) << coding;
        EXPECT_EQ(collected.values("Content-Encoding"), std::vector<std::string>{coding}) << coding;
        const auto reported = setup.last<pb::Scry::ResponseBody>(MessageType::SCRY_RESPONSE_BODY);
        EXPECT_EQ(decoded(reported.body()), page) << coding;
    }
}

// Reading the request for the report builds none of the superglobals PHP builds on first use.
TEST_P(ScryCollection, GlobalsListWhatTheScriptBuilt) {
    ScrySetup setup(GetParam());
    for (const char* code : {"echo json_encode(array_keys($GLOBALS));",
                             "echo $_SERVER['REQUEST_METHOD'], json_encode($_REQUEST), count($_ENV) >= 0,"
                             " json_encode(array_keys($GLOBALS));"}) {
        setup.script(std::string("<?php ") + code);
        HttpRequest plainRequest = with_query("a=1");
        HttpResult plain;
        HttpResult collected;
        ASSERT_FALSE(setup.collected(plainRequest, &plain)) << code;
        HttpRequest tokened = with_header_token(token());
        tokened.query = "a=1";
        ASSERT_TRUE(setup.collected(tokened, &collected)) << code;
        EXPECT_EQ(collected.body, plain.body) << code;
    }
    const auto globals = setup.last<pb::Scry::Superglobals>(MessageType::SCRY_SUPERGLOBALS);
    std::vector<std::string> names;
    for (const auto& variable : globals.variables())
        names.push_back(variable.name());
    EXPECT_EQ(names, (std::vector<std::string>{"_SERVER", "_GET", "_REQUEST", "_COOKIE", "_ENV", "_FILES"}));
}

// A request that ends by exit() or a fatal error deep in its calls still reports it all.
TEST_P(ScryCollection, ExitAndFatalErrorsStillReport) {
    ScrySetup setup(GetParam(), {{"display_errors", "0"}});
    setup.script(R"PHP(<?php
function deep($how) { if ($how === 'exit') { echo 'bye'; exit(3); } undefined_function(); }
function middle($how) { deep($how); }
middle($_GET['how']);
)PHP");
    for (const char* how : {"exit", "fatal"}) {
        HttpRequest request = with_header_token(token());
        request.query = std::string("how=") + how;
        ASSERT_TRUE(setup.collected(request)) << how;
        const auto functions = setup.last<pb::Scry::Functions>(MessageType::SCRY_FUNCTIONS);
        std::vector<std::string> names;
        for (const auto& function : functions.functions())
            names.push_back(function.name());
        EXPECT_NE(std::find(names.begin(), names.end(), "deep"), names.end()) << how;
    }
    const auto errors = setup.messages<pb::Scry::Error>(MessageType::SCRY_ERROR);
    ASSERT_FALSE(errors.empty());
    // PHP 8 throws an Error for the undefined function; it reaches the top uncaught.
    EXPECT_EQ(errors.front().class_name(), "Error");
    EXPECT_EQ(errors.back().severity(), 3u);
    EXPECT_EQ(setup.daemon().of_type(MessageType::SCRY_RESPONSE_BODY).size(), 1u) << "the exit's output";
}

// A fiber left suspended at the end of the request and exit() inside a fiber unwind through
// the engine's own markers: they are no exceptions of the application.
TEST_P(ScryCollection, TheEnginesUnwindingIsNoException) {
    ScrySetup setup(GetParam());
    setup.script(R"PHP(<?php
$left = new Fiber(function () { Fiber::suspend(); echo "never\n"; });
$left->start();
if ($_GET['how'] === 'exit') (new Fiber(function () { echo "leaving\n"; exit(0); }))->start();
echo "end\n";
)PHP");
    for (const char* how : {"suspended", "exit"}) {
        HttpRequest request = with_header_token(token());
        request.query = std::string("how=") + how;
        HttpResult result;
        ASSERT_TRUE(setup.collected(request, &result)) << how;
        EXPECT_EQ(result.body, std::string(how) == "exit" ? "leaving\n" : "end\n");
    }
    for (const auto& error : setup.messages<pb::Scry::Error>(MessageType::SCRY_ERROR))
        ADD_FAILURE() << error.type_name() << " " << error.class_name() << " reported";
}

INSTANTIATE_TEST_SUITE_P(Scry, ScryCollection, testing::ValuesIn(harness::scry::web_sapis()),
                         harness::SapiTestName());

// ---- the cookie's details, under php-cgi ------------------------------------------------------

TEST(ScryCookie, SecureOverHttpsAndNoneWhenItsAgeIsZero) {
    {
        ScrySetup setup(Sapi::Cgi);
        setup.script("<?php echo 'x';");
        const std::string text = token();
        HttpRequest request;
        request.query = "scrytok=" + text;
        // php-cgi takes HTTPS from the environment, as a server passes it.
        request.cgiEnv["HTTPS"] = "on";
        HttpResult result;
        ASSERT_TRUE(setup.collected(request, &result));
        EXPECT_EQ(result.values("Set-Cookie"), std::vector<std::string>{"scrytok=" + text +
                                                                        "; Max-Age=60; Path=/; HttpOnly; "
                                                                        "SameSite=Lax; Secure"});
    }
    {
        ScrySetup setup(Sapi::Cgi, {{"quorix.scry.cookie_max_age", "0"}});
        setup.script("<?php echo 'x';");
        HttpRequest request;
        request.query = "scrytok=" + token();
        HttpResult result;
        ASSERT_TRUE(setup.collected(request, &result));
        EXPECT_TRUE(result.values("Set-Cookie").empty());
    }
}

// php-cgi started per request never has a configuration of its own: with no cache to start
// from, its first request with a token waits for the login's configuration. The cache
// directory is made when missing; one that cannot be made is said once in the log.
TEST(ScryFirstRequest, APhpCgiProcessWithoutACacheCollectsItsTokenedRequest) {
    struct Case {
        const char* what;
        const char* cacheDir;  // below a fresh directory holding a regular file "file"
        bool made;
    };
    for (const Case& test : {Case{"missing directory", "var/cache", true},
                             Case{"directory that cannot be made", "file/cache", false}}) {
        ScrySetup setup(Sapi::Cgi);
        harness::TempDir root;
        root.write("file", "");
        const std::filesystem::path cacheDir = root.path() / test.cacheDir;
        // Long enough for a login on a loaded machine; a missing configuration still fails.
        setup.config()
            .set("quorix.cache_dir", cacheDir.string())
            .set("quorix.scry.first_configuration_wait", "20000");
        setup.script("<?php echo 'x';");
        HttpResult result;
        EXPECT_TRUE(setup.collected(with_query("scrytok=" + token()), &result)) << test.what << "\n"
                                                                                << setup.config().log();
        EXPECT_EQ(result.body, "x") << test.what;
        EXPECT_EQ(std::filesystem::is_directory(cacheDir), test.made) << test.what;
        if (test.made) {
            EXPECT_EQ(std::filesystem::status(cacheDir).permissions(),
                      std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                          std::filesystem::perms::group_exec)
                << test.what;
        } else {
            EXPECT_EQ(harness::count(setup.config().log(),
                                     "The CONF cache cannot be used: its directory " + cacheDir.string()),
                      1u)
                << test.what;
        }
    }
}

TEST(ScryLog, TokenTextsStayOutOfTheLogBelowTraceLevel) {
    ScrySetup setup(Sapi::Cgi, {{"quorix.log_verbosity_level", "4"}});
    setup.script("<?php setcookie('a', 'b'); echo 'x';");
    const std::string accepted = token();
    const std::string paused = token(3600, true);
    ASSERT_TRUE(setup.collected(with_query("scrytok=" + accepted)));
    ASSERT_FALSE(setup.collected(with_header_token(paused)));
    const std::string log = setup.config().log();
    ASSERT_NE(log.find("Scry enabled"), std::string::npos) << log;
    // The signature is what makes a token: no part of the log may carry one.
    for (const std::string& text : {accepted, paused})
        EXPECT_EQ(log.find(text.substr(text.rfind('.') + 1)), std::string::npos) << log;
}

}  // namespace
