// Credentials never reach the daemon in clear: with the default choice of superglobals
// (and with every superglobal), under php-cgi and php -S, the authorization headers, the
// basic-auth password, the session cookie under a custom session.name and values whose
// keys name secrets, at any depth, arrive as QuorixSensitiveValue objects under their
// keys; the values around them arrive as they were.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "monitor_support.h"

namespace {

using harness::CgiRequest;
using harness::DaemonFixture;
using harness::PhpConfig;
using harness::TempDir;
using harness::monitor::cache_rules;
using harness::monitor::condition;
using harness::monitor::daemon_config;
using harness::monitor::Event;
using harness::monitor::json;
using harness::monitor::rule;
using Quorix::MessageType;

// The ShortDebugString of a masked value: a JSON-typed value whose text is an empty object. Every
// secret below is compared against this exact string.
const std::string kMasked = "type: TYPE_JSON json_value: \"{}\"";
// Gives the ShortDebugString of a plain string value. For example, text("POST") gives type:
// TYPE_STRING string_value: "POST". The value is inserted without escaping, so it suits only
// values with no quotes or backslashes.
std::string text(const std::string& value) {
    return "type: TYPE_STRING string_value: \"" + value + "\"";
}
// Escapes only double quotes, the way ShortDebugString shows JSON text. For example, {"a":1}
// becomes json_value: "{\"a\":1}". None of the inputs here hold a backslash.
std::string json_text(const std::string& value) {
    std::string escaped;
    for (const char c : value)
        escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    return "type: TYPE_JSON json_value: \"" + escaped + "\"";
}

// Every secret of the request carries this mark, so that its absence anywhere is easy to see.
constexpr const char* kMark = "s3cr3t";
// base64 of "bob:s3cr3t-basic": the basic-auth header as it is sent.
constexpr const char* kBasicCredentials = "Ym7yAdYxW8NzqR6mOFRwAq==";

// Both rules are needed for the events checked at the end. The custom rule lets
// monitor_custom_event send its user data. The slow-function rule matches login with a threshold
// of 0, so the call to login() is reported with its arguments.
const json kRules = json::array({
    rule("custom", 1, "Custom Event"),
    rule("function-slow-exec", 2, "Slow", json::array({condition(1, "notice", 0)}),
         {{"regex_match", "login"}}),
});

// login returns the element count of its form, 3, and the custom event appends " sent" when it is
// accepted. The secrets are therefore a function argument and a user-data key two levels down.
const std::string kScript = R"(<?php
function login(array $form) { return count($form); }
echo login(["user" => "bob", "password" => "s3cr3t-argument", "remember" => true]);
echo monitor_custom_event("t", "x", ["ok" => 1, "nested" => ["access_token" => "s3cr3t-user-data"]]) ? " sent" : " none";
)";

// Holds secrets by key at the top level, under an upper-case key (API_KEY) and two brackets deep
// (profile[settings][pwd]). list[] is a plain array that must arrive as it was.
const std::string kForm =
    "user=bob&password=s3cr3t-form&API_KEY=s3cr3t-api&profile[name]=Bob&profile[settings][pwd]=s3cr3t-nested"
    "&list[]=1";

// The query's token is masked in $_GET and $_REQUEST; the URL itself (REQUEST_URI,
// QUERY_STRING, the request's URL) still carries it, so it has no mark.
constexpr const char* kQuery = "token=from-the-query&page=2";

// Cgi runs php-cgi once per request; Builtin sends the request to a running php -S server.
enum class Server { Cgi, Builtin };

struct RedactionCase {
    const char* name;
    Server server;
    // The row value "SGPRCEF" is the one the case names call every superglobal.
    std::optional<std::string> letters;  // "quorix.monitor.report_super_globals"; nullopt: the default
};

// gtest prints the row by its name in failure messages, instead of dumping its bytes.
void PrintTo(const RedactionCase& row, std::ostream* out) {
    *out << row.name;
}

class Redaction : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(Redaction, SecretsArriveMaskedUnderTheirKeys) {
    // The daemon is given the same rules that are cached for the extension, so both sides agree on
    // rule ids.
    DaemonFixture daemon(daemon_config(kRules));
    TempDir dir;
    PhpConfig config(dir);
    daemon.connect(config);
    cache_rules(config, kRules);
    // A session name other than the default, so the session cookie can only be recognised through
    // this setting.
    config.set("session.name", "APPSESS");
    // When the row holds nullopt the setting stays unset, and the extension's default choice of
    // superglobals applies.
    if (GetParam().letters) config.set("quorix.monitor.report_super_globals", *GetParam().letters);
    const auto script = dir.write("index.php", kScript);

    std::string body;
    if (GetParam().server == Server::Cgi) {
        CgiRequest request(script.string(), "POST", kQuery);
        request.body = kForm;
        request.env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
        request.env["HTTP_AUTHORIZATION"] = std::string("Basic ") + kBasicCredentials;
        // Only the CGI request can carry REDIRECT_HTTP_AUTHORIZATION, which is why that key is
        // checked only for Cgi further down.
        request.env["REDIRECT_HTTP_AUTHORIZATION"] = "Bearer s3cr3t-redirected";
        request.env["HTTP_PROXY_AUTHORIZATION"] = "Basic s3cr3t-proxy";
        request.env["HTTP_COOKIE"] = "APPSESS=s3cr3t-session; theme=dark";
        body = harness::monitor::body_of(harness::run_cgi(config, request));
        // Waiting for RSHUTDOWN ensures every message of the request has reached the daemon before
        // received() is read.
        ASSERT_TRUE(daemon.wait_for(MessageType::RSHUTDOWN)) << config.log();
    } else {
        harness::BuiltinServer server(config, dir.path());
        // -u sends a basic-auth header, and PHP splits it into PHP_AUTH_USER and PHP_AUTH_PW. That
        // split is why PHP_AUTH_PW is checked below.
        body = server
                   .get(std::string("/index.php?") + kQuery,
                        {"-u", "bob:s3cr3t-basic", "-H", "Proxy-Authorization: Basic s3cr3t-proxy",
                         "--cookie", "APPSESS=s3cr3t-session; theme=dark", "--data", kForm})
                   .body;
        // The server's worker sends what it has only while the server runs.
        ASSERT_TRUE(daemon.wait_for(MessageType::RSHUTDOWN)) << config.log();
    }
    // Shows the script ran through: "3" from login() and " sent" from the accepted custom event.
    EXPECT_EQ(body, "3 sent");

