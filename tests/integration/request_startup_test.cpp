// What a visitor or a careless setting makes PHP do while it starts a request (reading an
// oversized or garbled body, too many variables or cookies, an output handler that does not
// exist, memory running out, a session that cannot start) happens before the extension's
// RINIT. With every feature on, every request collected by Scry and a rule matching every
// PHP error, each such request gets PHP's own response under every web SAPI, cold and warm,
// with the daemon up and down; the process serves its next request; and what PHP raised
// while it started is reported within the request, after its context, like any other error.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "monitor_support.h"
#include "scry_support.h"

namespace {

using harness::Sapi;
using harness::scry::HttpRequest;
using harness::scry::HttpResult;
using harness::scry::ScrySetup;
using harness::scry::token;
using nlohmann::json;
using Quorix::MessageType;

constexpr const char* kPage = R"(<?php
if (isset($_GET['control'])) trigger_error('control', E_USER_WARNING);
echo "page ", count($_GET), " ", count($_POST), " ", count($_FILES), " ", count($_COOKIE), "\n";
)";

constexpr const char* kBoundary = "-----------------------------20896060251896012921717172737";

std::string part(const std::string& disposition, const std::string& content) {
    return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" +
           content + "\r\n";
}

std::string multipart(const std::vector<std::string>& parts) {
    std::string body;
    for (const auto& one : parts)
        body += one;
    return body + "--" + kBoundary + "--\r\n";
}

std::string fields(const std::string& prefix, int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += (i ? "&" : "") + prefix + std::to_string(i) + "=" + std::to_string(i);
    return text;
}

std::string file_parts(int count, size_t size) {
    std::vector<std::string> parts;
    for (int i = 0; i < count; ++i)
        parts.push_back(part("name=\"f" + std::to_string(i) + "\"; filename=\"f" + std::to_string(i) +
                                 ".txt\"\r\nContent-Type: text/plain",
                             std::string(size, 'x')));
    return multipart(parts);
}

// The settings PHP runs each group of triggers with.
enum class Limits { Input, OutputHandler, UploadDir, Memory, Session };

const std::map<std::string, std::string>& settings_of(Limits limits) {
    static const std::map<Limits, std::map<std::string, std::string>> all = {
        {Limits::Input, {{"post_max_size", "8K"}, {"max_input_vars", "5"}, {"max_file_uploads", "2"}}},
        {Limits::OutputHandler, {{"output_handler", "quorix_no_such_handler"}}},
        {Limits::UploadDir, {{"upload_tmp_dir", "/nonexistent/quorix-uploads"}}},
        {Limits::Memory, {{"memory_limit", "2M"}, {"post_max_size", "16M"}}},
        {Limits::Session,
         {{"session.auto_start", "1"}, {"session.save_path", "/nonexistent/quorix-sessions"}}},
    };
    return all.at(limits);
}

struct Trigger {
    const char* name;
    Limits limits;
    HttpRequest request;
    // Whether the request runs at all: PHP gives up on one whose body exhausts its memory.
    bool runs = true;
};

HttpRequest post(std::string body, std::string contentType = "application/x-www-form-urlencoded") {
    HttpRequest request;
    request.method = "POST";
    request.body = std::move(body);
    request.contentType = std::move(contentType);
    return request;
}

HttpRequest get(std::string query, std::map<std::string, std::string> headers = {}) {
    HttpRequest request;
    request.query = std::move(query);
    request.headers = std::move(headers);
    return request;
}

const std::string kMultipart = std::string("multipart/form-data; boundary=") + kBoundary;

