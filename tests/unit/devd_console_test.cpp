// The console: its store of requests with retention, its list filter, who may use it, and
// its HTTP face (security headers, CSRF, password, host), driven through a real client.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "cache_file_bytes.h"
#include "devd/devd_command_line.h"
#include "devd/devd_console_service.h"
#include "devd/devd_daemon.h"
#include "devd/devd_jobs_service.h"
#include "devd/devd_sqlite.h"
#include "devd_client.h"
#include "devd_jobs_support.h"
#include "korvaphp.pb.h"
#include "devd/devd_console_access.h"
#include "devd/devd_console_query.h"
#include "devd/devd_console_server.h"
#include "devd/devd_store.h"

namespace {

using Devd::Console::PasswordHash;
using Devd::Console::RequestFilter;
using Devd::Console::Retention;
using Devd::Console::Store;

// Views the string's bytes as unsigned bytes without copying, so the span is only valid while the
// string lives. A temporary string passed inside one call expression lasts long enough.
std::span<const std::uint8_t> asBytes(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// A record in the shape the store takes: its type name, the request id it belongs to, and a
// payload.
nlohmann::json record(const char* type, int requestId, nlohmann::json payload) {
    return {{"type", type}, {"request_id", requestId}, {"payload", std::move(payload)}};
}

// The records of one request: its start, its outcome, and whatever else `extra` holds.
void addRequest(Store& store, int requestId, const std::string& url, int status, int ms,
                const std::vector<nlohmann::json>& extra = {}) {
    // RINIT_DATA supplies method, URL and host, the host taken from node_name. The access_token is
    // included so the detail test can show that the store drops it.
    store.add(
        record("RINIT_DATA", requestId,
               {{"method", "GET"}, {"url", url}, {"node_name", "web1"}, {"access_token", "secret-token"}}));
    for (const auto& other : extra)
        store.add(other);
    // RSHUTDOWN_DATA comes last, after the extras. It carries the status, the duration in
    // nanoseconds (12 ms becomes 12000000) and the peak memory.
    store.add(record("RSHUTDOWN_DATA", requestId,
                     {{"http_response_code", status},
                      {"duration", {{"nanos", ms * 1000000}}},
                      {"peak_memory_usage", 2097152}}));
}

// Five records are reduced to one row. events counts the single MON_ record and rules takes its
// rule_name. trace, collected and sql are expected true after the CT_ADD_DATA and SCRY_SQL_QUERIES
// records.
TEST(ConsoleStore, SummarisesEachRequestFromItsRecords) {
    Store store("", Retention{});
    addRequest(store, 7, "/shop?id=1", 404, 12,
               {record("MON_SLOW_FUNCTION_EXEC", 7, {{"rule_name", "Slow report"}}),
                record("SCRY_SQL_QUERIES", 7, {{"queries", nlohmann::json::array()}}),
                {{"type", "CT_ADD_DATA"},
                 {"request_id", 7},
                 {"payload", nullptr},
                 {"trace", {{"checkpoints", {}}}}}});
    // Every test here flushes the store before reading it back through requests() or request().
    store.flush();
    const auto page = store.requests({});
    ASSERT_EQ(page.total, 1);
    const auto& row = page.rows.at(0);
    EXPECT_EQ(row.method, "GET");
    EXPECT_EQ(row.url, "/shop?id=1");
    EXPECT_EQ(row.host, "web1");
    EXPECT_EQ(row.status, 404);
    // 12000000 nanoseconds read back as 12.0 ms. durationMs is optional, so value_or(0) makes a
    // missing duration fail the comparison instead of throwing.
    EXPECT_DOUBLE_EQ(row.durationMs.value_or(0), 12.0);
    EXPECT_EQ(row.peakMemory, 2097152);
    EXPECT_EQ(row.events, 1);
    EXPECT_EQ(row.rules, "Slow report");
    EXPECT_TRUE(row.trace);
    EXPECT_TRUE(row.collected);
    EXPECT_TRUE(row.sql);

    const auto detail = store.request(row.id);
    ASSERT_TRUE(detail);
    // The detail keeps all five records in the order they were added: RINIT_DATA, the three
    // extras, then RSHUTDOWN_DATA.
    ASSERT_EQ(detail->records.size(), 5u);
    EXPECT_EQ(detail->records[0]["type"], "RINIT_DATA");
    // Tokens are credentials: never stored.
    EXPECT_FALSE(detail->records[0]["payload"].contains("access_token"));
}

// A bare RINIT carrying an id already in use begins a new request. The second set of records then
// fills a second row instead of overwriting the first.
TEST(ConsoleStore, AReusedRequestIdStartsANewRequestAtItsStart) {
    Store store("", Retention{});
    addRequest(store, 1, "/first", 200, 1);
    store.add(record("RINIT", 1, nullptr));  // opens the next request, whose facts follow
    addRequest(store, 1, "/second", 500, 2);
    store.flush();
    const auto page = store.requests({});
    ASSERT_EQ(page.total, 2);
    // Rows are listed newest first, so index 0 is the request opened by the second RINIT.
    EXPECT_EQ(page.rows[0].url, "/second");
    EXPECT_EQ(page.rows[0].status, 500);
    EXPECT_EQ(page.rows[1].status, 200);
}

// One retention setting and how many of the twenty requests inserted below should remain.
struct RetentionCase {
    const char* name;
    Retention retention;
    std::int64_t kept;  // 0: as many as fit the size bound
};

class ConsoleRetention : public testing::TestWithParam<RetentionCase> {};

TEST_P(ConsoleRetention, KeepsTheNewestWithinEveryBound) {
    const auto& bounds = GetParam();
    Store store("", bounds.retention);
    // Each request is flushed on its own, so the store receives twenty separate writes rather than
    // one batch.
    for (int i = 1; i <= 20; ++i) {
        addRequest(store, i, "/page/" + std::to_string(i), 200, i);
        store.flush();
    }
    const auto page = store.requests({});
    // Whatever the bound, the newest request, /page/20, is always kept.
    EXPECT_EQ(page.rows.front().url, "/page/20");
    if (bounds.kept) {
        EXPECT_EQ(page.total, bounds.kept);
    } else {
        // Under the size bound the stored bytes stay within maxBytes. Adding one more row the size
        // of the oldest kept one would exceed it, so the store keeps as many as fit, not fewer.
        // Between 2 and 19 requests remain.
        EXPECT_LE(store.storedBytes(), bounds.retention.maxBytes);
        EXPECT_GT(store.storedBytes() + page.rows.back().bytes, bounds.retention.maxBytes);  // no more fit
        EXPECT_GT(page.total, 1);
        EXPECT_LT(page.total, 20);
    }
}

// "count" allows 5 requests with generous other bounds. "size" allows 100 requests but only 1000
// bytes. The default Retention must keep all 20. The lambda names each instance after its case,
// for example Bounds/ConsoleRetention.KeepsTheNewestWithinEveryBound/count.
INSTANTIATE_TEST_SUITE_P(Bounds, ConsoleRetention,
                         testing::Values(RetentionCase{"count", {5, std::chrono::hours(1), 1 << 30, 100}, 5},
                                         RetentionCase{"size", {100, std::chrono::hours(1), 1000, 100}, 0},
                                         RetentionCase{"none_reached", Retention{}, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// Three requests lasting 5, 50 and 100 ms, only the last with a rule hit. Each filter below
// selects on one field at a time.
TEST(ConsoleStore, FiltersAndPagesOnTheServer) {
    Store store("", Retention{});
    addRequest(store, 1, "/a%b", 200, 5);
    addRequest(store, 2, "/axb", 200, 50);
    addRequest(store, 3, "/other", 500, 100, {record("MON_PHP_ERROR", 3, {{"rule_name", "Errors"}})});
    store.flush();
    const auto urls = [&](RequestFilter filter) {
        std::string seen;
        for (const auto& row : store.requests(filter).rows)
            seen += row.url + " ";
        return seen;
    };
    RequestFilter filter;
    filter.urlText = "a%b";  // a literal %, not a wildcard
    EXPECT_EQ(urls(filter), "/a%b ");
    filter = {};
    filter.status = 500;
    EXPECT_EQ(urls(filter), "/other ");
    filter = {};
    filter.minDurationMs = 50;
    // minDurationMs is inclusive, so the 50 ms request qualifies. The results come newest first.
    EXPECT_EQ(urls(filter), "/other /axb ");
    filter = {};
    filter.rule = "Errors";
    EXPECT_EQ(urls(filter), "/other ");
    filter = {};
    filter.perPage = 2;
    filter.page = 2;
    // With two rows per page, page 2 holds only the oldest request. total still counts all three
    // matches, not just the rows of this page.
    EXPECT_EQ(urls(filter), "/a%b ");
    EXPECT_EQ(store.requests(filter).total, 3);
}

// "URL contains" goes through a trigram index for texts of three characters or more; what it
// finds is what a scan of every row finds.
TEST(ConsoleStore, FindsUrlTextAsAScanWould) {
    // A bound of five requests with six added, so the first is dropped. Its URL would otherwise
    // add a match to the first two cases.
    Store store("", Retention{5, std::chrono::hours(1), 1 << 30, 100});
    addRequest(store, 1, "/gone/product.php?id=42", 200, 1);  // removed by retention below
    const std::vector<std::string> urls = {"/shop/Product.php?id=42", "/shop/product.php?id=4242",
                                           "/say?q=a\"b", "/ünïcode/straße", "/id"};
    for (std::size_t i = 0; i < urls.size(); ++i)
        addRequest(store, static_cast<int>(i) + 2, urls[i], 200, 1);
    store.flush();
    // "product.php?id=42" and "PRODUCT" each match both /shop URLs regardless of case; the second
    // URL matches because id=4242 contains id=42. "id" matches the two id= URLs and /id.
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"product.php?id=42", 2},  // the middle of a URL, either case
        {"PRODUCT", 2},
        {"a\"b", 1},  // a quote of the index's query syntax
        {"straße", 1},
        {"id", 3},  // too short for the index: scanned
        {"%", 0},
        {"nothing like it", 0},
    };
    for (const auto& [text, expected] : cases) {
        RequestFilter filter;
        filter.urlText = text;
        // The count and the returned rows must agree, whichever path the search takes.
        EXPECT_EQ(store.requests(filter).total, expected) << text;
        EXPECT_EQ(store.requests(filter).rows.size(), static_cast<std::size_t>(expected)) << text;
    }
}

// The file is made holding only the requests table and one row, with no index. The search must
// still find that row once Store opens the file.
TEST(ConsoleStore, IndexesTheUrlsOfAStoreMadeBeforeItsIndex) {
    const std::string path = testing::TempDir() + "console-before-index.db";
    // Deletes any file left by an earlier run, so the CREATE TABLE below does not meet an existing
    // table.
    std::remove(path.c_str());
    {
        Devd::Sqlite::Connection old(path, Devd::Sqlite::Threads::One);
        old.execute(
            "CREATE TABLE requests (id INTEGER PRIMARY KEY AUTOINCREMENT, request_ref INTEGER NOT NULL, "
            "received_ms INTEGER NOT NULL, method TEXT NOT NULL DEFAULT '', url TEXT NOT NULL DEFAULT '', "
            "host TEXT NOT NULL DEFAULT '', status INTEGER, duration_ms REAL, peak_memory INTEGER, "
            "events INTEGER NOT NULL DEFAULT 0, trace INTEGER NOT NULL DEFAULT 0, collected INTEGER NOT NULL "
            "DEFAULT 0, has_sql INTEGER NOT NULL DEFAULT 0, rules TEXT NOT NULL DEFAULT '', bytes INTEGER "
            "NOT "
            "NULL DEFAULT 0);"
            "INSERT INTO requests (request_ref, received_ms, url) VALUES (1, 1, '/kept/before.php');");
    }
    // A maximum age of about a hundred years keeps the row, whose received_ms is 1, from being
    // expired as old when the store opens.
    Store store(path, Retention{100, std::chrono::hours(24 * 365 * 100), 1 << 30, 100});
    RequestFilter filter;
    filter.urlText = "before.php";
    EXPECT_EQ(store.requests(filter).total, 1);
    std::remove(path.c_str());
}

// Query parameters as an HTTP request delivers them, repeats allowed, together with the expected
// error text.
struct FilterCase {
    std::multimap<std::string, std::string> parameters;
    std::string error;  // empty: accepted
};

class ConsoleFilterParameters : public testing::TestWithParam<FilterCase> {};

TEST_P(ConsoleFilterParameters, AcceptsOrNamesTheBadOne) {
    std::string error;
    const auto filter = Devd::Console::parseRequestFilter(GetParam().parameters, error);
    // A filter comes back exactly when no error is expected, and error stays empty on success.
    EXPECT_EQ(filter.has_value(), GetParam().error.empty());
    EXPECT_EQ(error, GetParam().error);
}

// Markup in url is accepted as plain text, and min_ms may be fractional. An empty status counts as
// absent, and unknown parameters are ignored. Pages start at 1, per_page stops at 500, and a url
// of 1001 characters is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleFilterParameters,
    testing::Values(FilterCase{{{"url", "<script>"}, {"status", "404"}, {"min_ms", "1.5"}, {"page", "2"}},
                               ""},
                    FilterCase{{{"status", ""}, {"unknown", "x"}}, ""},
                    FilterCase{{{"status", "4o4"}}, "status: not a status code"},
                    FilterCase{{{"status", "99"}}, "status: not a status code"},
                    FilterCase{{{"min_ms", "-1"}}, "min_ms: not a duration in milliseconds"},
                    FilterCase{{{"min_ms", "nan"}}, "min_ms: not a duration in milliseconds"},
                    FilterCase{{{"page", "0"}}, "page: not a page number"},
                    FilterCase{{{"per_page", "501"}}, "per_page: not between 1 and 500"},
                    FilterCase{{{"since", "yesterday"}}, "since: not a time in milliseconds"},
                    FilterCase{{{"url", std::string(1001, 'x')}}, "url: too long"}));

TEST(ConsoleAccess, KnowsLoopbackAddresses) {
    for (const char* host : {"127.0.0.1", "127.8.9.10", "::1", "localhost"})
        EXPECT_TRUE(Devd::Console::isLoopback(host)) << host;
    for (const char* host : {"0.0.0.0", "192.168.1.2", "::", "example.com", "", "127.0.0.1.example.com"})
        EXPECT_FALSE(Devd::Console::isLoopback(host)) << host;
}

// The stored text does not contain the password. parse accepts a trailing newline, as a file would
// hold it. matches is exact and case-sensitive, and refuses the empty string.
TEST(ConsoleAccess, APasswordIsStoredHashedAndChecked) {
    const auto made = PasswordHash::make("correct horse");
    EXPECT_EQ(made.text().find("correct"), std::string::npos);
    std::string error;
    const auto read = PasswordHash::parse(made.text() + "\n", error);
    ASSERT_TRUE(read) << error;
    EXPECT_TRUE(read->matches("correct horse"));
    EXPECT_FALSE(read->matches("correct horsE"));
    EXPECT_FALSE(read->matches(""));
}

// Each text breaks the dollar-separated form in one place: no fields at all, a zero, non-numeric
// or oversized iteration count, a non-hex third field, a fourth field of 4 characters instead of
// 64, another scheme, or an extra field.
TEST(ConsoleAccess, RefusesWhatIsNoPasswordHash) {
    const std::string hash(64, 'a');
    for (const std::string& text :
         std::vector<std::string>{"secret", "pbkdf2-sha256$0$00$" + hash, "pbkdf2-sha256$x$00$" + hash,
                                  "pbkdf2-sha256$1000$0g$" + hash, std::string("pbkdf2-sha256$1000$00$abcd"),
                                  "md5$1000$00$" + hash, "pbkdf2-sha256$99999999999$00$" + hash,
                                  "pbkdf2-sha256$1000$00$" + hash + "$x"}) {
        std::string error;
        EXPECT_FALSE(PasswordHash::parse(text, error)) << text;
        EXPECT_FALSE(error.empty());
    }
}

// Only the Basic scheme is read. The password is everything after the first colon of the decoded
// text, so it may itself hold colons. Text that does not decode, or no colon at all, gives
// nullopt.
TEST(ConsoleAccess, ReadsBasicCredentials) {
    EXPECT_EQ(Devd::Console::basicPassword("Basic dXNlcjpwYXNz"), "pass");    // user:pass
    EXPECT_EQ(Devd::Console::basicPassword("Basic OmE6Yg=="), "a:b");         // :a:b
    EXPECT_EQ(Devd::Console::basicPassword("Basic dXNlcg=="), std::nullopt);  // no colon
    EXPECT_EQ(Devd::Console::basicPassword("Bearer dXNlcjpwYXNz"), std::nullopt);
    EXPECT_EQ(Devd::Console::basicPassword("Basic !!!!"), std::nullopt);
    EXPECT_EQ(Devd::Console::basicPassword(""), std::nullopt);
}

// Bracketed IPv6 hosts lose their brackets and port 0 is accepted. A missing host or port, a port
// above 65535 or below 0, an unclosed bracket or a non-numeric port gives nullopt.
TEST(ConsoleAccess, SplitsAddresses) {
    EXPECT_EQ(Devd::Console::splitAddress("127.0.0.1:8090"),
              (std::pair<std::string, int>{"127.0.0.1", 8090}));
    EXPECT_EQ(Devd::Console::splitAddress("[::1]:0"), (std::pair<std::string, int>{"::1", 0}));
    EXPECT_EQ(Devd::Console::splitAddress("localhost:80"), (std::pair<std::string, int>{"localhost", 80}));
    for (const char* bad : {"127.0.0.1", ":80", "host:", "host:70000", "host:-1", "[::1:80", "127.0.0.1:x"})
        EXPECT_EQ(Devd::Console::splitAddress(bad), std::nullopt) << bad;
}

// A console on a free loopback port over an in-memory store.
class ConsoleServer : public testing::Test {
  protected:
    // config reports the current id with "{}". saveConfig refuses the text "bad" and otherwise
    // raises the id by one. mintToken returns the ttl inside its token, so a response shows the
    // ttl reached the hook.
    void SetUp() override {
        hooks_.config = [this] { return std::pair<std::uint32_t, std::string>{configId_, "{}"}; };
        hooks_.saveConfig = [this](const std::string& text,
                                   std::string& error) -> std::optional<std::uint32_t> {
            if (text == "bad") {
                error = "not JSON";
                return std::nullopt;
            }
            return ++configId_;
        };
        hooks_.mintToken = [](long long ttl, std::string&) {
            return std::optional<std::string>("token-" + std::to_string(ttl));
        };
    }

    // Each call builds a new server over the same store and hooks, replacing any earlier one.
    bool start(Devd::Console::Settings settings, std::string& error) {
        server_ = std::make_unique<Devd::Console::Server>(store_, hooks_);
        return server_->start(settings, error);
    }
    void startOnLoopback() {
        std::string error;
        // Port 0 lets the system pick a free port, which port() then reports. No password file is
        // given, which the loopback address allows.
        ASSERT_TRUE(start({"127.0.0.1:0", "", "", {}}, error)) << error;
    }
    // A fresh client on whichever port the server bound.
    httplib::Client client() { return httplib::Client("127.0.0.1", server_->port()); }
    // The session endpoint hands out the CSRF token. This returns an empty string when no response
    // arrives.
    std::string csrf() {
        auto response = client().Get("/api/session");
        return response ? nlohmann::json::parse(response->body).value("csrf", "") : "";
    }

    Store store_{"", Retention{}};
    Devd::Console::Hooks hooks_;
    // Starting at 4 means the first accepted save returns 5, as the CSRF test expects.
    std::uint32_t configId_ = 4;
    std::unique_ptr<Devd::Console::Server> server_;
};

// The policy allows scripts only from the page's own origin and no inline script, and the HTML
// holds no script element. Each asset the page loads must be served with 200.
TEST_F(ConsoleServer, ServesPagesUnderAPolicyWithoutInlineScript) {
    startOnLoopback();
    auto page = client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    const std::string policy = page->get_header_value("Content-Security-Policy");
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(page->body.find("<script>"), std::string::npos);  // scripts come from files only
    for (const char* asset : {"/app.js", "/app.css", "/dygraph.js"}) {
        auto response = client().Get(asset);
        ASSERT_TRUE(response) << asset;
        EXPECT_EQ(response->status, 200) << asset;
    }
}

// The URL holds markup to show that it comes back as the same text inside the JSON. A bad status
// parameter gives 400 and an unknown id 404.
TEST_F(ConsoleServer, ListsStoredRequestsAsJson) {
    addRequest(store_, 3, "/<script>alert(1)</script>", 200, 4);
    store_.flush();
    startOnLoopback();
    auto response = client().Get("/api/requests?url=script&per_page=10");
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200);
    const auto body = nlohmann::json::parse(response->body);
    EXPECT_EQ(body["total"], 1);
    EXPECT_EQ(body["rows"][0]["url"], "/<script>alert(1)</script>");
    EXPECT_EQ(response->get_header_value("Content-Type"), "application/json");
    auto bad = client().Get("/api/requests?status=x");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    // dump() of the numeric id gives its digits for the path.
    auto detail = client().Get("/api/requests/" + body["rows"][0]["id"].dump());
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->status, 200);
    EXPECT_EQ(client().Get("/api/requests/999")->status, 404);
}

