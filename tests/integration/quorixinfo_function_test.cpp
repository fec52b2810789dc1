// quorixinfo() in real processes: the text page of the command line, the HTML page of
// php-cgi and the array form, each with the daemon test against the development daemon,
// against a daemon that refuses the login and against no daemon at all.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "monitor_support.h"
#include "php_facts.h"
#include "sapi_runner.h"
#include "support/trace_context.h"

namespace {

using harness::Sapi;
using nlohmann::json;
using Quorix::MessageType;

// Runs quorixinfo() through a generated PHP script for five cases: the CLI or CGI SAPI combined
// with a daemon that answers, one that refuses LOGIN, or none at all. SetUp connects the
// configuration unless the link is Down, optionally sets the PUB URI, injects the LOGIN refusal
// and caches rules under the same config id the daemon serves. The test parses the script's JSON
// output. expect_page checks the printed page and expect_array checks the returned array, both
// against static_facts() and daemon_error(). Finally the test checks the LOGIN messages, and for
// the CLI the exact message sequence, that the daemon received.
constexpr unsigned kConfigId = 41;

// Up: connected and answering. Refusing: connected, but LOGIN is answered with a nack. Down: the
// configuration is never connected to the daemon.
enum class Link { Up, Refusing, Down };

struct InfoCase {
    const char* name;
    Sapi sapi;
    Link link;
    // When set, it is written to the setting named in the comment, and the page must show it in
    // place of "<auto>".
    std::optional<std::string> pubUri{};  // "quorix.daemon_pub_uri"
};

// Lets gtest print a failing case by its name instead of as raw bytes.
void PrintTo(const InfoCase& row, std::ostream* out) {
    *out << row.name;
}

// Calls quorixinfo() with each of `flags` ("" for no argument) and prints, as JSON, the
// host name and for each call the page it printed, an HTML page as "label => value" lines,
// what it returned and the types of the array's values.
std::string info_script(const std::vector<std::string>& flags) {
    // With the flags {"QUORIX_INFO_PRINT | QUORIX_INFO_ARRAY", ""}, this yields "fn() =>
    // quorixinfo(QUORIX_INFO_PRINT | QUORIX_INFO_ARRAY), fn() => quorixinfo(), ". PHP accepts the
    // trailing comma in the array literal.
    std::string calls;
    for (const auto& flag : flags)
        calls += "fn() => quorixinfo(" + flag + "), ";
    // Each call runs inside its own output buffer, so its page is captured apart from the JSON. A
    // second buffer captures the fact lines. get_debug_type yields the "string", "int", "bool" and
    // "float" names checked in expect_array. JSON_INVALID_UTF8_SUBSTITUTE keeps json_encode from
    // failing on invalid bytes in a page.
    return std::string("<?php\n") + harness::kPrintModuleInfo + R"PHP(
$calls = [];
foreach ([)PHP" +
           calls + R"PHP(] as $call) {
    ob_start();
    $returned = $call();
    $page = ob_get_clean();
    ob_start();
    quorix_fact_lines($page);
    $calls[] = ['page' => $page, 'facts' => ob_get_clean(), 'returned' => $returned,
                'types' => is_array($returned) ? array_map('get_debug_type', $returned) : null];
}
echo json_encode(['host' => gethostname(), 'calls' => $calls], JSON_INVALID_UTF8_SUBSTITUTE);
)PHP";
}

// The value printed for `label`, or "(none)".
std::string fact(const std::map<std::string, std::string>& facts, const std::string& label) {
    // A missing label yields "(none)" rather than an empty string, so a failed comparison reads
    // clearly.
    const auto found = facts.find(label);
    return found == facts.end() ? "(none)" : found->second;
}

// A set makes the comparison of array keys independent of their order.
std::set<std::string> keys_of(const json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.insert(key);
    return keys;
}

class QuorixInfoFunction : public testing::TestWithParam<InfoCase> {
  protected:
    // config_ is built from dir_, which works only because dir_ is declared before config_ and
    // members are initialised in declaration order.
    QuorixInfoFunction()
        : daemon_(harness::monitor::daemon_config(json::array(), kConfigId)), config_(dir_) {}

