// Every request of a supported SAPI reaches the daemon as RINIT ... RSHUTDOWN
// under the daemon's own request id, HEAD and OPTIONS requests are announced but
// not observed, and scripts behave as without the extension.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "daemon_fixture.h"
#include "engine_probe.h"
#include "php_harness.h"

namespace {

using harness::CgiRequest;
using harness::DaemonFixture;
using harness::PhpConfig;
using harness::TempDir;
using Quorix::MessageType;

// Runs PHP requests against a DaemonFixture and checks the messages grouped by request id. A CGI
// request must yield exactly RINIT then RSHUTDOWN under a daemon-assigned id, whether the script
// ends normally or runs out of memory. The Site interface then lets the same three tests run on
// cgi-fcgi, cli-server, fpm-fcgi and apache2handler. Those tests check that each request gets its
// own id, that HEAD and OPTIONS requests are announced while the probe sees no function entries,
// and that a catalogue of scripts gives the same status, headers, body and exit code with and
// without the extension. parse_response normalises every server's output and drops headers that
// change between runs. kScript prints "42 OK" and sets X-Test, which the tests look for.
constexpr const char* kScript = R"(<?php
function twice($x) { return $x * 2; }
header("X-Test: yes");
echo twice(21), " ", strtoupper("ok"), "\n";
)";

// A request ends with RSHUTDOWN under the daemon's id however the script ends.
struct CgiEnding {
    const char* name;
    const char* script;
    const char* output;
    // The exit code php-cgi must end with: 0 normally, 255 after the out-of-memory fatal error.
    int exitCode;
};

class RequestLifecycle : public testing::TestWithParam<CgiEnding> {};

TEST_P(RequestLifecycle, CgiRequestIsAnnouncedAndClosedUnderTheDaemonsId) {
    DaemonFixture daemon;
    TempDir dir;
    PhpConfig config(dir);
    daemon.connect(config);
    const auto script = dir.write("index.php", GetParam().script).string();

    const auto result = harness::run_cgi(config, CgiRequest(script));
    ASSERT_EQ(result.exitCode, GetParam().exitCode) << result.err;
    EXPECT_NE(result.out.find(GetParam().output), std::string::npos) << result.out;

    // Waits for the closing message so the checks below see the whole request.
    ASSERT_TRUE(daemon.wait_for(MessageType::RSHUTDOWN)) << config.log();
    const auto rinit = daemon.of_type(MessageType::RINIT);
    ASSERT_EQ(rinit.size(), 1u);
    ASSERT_TRUE(rinit[0].requestId.has_value());
    // Only bit 31 is tested: an id of 5 passes, while 0x80000005 fails.
    EXPECT_EQ(*rinit[0].requestId & 0x80000000u, 0u) << "forwarded under the daemon's id";
    // Exactly RINIT then RSHUTDOWN under that id, with nothing else and nothing twice.
    EXPECT_EQ(daemon.types_of_request(*rinit[0].requestId), (std::vector<std::string>{"RINIT", "RSHUTDOWN"}));
}

// An 8M memory limit cannot hold a 10-million-element array, so the script dies with PHP's memory
// error and exit code 255, yet RSHUTDOWN must still arrive.
INSTANTIATE_TEST_SUITE_P(Endings, RequestLifecycle,
                         testing::Values(CgiEnding{"Normally", kScript, "42 OK", 0},
                                         CgiEnding{"OutOfMemory", R"(<?php
ini_set('memory_limit', '8M');
function fill() { return array_fill(0, 10000000, 1); }
fill();
)",
                                                   "Allowed memory size", 255}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

using harness::fs::path;

// What a client sees of one response, comparable between two servers.
struct Response {
    int status = 0;
    // Header lines keep their order. A raw Status: line stays among them, while an HTTP/ status
    // line does not.
    std::vector<std::string> headers;  // in order, without the ones that differ per run
    std::string body;
    int exitCode = 0;  // of php-cgi; 0 for servers
};

// A case-sensitive prefix match. These headers change between runs or between servers, so they
// would make two responses unequal.
bool varies_per_run(const std::string& header) {
    for (const char* name : {"Date:", "Host:", "Connection:", "Keep-Alive:"}) {
        if (header.rfind(name, 0) == 0) return true;
    }
    return false;
}

// Splits "headers CRLF CRLF body" as a CGI program or curl -i prints it.
Response parse_response(const std::string& raw, int exitCode) {
    Response response;
    response.exitCode = exitCode;
    // CGI output without a Status header means 200, so that is the default.
    response.status = 200;
    const auto split = raw.find("\r\n\r\n");
    // With no blank line, substr(0, npos) keeps the whole text as head and the body stays empty.
    const std::string head = raw.substr(0, split);
    if (split != std::string::npos) response.body = raw.substr(split + 4);
    std::istringstream lines(head);
    for (std::string line; std::getline(lines, line);) {
        // getline splits on '\n' only, so the '\r' of CRLF is stripped here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("HTTP/", 0) == 0) {
            // "HTTP/1.1 404 Not Found" gives 404, the number after the first space. The line is
            // not kept, so differing protocol versions do not make headers unequal.
            response.status = std::atoi(line.c_str() + line.find(' ') + 1);
            continue;
        }
        // "Status: 404 Not Found" gives 404. This line is also kept among the headers.
        if (line.rfind("Status: ", 0) == 0) response.status = std::atoi(line.c_str() + 8);
        if (!varies_per_run(line)) response.headers.push_back(line);
    }
    return response;
}