// A POST without the header, or with a token other than the session's, gets 403 and never reaches
// saveConfig (configId_ stays 4). With the right token the new id comes back. A text the hook
// refuses gives 422 with the hook's error.
TEST_F(ConsoleServer, ChangesStateOnlyThroughAPostWithItsCsrfToken) {
    startOnLoopback();
    const std::string body = R"({"text": "{}"})";
    auto without = client().Post("/api/config", body, "application/json");
    ASSERT_TRUE(without);
    EXPECT_EQ(without->status, 403);
    EXPECT_EQ(configId_, 4u);
    auto wrong =
        client().Post("/api/config", httplib::Headers{{"X-CSRF-Token", "0123"}}, body, "application/json");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403);
    auto right =
        client().Post("/api/config", httplib::Headers{{"X-CSRF-Token", csrf()}}, body, "application/json");
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 200);
    EXPECT_EQ(nlohmann::json::parse(right->body)["id"], 5);
    auto invalid = client().Post("/api/config", httplib::Headers{{"X-CSRF-Token", csrf()}},
                                 R"({"text": "bad"})", "application/json");
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->status, 422);
    EXPECT_EQ(nlohmann::json::parse(invalid->body)["error"], "not JSON");
    // The token endpoint sits behind the same CSRF check. "token-600" shows the ttl from the body
    // reached mintToken.
    auto token = client().Post("/api/token", httplib::Headers{{"X-CSRF-Token", csrf()}}, R"({"ttl": 600})",
                               "application/json");
    ASSERT_TRUE(token);
    EXPECT_EQ(nlohmann::json::parse(token->body)["token"], "token-600");
}

