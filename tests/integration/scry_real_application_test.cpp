// A real application under Scry: Adminer, as Debian packages it, served by Apache (php-fpm
// where Apache is missing) against the private MariaDB. Logged in once, it renders each page
// the same with and without a token, and for a collected page Scry reports exactly the
// statements MariaDB's own log shows for it, in order.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "database_servers.h"
#include "scry_support.h"

namespace {

using harness::Sapi;
using harness::scry::HttpRequest;
using harness::scry::HttpResult;
using harness::scry::ScrySetup;
using Quorix::MessageType;
namespace pb = korva::protobuf;

const char* const kAdminer = "/usr/share/adminer/adminer.php";

// What differs between two renderings of one page whatever Scry does: the nonce of the
// content security policy, the random half of each CSRF token, the query times shown and
// session ids (newer Adminers show them for upload progress).
std::string normalised(const std::string& page) {
    static const std::regex nonce(R"(nonce="[^"]*")");
    static const std::regex token(R"((['"])\d+:\d+(['"]))");
    static const std::regex time(R"((class=['"]time['"][^>]*>)[^<]*)");
    static const std::regex session(R"(\b[0-9a-f]{32}\b)");
    std::string text = std::regex_replace(page, nonce, "nonce=\"N\"");
    text = std::regex_replace(text, token, "$1T$2");
    text = std::regex_replace(text, time, "$1T");
    return std::regex_replace(text, session, "S");
}

// The statements of MariaDB's general log text, in order. Only COM_QUERY ("Query") carries
// SQL the application wrote. Not counted: the protocol commands (Connect, Init DB from
// select_db, Quit) and the "SET NAMES" that mysqli::set_charset sends itself: the script
// called an API there, not a statement.
std::vector<std::string> logged_statements(const std::string& log) {
    static const std::regex entry(R"(^(?:\d{6}\s+\d{1,2}:\d{2}:\d{2})?\t+\s*\d+\s([A-Za-z ]+)\t(.*)$)");
    std::vector<std::pair<std::string, std::string>> entries;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        start = end + 1;
        std::smatch match;
        if (std::regex_match(line, match, entry)) {
            entries.emplace_back(match[1], match[2]);
        } else if (!entries.empty()) {
            entries.back().second += "\n" + line;  // a statement over several lines
        }
    }
    std::vector<std::string> statements;
    for (const auto& [command, text] : entries) {
        if (command == "Query" && text.rfind("SET NAMES ", 0) != 0) statements.push_back(text);
    }
    return statements;
}

// The browser's side: the session cookies Adminer sets, sent back with every request.
class Browser {
  public:
    explicit Browser(ScrySetup& setup) : setup_(setup) {}

    // Waits for the request's end; `collected` tells whether Scry collected it.
    HttpResult send(const HttpRequest& request, bool* collected = nullptr) {
        HttpResult result;
        const bool wasCollected = setup_.collected(with_cookies(request), &result);
        if (collected) *collected = wasCollected;
        keep_cookies(result);
        return result;
    }

  private:
    HttpRequest with_cookies(HttpRequest request) const {
        std::string cookies;
        for (const auto& [name, value] : cookies_)
            cookies += (cookies.empty() ? "" : "; ") + name + "=" + value;
        if (!cookies.empty()) request.headers["Cookie"] = cookies;
        return request;
    }

    void keep_cookies(const HttpResult& result) {
        for (const std::string& cookie : result.values("Set-Cookie")) {
            const std::string pair = cookie.substr(0, cookie.find(';'));
            const size_t equals = pair.find('=');
            if (equals != std::string::npos) cookies_[pair.substr(0, equals)] = pair.substr(equals + 1);
        }
    }

    ScrySetup& setup_;
    std::map<std::string, std::string> cookies_;
};

class ScryRealApplication : public harness::DatabaseTest {};

TEST_F(ScryRealApplication, AdminerPagesStayTheSameAndTheirStatementsAreReported) {
    if (!std::filesystem::exists(kAdminer))
        GTEST_SKIP() << "adminer is not installed (scripts/install-deps.sh)";
    const Sapi sapi = harness::sapi_available(Sapi::Apache) ? Sapi::Apache : Sapi::Fpm;
    if (!harness::sapi_available(sapi)) GTEST_SKIP() << "neither Apache nor php-fpm is installed";
    const std::string server =
        servers().variable("QUORIX_TEST_MYSQL_HOST") + ":" + servers().variable("QUORIX_TEST_MYSQL_PORT");
    const harness::ProcessResult created = harness::run(
        {"/usr/bin/mariadb", "--no-defaults", "-h", servers().variable("QUORIX_TEST_MYSQL_HOST"), "-P",
         servers().variable("QUORIX_TEST_MYSQL_PORT"), "-u", servers().variable("QUORIX_TEST_MYSQL_USER"),
         "-p" + servers().variable("QUORIX_TEST_MYSQL_PASSWORD"),
         servers().variable("QUORIX_TEST_MYSQL_DATABASE"), "-e",
         "DROP TABLE IF EXISTS t_app; CREATE TABLE t_app (id int PRIMARY KEY, name varchar(20));"
         "INSERT INTO t_app VALUES (1, 'one'), (2, 'it''s')"});
    ASSERT_EQ(created.exitCode, 0) << created.err;

    // Adminer's own notices are no part of its pages; its sessions are kept where the
    // server's user may write them.
    harness::TempDir sessions;
    std::filesystem::permissions(sessions.path(), std::filesystem::perms::all);
    ScrySetup setup(sapi, {{"display_errors", "0"}, {"session.save_path", sessions.path().string()}});
    setup.config().with_extension("mysqlnd").with_extension("mysqli");
    setup.script(std::string("<?php include '") + kAdminer + "';");
    Browser browser(setup);
    const HttpResult form = browser.send(HttpRequest{});
    ASSERT_EQ(form.status, 200) << "login page";
    // Newer Adminers want the form's CSRF token with the login too.
    std::smatch csrf;
    const std::regex tokenField(R"(name=['"]token['"] value=['"](\d+:\d+)['"])");
    ASSERT_TRUE(std::regex_search(form.body, csrf, tokenField)) << form.body;
    HttpRequest login;
    login.method = "POST";
    login.body = "token=" + csrf[1].str() + "&auth%5Bdriver%5D=server&auth%5Bserver%5D=" + server +
                 "&auth%5Busername%5D=quorix&auth%5Bpassword%5D=quorix&auth%5Bdb%5D=quorix_test";
    ASSERT_EQ(browser.send(login).status, 302) << "logged in";

    const std::string database = "server=" + server + "&username=quorix&db=quorix_test";
    for (const std::string& page : {database, database + "&select=t_app", database + "&table=t_app",
                                    database + "&edit=t_app&where%5Bid%5D=2"}) {
        HttpRequest request;
        request.query = page;
        browser.send(request);  // the first visit fills the session's caches
        const HttpResult plain = browser.send(request);
        ASSERT_EQ(plain.status, 200) << page;

        const size_t reports = setup.messages<pb::Scry::SqlQueries>(MessageType::SCRY_SQL_QUERIES).size();
        const size_t logged = servers().mysql_statement_log().size();
        request.headers["scrytok"] = harness::scry::token();
        bool collected = false;
        const HttpResult observed = browser.send(request, &collected);
        ASSERT_TRUE(collected) << page;
        EXPECT_EQ(observed.status, plain.status) << page;
        EXPECT_EQ(normalised(observed.body), normalised(plain.body)) << page;

        // The connection's Quit is the request's last entry.
        std::string log;
        EXPECT_TRUE(harness::eventually([&] {
            log = servers().mysql_statement_log().substr(logged);
            return log.find(" Quit\t") != std::string::npos;
        })) << log;
        const auto all = setup.messages<pb::Scry::SqlQueries>(MessageType::SCRY_SQL_QUERIES);
        ASSERT_EQ(all.size(), reports + 1) << page << "\n" << setup.config().log();
        std::vector<std::string> reported;
        for (const auto& query : all.back().queries()) {
            reported.push_back(query.sql());
            EXPECT_EQ(query.status(), pb::Scry::SqlQuery::STATUS_SUCCEEDED) << query.sql();
        }
        EXPECT_EQ(reported, logged_statements(log)) << page;
        EXPECT_FALSE(reported.empty()) << page;
    }
    const std::string extensionLog = setup.config().log();
    for (const char* complaint : {"Failed to call", "No Scry", "No PHP", "Invalid", "Missing"})
        EXPECT_EQ(extensionLog.find(complaint), std::string::npos) << complaint;
}

}  // namespace