// One SAPI serving the scripts of a directory.
class Site {
  public:
    virtual ~Site() = default;
    virtual Response request(const std::string& script, const std::string& method) = 0;
};

// Starts one php-cgi process per request. It keeps a reference to the configuration, which must
// outlive it.
class CgiSite : public Site {
  public:
    CgiSite(const PhpConfig& config, path docroot) : config_(config), docroot_(std::move(docroot)) {}
    Response request(const std::string& script, const std::string& method) override {
        const auto result = harness::run_cgi(config_, CgiRequest((docroot_ / script).string(), method));
        return parse_response(result.out, result.exitCode);
    }

  private:
    const PhpConfig& config_;
    path docroot_;
};

class FpmSite : public Site {
  public:
    FpmSite(const PhpConfig& config, const TempDir& dir, path docroot)
        : pool_(config, dir, 2), docroot_(std::move(docroot)) {}
    Response request(const std::string& script, const std::string& method) override {
        // FPM reports no exit code per request, so 0 is recorded, as for servers.
        return parse_response(pool_.request(CgiRequest((docroot_ / script).string(), method)).out, 0);
    }

  private:
    harness::FpmPool pool_;
    path docroot_;
};

template <typename Server>
class HttpSite : public Site {
  public:
    // Forwards all arguments to the server's constructor, so each server type keeps its own
    // signature.
    template <typename... Args>
    explicit HttpSite(Args&&... args) : server_(std::forward<Args>(args)...) {}
    Response request(const std::string& script, const std::string& method) override {
        // curl waits for a body after -X HEAD; -I asks for the headers only.
        const std::vector<std::string> args =
            method == "HEAD" ? std::vector<std::string>{"-I"} : std::vector<std::string>{"-X", method};
        const auto response = server_.get("/" + script, args);
        // Joins the headers and body with a blank line again so parse_response handles them as it
        // does CGI output.
        return parse_response(response.headers + "\r\n\r\n" + response.body, 0);
    }

  private:
    Server server_;
};

struct SapiCase {
    const char* name;
    // A site serving `docroot` with `config`; `dir` holds the server's own files.
    std::function<std::unique_ptr<Site>(const PhpConfig& config, const TempDir& dir, const path& docroot)>
        open;
    // Lets a test skip a SAPI whose server is not installed.
    bool (*available)();
};

// Used by the SAPIs that need nothing beyond PHP itself.
bool always() {
    return true;
}

// Only apache2handler receives `dir` for its own server files. The other factories ignore it.
const SapiCase kSapis[] = {
    {"cgi-fcgi",
     [](const PhpConfig& config, const TempDir&, const path& docroot) {
         return std::make_unique<CgiSite>(config, docroot);
     },
     always},
    {"cli-server",
     [](const PhpConfig& config, const TempDir&, const path& docroot) {
         return std::make_unique<HttpSite<harness::BuiltinServer>>(config, docroot);
     },
     always},
    {"fpm-fcgi",
     [](const PhpConfig& config, const TempDir& dir, const path& docroot) {
         return std::make_unique<FpmSite>(config, dir, docroot);
     },
     harness::FpmPool::available},
    {"apache2handler",
     [](const PhpConfig& config, const TempDir& dir, const path& docroot) {
         return std::make_unique<HttpSite<harness::ApacheServer>>(config, docroot, dir);
     },
     harness::ApacheServer::available},
};