const std::vector<Trigger>& triggers() {
    static const std::vector<Trigger> all = {
        {"UrlencodedOverPostMaxSize", Limits::Input, post("a=" + std::string(10000, 'b'))},
        {"UploadOverPostMaxSize", Limits::Input, post(file_parts(1, 10000), kMultipart)},
        {"MissingBoundary", Limits::Input, post(multipart({part("name=\"a\"", "1")}), "multipart/form-data")},
        {"InvalidBoundary", Limits::Input,
         post(multipart({part("name=\"a\"", "1")}), "multipart/form-data; boundary=\"foobar")},
        {"GarbledMimeHeaders", Limits::Input,
         post(std::string("--") + kBoundary + "\r\nContent-Disposition: form-data\r\n\r\n\r\n--" + kBoundary +
                  "--\r\n",
              kMultipart)},
        {"QueryOverMaxInputVars", Limits::Input, get(fields("q", 12))},
        {"UrlencodedOverMaxInputVars", Limits::Input, post(fields("p", 12))},
        {"MultipartOverMaxInputVars", Limits::Input,
         post(multipart({part("name=\"a\"", "1"), part("name=\"b\"", "2"), part("name=\"c\"", "3"),
                         part("name=\"d\"", "4"), part("name=\"e\"", "5"), part("name=\"f\"", "6"),
                         part("name=\"g\"", "7"), part("name=\"h\"", "8")}),
              kMultipart)},
        {"MultipartOverMaxFileUploads", Limits::Input, post(file_parts(3, 10), kMultipart)},
        {"CookiesOverMaxInputVars", Limits::Input,
         get("", {{"Cookie", "c0=0; c1=1; c2=2; c3=3; c4=4; c5=5; c6=6"}})},
        {"OutputHandlerThatDoesNotExist", Limits::OutputHandler, get("")},
        {"UploadDirThatDoesNotExist", Limits::UploadDir, post(file_parts(1, 10), kMultipart)},
        {"MemoryExhaustedReadingTheBody", Limits::Memory, post("a=" + std::string(6 << 20, 'b')), false},
        {"SessionThatCannotStart", Limits::Session, get("")},
    };
    return all;
}

// Every PHP error, notices and deprecations too.
json every_error_rule() {
    using harness::monitor::condition;
    using harness::monitor::rule;
    return harness::monitor::rules_namespace(json::array(
        {rule("php-error", 1, "Every PHP error", json::array({condition(1, "warning", 0, 32767)}))}));
}

// Every request carries a valid token in its query, first, so that variable limits keep it.
HttpRequest with_token(HttpRequest request, const std::string& more = "") {
    std::string query = "scrytok=" + token();
    if (!more.empty()) query += "&" + more;
    if (!request.query.empty()) query += "&" + request.query;
    request.query = query;
    return request;
}

// What the client sees, without what is Scry's own (its cookie), the paths of the setup's
// private directory, the session's random id and the size of a failed allocation.
std::string outcome(const HttpResult& result, const std::string& dir) {
    std::string text = "status " + std::to_string(result.status) + " exit " +
                       std::to_string(result.exitCode) + " signal " + std::to_string(result.signal) + "\n";
    for (const auto& line : result.headers) {
        if (line.rfind("Set-Cookie: scrytok=", 0) == 0) continue;
        text += line + "\n";
    }
    text += "\n" + result.body;
    for (size_t at; !dir.empty() && (at = text.find(dir)) != std::string::npos;)
        text.replace(at, dir.size(), "DIR");
    static const std::regex kSessionId("(PHPSESSID=|sess_)[0-9a-z]+");
    // What the engine tried to allocate depends on what a warm worker holds already.
    static const std::regex kAllocation("tried to allocate [0-9]+ bytes");
    return std::regex_replace(std::regex_replace(text, kSessionId, "$1ID"), kAllocation,
                              "tried to allocate N bytes");
}

enum class Daemon { Up, Down };

struct StartupCase {
    Sapi sapi;
    Daemon daemon;
};

class RequestStartup : public testing::TestWithParam<StartupCase> {
  protected:
    void SetUp() override {
        if (!harness::sapi_available(GetParam().sapi)) GTEST_SKIP() << "SAPI not installed";
    }
};

// The daemon's message types for the request whose RSHUTDOWN came `ended`-th, without the
// error events and their superglobals, which only requests with errors carry.
std::vector<std::string> context_of(const harness::DaemonFixture& daemon, size_t ended) {
    const auto ends = daemon.of_type(MessageType::RSHUTDOWN);
    if (ends.size() < ended || !ends[ended - 1].requestId) return {};
    std::vector<std::string> types;
    for (const auto& type : daemon.types_of_request(*ends[ended - 1].requestId)) {
        if (type != "MON_PHP_ERROR" && type != "SCRY_ERROR") types.push_back(type);
    }
    return types;
}