    void SetUp() override {
        const InfoCase& c = GetParam();
        // For Down nothing connects the configuration to the fixture's daemon.
        if (c.link != Link::Down) daemon_.connect(config_);
        if (c.pubUri) config_.set("quorix.daemon_pub_uri", *c.pubUri);
        // The nack's code and text, 7 and "go away", come back verbatim in daemon_error()'s
        // Refusing message.
        if (c.link == Link::Refusing) {
            Devd::ReplyFault refusal;
            refusal.nack = Devd::Nack{7, "go away"};
            daemon_.daemon().setFault(MessageType::LOGIN, refusal);
        }
        // The store starts with the daemon's configuration id.
        harness::monitor::cache_rules(config_, json::array(), kConfigId);
    }

    // The "label => value" lines of the call's page: a text page has them as they are.
    std::map<std::string, std::string> facts_of(const json& call) const {
        // The CLI page is plain text and is parsed directly. The HTML page goes through the lines
        // its script produced.
        return harness::fact_lines(GetParam().sapi == Sapi::Cli ? call["page"] : call["facts"]);
    }

    // The error quorixinfo() reports for the case's link; "" when it works.
    std::string daemon_error() const {
        switch (GetParam().link) {
            case Link::Up:
                return "";
            case Link::Refusing:
                return "daemon rejected our message with code 7: go away";
            case Link::Down:
                return "timed out waiting for a response from the daemon";
        }
        // Reached only if the enum gains a value the switch does not handle. It also keeps the
        // compiler from warning about a missing return.
        return "";
    }

    // The static facts, as printed, whatever the daemon says.
    std::map<std::string, std::string> static_facts() const {
        const bool tracing = GetParam().sapi != Sapi::Cli;
        // The REQ/REP endpoint is whatever the configuration holds after SetUp. The PUB/SUB
        // endpoint shows "<auto>" unless the case sets one. Only non-CLI SAPIs report the config
        // id.
        return {
            {"Quorix version", "2.4.0"},
            {"ZeroMQ API", std::to_string(Quorix::kProtocolApi)},
            {"Daemon REQ/REP endpoint", config_.settings().at("quorix.daemon_uri")},
            {"Daemon PUB/SUB endpoint", GetParam().pubUri.value_or("<auto>")},
            {"Config ID", tracing ? std::to_string(kConfigId) : "not available for this SAPI"},
        };
    }

    void expect_page(const json& call) {
        const std::string page = call["page"];
        if (GetParam().sapi == Sapi::Cli) {
            // rfind with position 0 is a prefix test. A text page must contain no closing tag.
            EXPECT_EQ(page.rfind("quorixinfo()\n", 0), 0u) << page;
            EXPECT_EQ(page.find("</"), std::string::npos) << "a text page: " << page;
        } else {
            EXPECT_EQ(page.rfind("<!DOCTYPE html", 0), 0u) << page;
            const std::string end = "</div></body></html>";
            // The size check comes first because page.size() - end.size() would wrap around for a
            // shorter page and make compare throw out_of_range.
            EXPECT_TRUE(page.size() > end.size() &&
                        page.compare(page.size() - end.size(), end.size(), end) == 0)
                << page;
        }
        const auto facts = facts_of(call);
        for (const auto& [label, value] : static_facts())
            EXPECT_EQ(fact(facts, label), value) << label;
        // Version facts must look like "4.3.5": three dotted numbers. The build hash only needs to
        // be one run of non-space characters.
        for (const char* label : {"ZeroMQ (compiled)", "ZeroMQ (runtime)", "Protocol Buffers (compiled)"})
            EXPECT_TRUE(std::regex_match(fact(facts, label), std::regex(R"(\d+\.\d+\.\d+)"))) << label;
        EXPECT_TRUE(std::regex_match(fact(facts, "Build hash"), std::regex(R"(\S+)")));

        if (daemon_error().empty()) {
            EXPECT_EQ(fact(facts, "Daemon connection"), "OK") << page;
            EXPECT_TRUE(
                std::regex_match(fact(facts, "Round-trip time"), std::regex(R"(\d+(\.\d{3})? (s|ms|µs|ns))")))
                << page;
            EXPECT_EQ(fact(facts, "PUB/SUB endpoint auto-configuration"), daemon_.daemon().pubEndpoint());
            EXPECT_EQ(fact(facts, "Daemon config ID"), std::to_string(kConfigId));
            EXPECT_EQ(facts.count("Daemon error"), 0u);
        } else {
            // On failure the page says FAIL, carries the expected error text, and omits the three
            // facts that need a daemon reply.
            EXPECT_EQ(fact(facts, "Daemon connection"), "FAIL") << page;
            EXPECT_EQ(fact(facts, "Daemon error"), daemon_error());
            for (const char* absent :
                 {"Round-trip time", "PUB/SUB endpoint auto-configuration", "Daemon config ID"})
                EXPECT_EQ(facts.count(absent), 0u) << absent;
        }
    }