void PrintTo(const SapiCase& sapi, std::ostream* out) {
    *out << sapi.name;
}

class EverySapi : public ::testing::TestWithParam<SapiCase> {
  protected:
    void SetUp() override {
        if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " is not installed";
    }
};

TEST_P(EverySapi, EachRequestGetsItsOwnDaemonIdAndEndsWithRshutdown) {
    DaemonFixture daemon;
    TempDir dir;
    PhpConfig config(dir);
    daemon.connect(config);
    dir.write("index.php", kScript);

    constexpr int kRequests = 4;
    {
        // The block closes only after the wait below, so the site and its server stop after their
        // last RSHUTDOWN has arrived.
        const auto site = GetParam().open(config, dir, dir.path());
        for (int i = 0; i < kRequests; ++i) {
            const auto response = site->request("index.php", "GET");
            EXPECT_NE(response.body.find("42 OK"), std::string::npos) << response.body;
        }
        // A server stopped at once takes its workers' last messages with it.
        ASSERT_TRUE(daemon.wait_for(MessageType::RSHUTDOWN, kRequests)) << config.log();
    }
    // A set collapses repeated ids, so four elements prove four distinct ids. A RINIT without an
    // id counts as 0.
    std::set<uint32_t> ids;
    for (const auto& message : daemon.of_type(MessageType::RINIT))
        ids.insert(message.requestId.value_or(0));
    EXPECT_EQ(ids.size(), static_cast<size_t>(kRequests));
    for (const uint32_t id : ids) {
        EXPECT_EQ(daemon.types_of_request(id), (std::vector<std::string>{"RINIT", "RSHUTDOWN"}))
            << "request " << id;
    }
}

TEST_P(EverySapi, HeadAndOptionsRequestsAreAnnouncedButNotObserved) {
    DaemonFixture daemon;
    TempDir dir;
    PhpConfig config(dir);
    daemon.connect(config);
    // Records the hooks the extension runs in each request, read after the site has stopped.
    const harness::ProbeLog probe(config);
    dir.write("index.php", kScript);

    // Each method is sent twice, so two requests of the same kind must still get separate ids.
    const std::vector<std::string> methods = {"HEAD", "OPTIONS", "HEAD", "OPTIONS"};
    {
        const auto site = GetParam().open(config, dir, dir.path());
        for (const auto& method : methods) {
            const auto response = site->request("index.php", method);
            EXPECT_EQ(response.status, 200) << method;
            // The X-Test header shows the script ran even though a HEAD response has no body.
            EXPECT_NE(std::find(response.headers.begin(), response.headers.end(), "X-Test: yes"),
                      response.headers.end())
                << method << ": the script ran";
        }
        ASSERT_TRUE(daemon.wait_for(MessageType::RSHUTDOWN, methods.size())) << config.log();
    }
    std::set<uint32_t> ids;
    for (const auto& message : daemon.of_type(MessageType::RINIT))
        ids.insert(message.requestId.value_or(0));
    EXPECT_EQ(ids.size(), methods.size());
    for (const uint32_t id : ids) {
        EXPECT_EQ(daemon.types_of_request(id), (std::vector<std::string>{"RINIT", "RSHUTDOWN"}))
            << "request " << id;
    }
    const auto requests = probe.requests();
    ASSERT_EQ(requests.size(), methods.size()) << probe.text();
    for (const auto& events : requests) {
        // Each request starts with "activate <digits> not-tracing" and contains no "enter-" event:
        // announced, but not observed.
        EXPECT_THAT(events.front(), ::testing::MatchesRegex("activate [0-9]+ not-tracing"));
        EXPECT_EQ(harness::starting_with(events, "enter-"), std::vector<std::string>{}) << probe.text();
        EXPECT_TRUE(harness::balanced(events));
    }
}

// Scripts whose every visible effect must be the same with the extension loaded
// (and observing: the probe records every hook) as without it.
struct ScriptCase {
    const char* name;
    const char* script;
};