TEST_P(RequestStartup, EachTriggerGetsPhpsOwnResponseAndTheProcessGoesOn) {
    const auto [sapi, daemonState] = GetParam();
    const bool daemonUp = daemonState == Daemon::Up;
    for (const Limits limits :
         {Limits::Input, Limits::OutputHandler, Limits::UploadDir, Limits::Memory, Limits::Session}) {
        ScrySetup alone(sapi, settings_of(limits));
        alone.config().without_extension();
        alone.script(kPage);

        std::map<std::string, std::string> settings = settings_of(limits);
        settings["quorix.scry.collect_sql"] = "1";
        settings["quorix.codetracing.enable_request"] = "1";
        if (!daemonUp)
            settings["quorix.daemon_uri"] = "tcp://127.0.0.1:" + std::to_string(harness::free_port());
        ScrySetup quorix(sapi, settings, every_error_rule());
        quorix.script(kPage);
        const std::string aloneDir = alone.config().dir().string();
        const std::string quorixDir = quorix.config().dir().string();

        size_t ended = 0;
        for (const Trigger& trigger : triggers()) {
            if (trigger.limits != limits) continue;
            SCOPED_TRACE(trigger.name);
            const std::string expected = outcome(alone.send(with_token(trigger.request)), aloneDir);
            // The first request of a fresh server is cold, the second warm.
            for (const char* round : {"first", "second"}) {
                SCOPED_TRACE(round);
                EXPECT_EQ(outcome(quorix.send(with_token(trigger.request)), quorixDir), expected);
                const HttpResult next = quorix.send(with_token(get("")));
                EXPECT_EQ(next.signal, 0);
                EXPECT_NE(next.body.find("page"), std::string::npos) << next.body;
                if (!daemonUp) continue;
                ended += trigger.runs ? 2 : 1;
                ASSERT_TRUE(quorix.daemon().wait_for(MessageType::RSHUTDOWN, ended));
            }
        }
    }
}

// An error PHP raises while it starts the request is reported within the request, after
// the request's context (RINIT_DATA, the superglobals), as an error of the script is.
TEST_P(RequestStartup, AStartupErrorIsReportedWithinTheRequestLikeAnyOther) {
    const auto [sapi, daemonState] = GetParam();
    if (daemonState == Daemon::Down) GTEST_SKIP() << "needs the daemon";
    ScrySetup quorix(sapi, settings_of(Limits::Input), every_error_rule());
    quorix.script(kPage);
    auto& daemon = quorix.daemon();

    EXPECT_TRUE(quorix.collected(with_token(post("a=b"), "control=1")));
    const auto control = context_of(daemon, 1);
    ASSERT_FALSE(control.empty());
    const size_t errorsBefore = daemon.of_type(MessageType::MON_PHP_ERROR).size();
    EXPECT_TRUE(quorix.collected(with_token(post("a=" + std::string(10000, 'b')), "control=1")));
    EXPECT_EQ(context_of(daemon, 2), control);

    const auto errors = daemon.of_type(MessageType::MON_PHP_ERROR);
    // The start-up warning, then the script's own.
    ASSERT_EQ(errors.size(), errorsBefore + 2);
    const auto event = harness::monitor::parse_event(errors[errorsBefore]);
    EXPECT_NE(event.php_error().message().find("POST Content-Length of"), std::string::npos)
        << event.php_error().message();
    const auto scryErrors = quorix.messages<korva::protobuf::Scry::Error>(MessageType::SCRY_ERROR);
    ASSERT_EQ(scryErrors.size(), 3u) << "the control's warning, the start-up one, the script's";
    EXPECT_NE(scryErrors[1].message().find("POST Content-Length of"), std::string::npos);
}

std::vector<StartupCase> cases() {
    std::vector<StartupCase> all;
    for (const Sapi sapi : {Sapi::Cgi, Sapi::BuiltinServer, Sapi::Fpm, Sapi::Apache}) {
        for (const Daemon daemon : {Daemon::Up, Daemon::Down})
            all.push_back({sapi, daemon});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Servers, RequestStartup, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<StartupCase>& info) {
                             return harness::sapi_test_name(info.param.sapi) +
                                    (info.param.daemon == Daemon::Up ? "_daemon_up" : "_daemon_down");
                         });

}  // namespace