// A Host header with a non-loopback name gets 403 even though the connection itself is made over
// loopback.
TEST_F(ConsoleServer, AnswersOnlyToLoopbackHostNames) {
    startOnLoopback();
    auto rebound = client().Get("/api/session", httplib::Headers{{"Host", "attacker.example:8090"}});
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);
}

// Starting fails on a non-loopback address without a password file, and the error names the option
// that would allow it.
TEST_F(ConsoleServer, RefusesAnotherAddressThanLoopbackWithoutAPassword) {
    std::string error;
    EXPECT_FALSE(start({"0.0.0.0:0", "", "", {}}, error));
    EXPECT_EQ(error,
              "the console listens on 0.0.0.0, which is not a loopback address: give it a password with "
              "--console-password-file");
}

// The file holds a hash made by PasswordHash, followed by a newline. Without credentials the reply
// is 401 with a Basic challenge. A wrong password also gets 401, and the right one 200.
TEST_F(ConsoleServer, AsksForThePasswordWhenItHasOne) {
    CacheFileBytes::TempDirectory directory;
    const std::string path = directory.file("password");
    std::ofstream(path) << PasswordHash::make("s3cret").text() << "\n";
    std::string error;
    ASSERT_TRUE(start({"127.0.0.1:0", path, "", {}}, error)) << error;
    auto none = client().Get("/api/session");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 401);
    EXPECT_NE(none->get_header_value("WWW-Authenticate").find("Basic"), std::string::npos);
    auto wrongClient = client();
    wrongClient.set_basic_auth("me", "guess");
    EXPECT_EQ(wrongClient.Get("/api/session")->status, 401);
    auto rightClient = client();
    rightClient.set_basic_auth("me", "s3cret");
    EXPECT_EQ(rightClient.Get("/api/session")->status, 200);
}