    // Searches the raw payload of every message of every type, not only the parsed superglobals.
    // The base64 credentials are checked separately because the encoded form does not contain the
    // mark.
    for (const auto& message : daemon.received()) {
        EXPECT_EQ(message.payload.find(kMark), std::string::npos) << message.json.dump();
        EXPECT_EQ(message.payload.find(kBasicCredentials), std::string::npos) << message.json.dump();
    }

    const auto sent = daemon.of_type(MessageType::MON_SERVER_VARS);
    ASSERT_EQ(sent.size(), 1u) << config.log();
    korva::protobuf::Monitor::Superglobals superglobals;
    ASSERT_TRUE(superglobals.ParseFromString(sent[0].payload));
    // Keys the values by superglobal name, then by key, to each value's ShortDebugString, so whole
    // maps can be compared at once.
    std::map<std::string, std::map<std::string, std::string>> values;
    for (const auto& variable : superglobals.variables()) {
        for (const auto& value : variable.values())
            values[variable.name()][value.key()] = value.value().ShortDebugString();
    }
    // These three superglobals must be present in both selections; _POST and _GET are checked only
    // when they were sent.
    ASSERT_TRUE(values.count("_SERVER") && values.count("_REQUEST") && values.count("_COOKIE"));

    auto& server = values["_SERVER"];
    // Every header that carries credentials, and the cookie header holding the session id, is
    // masked whole.
    for (const char* key : {"HTTP_AUTHORIZATION", "HTTP_PROXY_AUTHORIZATION", "PHP_AUTH_PW", "HTTP_COOKIE"}) {
        EXPECT_EQ(server[key], kMasked) << key;
    }
    if (GetParam().server == Server::Cgi) {
        EXPECT_EQ(server["REDIRECT_HTTP_AUTHORIZATION"], kMasked);
    }
    // A value whose key names no secret stays a plain string.
    EXPECT_EQ(server["REQUEST_METHOD"], text("POST"));

    EXPECT_EQ(values["_COOKIE"],
              (std::map<std::string, std::string>{{"APPSESS", kMasked}, {"theme", text("dark")}}));

    // A nested array arrives as one JSON value with only its secret leaf replaced by {}. list[]=1
    // arrives as ["1"] because form values are strings.
    const std::map<std::string, std::string> form = {
        {"user", text("bob")},
        {"password", kMasked},
        {"API_KEY", kMasked},
        {"profile", json_text(R"({"name":"Bob","settings":{"pwd":{}}})")},
        {"list", json_text(R"(["1"])")},
    };
    for (const auto& [key, value] : form)
        EXPECT_EQ(values["_REQUEST"][key], value) << key;
    // The query's token is masked by its key even though the URL still carries it.
    EXPECT_EQ(values["_REQUEST"]["token"], kMasked);
    EXPECT_EQ(values["_REQUEST"]["page"], text("2"));
    if (values.count("_POST")) {
        for (const auto& [key, value] : form)
            EXPECT_EQ(values["_POST"][key], value) << key;
    }
    if (values.count("_GET")) {
        EXPECT_EQ(values["_GET"],
                  (std::map<std::string, std::string>{{"token", kMasked}, {"page", text("2")}}));
    }

    // Exactly one slow-function event: the call to login, matched by the rule's "login" pattern.
    const auto slow = daemon.of_type(MessageType::MON_SLOW_FUNCTION_EXEC);
    ASSERT_EQ(slow.size(), 1u);
    const Event login = harness::monitor::parse_event(slow[0]);
    // The single argument is the form array: password becomes {}, while "remember" keeps its
    // boolean type.
    ASSERT_EQ(login.function().arguments().elements_size(), 1);
    EXPECT_EQ(login.function().arguments().elements(0).value().ShortDebugString(),
              json_text(R"({"user":"bob","password":{},"remember":true})"));
    const auto custom = daemon.of_type(MessageType::MON_CUSTOM_EVENT);
    ASSERT_EQ(custom.size(), 1u);
    // The secret key two levels down in the user data is masked; the values around it arrive as
    // they were.
    EXPECT_EQ(harness::monitor::parse_event(custom[0]).custom_event().user_data().ShortDebugString(),
              json_text(R"({"ok":1,"nested":{"access_token":{}}})"));
}

const RedactionCase kCases[] = {
    {"php_cgi_default_superglobals", Server::Cgi, std::nullopt},
    {"php_cgi_every_superglobal", Server::Cgi, "SGPRCEF"},
    {"php_S_default_superglobals", Server::Builtin, std::nullopt},
    {"php_S_every_superglobal", Server::Builtin, "SGPRCEF"},
};

// The row name becomes the test name; these names use only letters, digits and underscores, as
// gtest requires.
INSTANTIATE_TEST_SUITE_P(Requests, Redaction, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