    // The array of quorixinfo(QUORIX_INFO_PRINT | QUORIX_INFO_ARRAY) says what its page says.
    void expect_array(const json& call) {
        const json& info = call["returned"];
        const json& types = call["types"];
        ASSERT_TRUE(info.is_object()) << call.dump();
        const auto facts = facts_of(call);
        // Expected keys are assembled per case. cgi_with_a_refusing_daemon expects 9 + 4 + 1 = 14
        // keys, and cli_with_the_daemon expects 9 + 3 = 12.
        std::set<std::string> keys = {"version",        "build_hash",        "zeromq_api",
                                      "daemon_uri",     "daemon_pub_uri",    "zeromq_compiled",
                                      "zeromq_runtime", "protobuf_compiled", "daemon_connection"};
        // The command line sends nothing to the daemon: no queue, no count of dropped messages.
        if (GetParam().sapi != Sapi::Cli)
            keys.insert({"config_id", "dropped_messages", "dropped_messages_request", "trace_id"});
        keys.merge(daemon_error().empty()
                       ? std::set<std::string>{"daemon_rtt_ms", "daemon_pub_uri_auto", "daemon_config_id"}
                       : std::set<std::string>{"daemon_error"});
        EXPECT_EQ(keys_of(info), keys);

        const std::pair<const char*, const char*> sameAsPrinted[] = {
            {"version", "Quorix version"},
            {"build_hash", "Build hash"},
            {"daemon_uri", "Daemon REQ/REP endpoint"},
            {"daemon_pub_uri", "Daemon PUB/SUB endpoint"},
            {"zeromq_compiled", "ZeroMQ (compiled)"},
            {"zeromq_runtime", "ZeroMQ (runtime)"},
            {"protobuf_compiled", "Protocol Buffers (compiled)"},
        };
        // Each of these array values must be a PHP string that equals the text printed for its
        // label.
        for (const auto& [key, label] : sameAsPrinted) {
            EXPECT_EQ(types.value(key, ""), "string") << key;
            EXPECT_EQ(info.value(key, ""), fact(facts, label)) << key;
        }
        EXPECT_EQ(types.value("zeromq_api", ""), "int");
        EXPECT_EQ(info.value("zeromq_api", 0), Quorix::kProtocolApi);
        if (GetParam().sapi != Sapi::Cli) {
            EXPECT_EQ(types.value("config_id", ""), "int");
            EXPECT_EQ(info.value("config_id", 0u), kConfigId);
            for (const char* key : {"dropped_messages", "dropped_messages_request"}) {
                EXPECT_EQ(types.value(key, ""), "int") << key;
                // The default of -1 makes a missing key fail instead of passing as 0.
                EXPECT_EQ(info.value(key, -1), 0) << key;
            }
            // The page combines both counters in one line, which must match the array's two zeros.
            EXPECT_EQ(fact(facts, "Dropped messages"), "0 in this process, 0 in this request");
            EXPECT_TRUE(TraceContext::isTraceId(info.value("trace_id", ""))) << info.dump();
            EXPECT_EQ(info.value("trace_id", ""), fact(facts, "Trace ID"));
        }
        EXPECT_EQ(types.value("daemon_connection", ""), "bool");
        // The default is the opposite of the expected value, so a missing key cannot pass.
        EXPECT_EQ(info.value("daemon_connection", !daemon_error().empty()), daemon_error().empty());
        if (daemon_error().empty()) {
            EXPECT_EQ(types.value("daemon_rtt_ms", ""), "float");
            // A missing key defaults to 0.0 and so fails the greater-than check.
            EXPECT_GT(info.value("daemon_rtt_ms", 0.0), 0.0);
            EXPECT_EQ(info.value("daemon_pub_uri_auto", ""), daemon_.daemon().pubEndpoint());
            EXPECT_EQ(types.value("daemon_config_id", ""), "int");
            EXPECT_EQ(info.value("daemon_config_id", 0u), kConfigId);
        } else {
            EXPECT_EQ(info.value("daemon_error", ""), daemon_error());
        }
    }