// Content that does not parse as a hash stops the start. The error names the file's path rather
// than the non-loopback address.
TEST_F(ConsoleServer, RefusesAPasswordFileWithoutAHash) {
    CacheFileBytes::TempDirectory directory;
    const std::string path = directory.file("password");
    std::ofstream(path) << "plain text\n";
    std::string error;
    EXPECT_FALSE(start({"0.0.0.0:0", path, "", {}}, error));
    EXPECT_EQ(error,
              "--console-password-file " + path + ": not a password hash of quorix-devd console-password");
}

// A daemon on free loopback ports with its console.
Devd::Options consoleOptions() {
    // Wildcard ports for both ZMQ endpoints and port 0 for the console, so each daemon binds
    // whatever ports are free.
    Devd::Options options;
    options.endpoint = "tcp://127.0.0.1:*";
    options.pubEndpoint = "tcp://127.0.0.1:*";
    options.console.address = "127.0.0.1:0";
    return options;
}

// A RINIT_DATA sent over ZMQ must reach the console's store. The row may show up only after the
// ACK, so the HTTP API is polled every 10 ms for up to ten seconds.
TEST(ConsoleDaemon, KeepsWhatTheDaemonReceivesAndServesIt) {
    Devd::Daemon daemon(consoleOptions());
    ASSERT_TRUE(daemon.start()) << daemon.error();
    ZMQ::Context context;
    DevdClient client(context, daemon.endpoint());
    korva::protobuf::KorvaPHP::RInitData data;
    data.set_url("/from-php?<b>");
    auto message = Quorix::ScryMessageWithId::fromProto(Quorix::MessageType::RINIT_DATA, 0, data);
    message.setExternalId(9);
    ASSERT_EQ(client.exchange(std::move(message)).type(), Quorix::MessageType::ACK);

    ASSERT_TRUE(daemon.console());
    httplib::Client http("127.0.0.1", daemon.console()->port());
    nlohmann::json rows;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         rows.empty() && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
        if (auto response = http.Get("/api/requests")) rows = nlohmann::json::parse(response->body)["rows"];
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["url"], "/from-php?<b>");
    daemon.stop();
}