// These cover header edits, status lines, redirects, exit codes and messages, uncaught exceptions,
// fatal errors, warnings, nested and still-open output buffers, headers after flush, and
// include/eval return values.
const ScriptCase kScripts[] = {
    {"calls_and_a_header", kScript},
    {"headers_status_and_cookies", R"(<?php
header("X-A: 1");
header("X-A: 2", false);
header("X-Gone: soon");
header_remove("X-Gone");
header("Content-Type: text/plain; charset=utf-8");
setcookie("session", "value with spaces", ["path" => "/app"]);
http_response_code(201);
echo http_response_code(), " ", json_encode(headers_list()), "\n";
)"},
    {"status_line_header", R"(<?php
header("HTTP/1.1 404 Not Found");
echo "missing\n";
)"},
    {"redirect", R"(<?php
header("Location: /elsewhere");
echo "moved\n";
)"},
    {"exit_with_a_code", R"(<?php
function finish() { echo "finishing\n"; exit(3); }
register_shutdown_function(function () { echo "shutdown\n"; });
finish();
)"},
    {"exit_with_a_message", R"(<?php
http_response_code(503);
exit("unavailable\n");
)"},
    {"uncaught_exception", R"(<?php
function thrower() { throw new RuntimeException("oops", 7); }
echo "before\n";
thrower();
)"},
    {"fatal_error", R"(<?php
function fail() { trigger_error("fatal", E_USER_ERROR); }
echo "before\n";
fail();
echo "after\n";
)"},
    {"warnings_and_notices", R"(<?php
echo $undefined, strlen("abc"), "\n";
echo intdiv(7, 2), @file_get_contents("/nonexistent"), "\n";
trigger_error("a user warning", E_USER_WARNING);
)"},
    {"output_buffering", R"(<?php
ob_start();
echo "buffered ";
header("X-Late: yes");
ob_start(function ($buffer) { return strtoupper($buffer); });
echo "shouted ";
ob_end_flush();
$kept = ob_get_clean();
echo "[", $kept, "] ", ob_get_level(), "\n";
ob_start(fn($buffer) => str_replace("a", "4", $buffer));
echo "left open at the end: abracadabra\n";
)"},
    {"flush_then_header", R"(<?php
echo "first ";
flush();
echo "second\n";
header("X-Too-Late: yes");
echo headers_sent() ? "sent\n" : "not sent\n";
)"},
    {"return_values", R"(<?php
$included = include __DIR__ . "/returns.inc";
echo array_sum($included), " ", eval("return 6 * 7;"), "\n";
return 5;
)"},
};

TEST_P(EverySapi, ScriptsBehaveAsWithoutTheExtension) {
    DaemonFixture daemon;
    // The document root is shared. Each configuration gets its own directory, so the two servers
    // do not share their files.
    TempDir docroot, withDir, withoutDir;
    PhpConfig with(withDir);
    daemon.connect(with);
    const harness::ProbeLog probe(with);
    PhpConfig without(withoutDir);
    without.without_extension();
    for (const auto& script : kScripts)
        docroot.write(std::string(script.name) + ".php", script.script);
    docroot.write("returns.inc", "<?php return [1, 2, 3];\n");

    // Both sites stay open for the whole loop and serve the same document root.
    const auto loaded = GetParam().open(with, withDir, docroot.path());
    const auto plain = GetParam().open(without, withoutDir, docroot.path());
    for (const auto& script : kScripts) {
        SCOPED_TRACE(script.name);
        const std::string file = std::string(script.name) + ".php";
        // Every script runs once without the extension and once with it, and each field is
        // compared in turn.
        const Response expected = plain->request(file, "GET");
        const Response actual = loaded->request(file, "GET");
        EXPECT_EQ(actual.status, expected.status);
        EXPECT_EQ(actual.headers, expected.headers);
        EXPECT_EQ(actual.body, expected.body);
        EXPECT_EQ(actual.exitCode, expected.exitCode);
    }
    // The extension was there and saw every request.
    EXPECT_EQ(probe.requests().size(), std::size(kScripts)) << with.log();
}

INSTANTIATE_TEST_SUITE_P(Sapis, EverySapi, ::testing::ValuesIn(kSapis), [](const auto& info) {
    std::string name = info.param.name;
    // gtest parameter names may contain only letters, digits and underscores, so "cgi-fcgi"
    // becomes "cgi_fcgi".
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

}  // namespace