    harness::DaemonFixture daemon_;
    harness::TempDir dir_;
    harness::PhpConfig config_;
};

TEST_P(QuorixInfoFunction, PrintsReturnsAndTestsTheDaemonLink) {
    // Without a daemon each test waits for the reply time-out: test once only.
    const bool down = GetParam().link == Link::Down;
    // When the daemon is reachable, a second call with no argument checks the print-only form,
    // which returns whether the daemon test passed.
    const std::vector<std::string> flags =
        down ? std::vector<std::string>{"QUORIX_INFO_PRINT | QUORIX_INFO_ARRAY"}
             : std::vector<std::string>{"QUORIX_INFO_PRINT | QUORIX_INFO_ARRAY", ""};
    const auto result = harness::run_script(GetParam().sapi, config_, dir_, info_script(flags));
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    // Non-JSON output becomes a discarded value, so the next assertion fails and shows the raw
    // output.
    const json output = json::parse(harness::monitor::body_of(result), nullptr, false);
    ASSERT_TRUE(output.is_object() && output["calls"].size() == flags.size()) << result.out;

    // The first call always passes both flags, so it is checked as a page and as an array.
    const json& both = output["calls"][0];
    expect_page(both);
    expect_array(both);
    if (!down) {
        const json& printed = output["calls"][1];
        expect_page(printed);
        EXPECT_EQ(printed["returned"], daemon_error().empty())
            << "without the array: whether the test passed";
    }

    // Every daemon test logged in with the host name.
    const auto logins = daemon_.of_type(MessageType::LOGIN);
    if (!down) {
        // At least one LOGIN per call. More may come from outside quorixinfo(), so only a lower
        // bound is checked.
        EXPECT_GE(logins.size(), flags.size());
    }
    // Every LOGIN, whoever sent it, must carry the host name PHP itself reports.
    for (const auto& login : logins)
        EXPECT_EQ(login.json["payload"]["host_name"], output["host"]) << login.json.dump();
    if (GetParam().sapi == Sapi::Cli) {
        // The command line starts no worker: these are quorixinfo()'s own exchanges.
        std::vector<std::string> types;
        for (const auto& message : daemon_.received())
            types.emplace_back(Quorix::messageTypeName(message.type));
        // Each of the two calls logs in and asks for the config id. With no daemon the fixture
        // receives nothing.
        const std::vector<std::string> exchanges = {"LOGIN", "GET_CONF_ID", "LOGIN", "GET_CONF_ID"};
        EXPECT_EQ(types, down ? std::vector<std::string>{} : exchanges);
    }
}

// cli_without_a_daemon also sets a PUB URI, so the page must show that URI instead of "<auto>".
// The case name becomes the test name.
INSTANTIATE_TEST_SUITE_P(Links, QuorixInfoFunction,
                         testing::Values(InfoCase{"cli_with_the_daemon", Sapi::Cli, Link::Up},
                                         InfoCase{"cgi_with_the_daemon", Sapi::Cgi, Link::Up},
                                         InfoCase{"cgi_with_a_refusing_daemon", Sapi::Cgi, Link::Refusing},
                                         InfoCase{"cli_without_a_daemon", Sapi::Cli, Link::Down,
                                                  "tcp://127.0.0.1:2"},
                                         InfoCase{"cgi_without_a_daemon", Sapi::Cgi, Link::Down}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