// The Jobs page's data and actions through a daemon's console: a recurring job with its
// next runs, a queue suspended and resumed, a job deleted with its history kept.
TEST(ConsoleDaemon, ShowsJobsAndActsOnThemThroughCsrfGuardedPosts) {
    using devd_jobs_test::job;
    using devd_jobs_test::text;
    // The job is queued straight through the jobs service with the cron "0 3 1 1 *" (03:00 on 1
    // January), so its next runs fall a year apart. Its name holds markup to show it comes back as
    // the same text.
    Devd::Daemon daemon(consoleOptions());
    ASSERT_TRUE(daemon.start()) << daemon.error();
    const auto queued =
        daemon.jobs().answer(Quorix::MessageType::JQ_QUEUE_JOB,
                             asBytes(job(0, "http://example.com/report", 0,
                                         {{korva::protobuf::JQ::AttrList::JOB_CRON, text("0 3 1 1 *")},
                                          {korva::protobuf::JQ::AttrList::JOB_NAME, text("<b>yearly</b>")}})
                                         .SerializeAsString()));
    ASSERT_EQ(queued.type, Quorix::MessageType::JQ_JOB) << queued.payload;

    httplib::Client http("127.0.0.1", daemon.console()->port());
    // get yields null JSON for a missing response or any status but 200. The checks then fail on
    // the lookups instead of the parse throwing.
    const auto get = [&](const std::string& path) {
        auto response = http.Get(path);
        return response && response->status == 200 ? nlohmann::json::parse(response->body) : nlohmann::json();
    };
    const std::string csrf = get("/api/session").value("csrf", "");
    // post sends an empty JSON object, with or without the session's CSRF token. It returns the
    // status, or 0 when no response came.
    const auto post = [&](const std::string& path, bool withToken = true) {
        auto response =
            http.Post(path, withToken ? httplib::Headers{{"X-CSRF-Token", csrf}} : httplib::Headers{}, "{}",
                      "application/json");
        return response ? response->status : 0;
    };

    auto listed = get("/api/jobs");
    ASSERT_EQ(listed["jobs"].size(), 1u) << listed.dump();
    const auto listedJob = listed["jobs"][0];
    EXPECT_EQ(listedJob["name"], "<b>yearly</b>");
    EXPECT_EQ(listedJob["cron"], "0 3 1 1 *");
    // Three next runs are listed. Consecutive ones lie 365 days apart, give or take a day, which
    // leaves room for leap years.
    ASSERT_EQ(listedJob["next_runs"].size(), 3u);
    EXPECT_NEAR(listedJob["next_runs"][1].get<double>() - listedJob["next_runs"][0].get<double>(),
                365.0 * 24 * 3600, 24 * 3600.0);
    // dump() turns the numeric ids into path segments.
    const std::string queue = "/api/queues/" + listedJob["queue_id"].dump();
    const std::string jobPath = "/api/jobs/" + listedJob["id"].dump();

    // Each action is first tried without the token, which must give 403.
    EXPECT_EQ(post(queue + "/suspend", false), 403);
    EXPECT_EQ(post(queue + "/suspend"), 200);
    EXPECT_EQ(get("/api/jobs")["queues"][0]["suspended"], true);
    // Suspending the queue shows on its job as STATUS_SUSPENDED.
    EXPECT_EQ(get(jobPath)["status"], "STATUS_SUSPENDED");
    EXPECT_EQ(post(queue + "/resume"), 200);
    EXPECT_EQ(get("/api/jobs")["queues"][0]["suspended"], false);
    // An unknown queue or job id gives 404, for actions and reads alike.
    EXPECT_EQ(post("/api/queues/999/suspend"), 404);

    EXPECT_EQ(post(jobPath + "/delete", false), 403);
    EXPECT_EQ(post(jobPath + "/delete"), 200);
    EXPECT_EQ(post("/api/jobs/999/delete"), 404);
    EXPECT_EQ(http.Get("/api/jobs/999")->status, 404);
    // The removal's history entry may arrive after the 200 response. The job is therefore polled
    // until two entries show or ten seconds pass.
    nlohmann::json shown;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
        shown = get(jobPath);
        if (shown["history"].size() >= 2) break;
    }
    // A deleted job can still be fetched: it shows STATUS_REMOVED and both events, queued then
    // removed.
    EXPECT_EQ(shown["status"], "STATUS_REMOVED");
    ASSERT_EQ(shown["history"].size(), 2u) << shown.dump();
    EXPECT_EQ(shown["history"][0]["event"]["event"], "JOB_QUEUED");
    EXPECT_EQ(shown["history"][1]["event"]["event"], "JOB_REMOVED");
    daemon.stop();
}

// Options are read in both the "--name value" and the "--name=value" form. --console-max-age is in
// seconds, and --console-max-mb in mebibytes, so 2 becomes 2 << 20 bytes. --console-keep refuses
// 0. The help text must mention every option and the console-password command.
TEST(ConsoleOptions, SetTheConsoleAndItsRetention) {
    std::string error;
    const auto line =
        Devd::parseCommandLine({"--console", "127.0.0.1:8090", "--console-password-file=p", "--console-db",
                                "c.db", "--console-keep=5", "--console-max-age", "60", "--console-max-mb=2"},
                               error);
    ASSERT_TRUE(line) << error;
    const auto& console = line->options.console;
    EXPECT_EQ(console.address, "127.0.0.1:8090");
    EXPECT_EQ(console.passwordFile, "p");
    EXPECT_EQ(console.storePath, "c.db");
    EXPECT_EQ(console.retention.maxRequests, 5);
    EXPECT_EQ(console.retention.maxAge, std::chrono::seconds(60));
    EXPECT_EQ(console.retention.maxBytes, 2 << 20);
    EXPECT_FALSE(Devd::parseCommandLine({"--console-keep", "0"}, error));
    EXPECT_EQ(error, "--console-keep: expects a whole number from 1 to 10000000");
    for (const char* option : {"--console", "--console-password-file", "--console-db", "--console-keep",
                               "--console-max-age", "--console-max-mb", "console-password"})
        EXPECT_NE(Devd::helpText().find(option), std::string::npos) << option;
}

}  // namespace
