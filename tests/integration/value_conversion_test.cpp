// PHP values as the daemon receives them: the superglobals of MON_SERVER_VARS,
// custom event data and call arguments, and arguments of parameters marked
// #[\SensitiveParameter], which arrive masked.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "engine_probe.h"
#include "monitor.pb.h"

namespace {

using harness::CgiRequest;
using harness::MonitoredPool;
using harness::RequestMessages;
using korva::protobuf::KorvaPHP::ZVal;
using Quorix::MessageType;

// The first rule reports monitor_custom_event(). The second matches fails*, hash_equals and Vault
// methods, and the expectations below show that only calls returning false are reported, each with
// its arguments in a MON_FUNCTION_ERROR.
constexpr const char* kRules = R"([
  {"rule_id": 1, "rule_type": "custom", "rule_name": "Custom Event",
   "conditions": [{"condition_id": 1, "severity": "notice"}]},
  {"rule_id": 2, "rule_type": "function-error", "rule_name": "Fails",
   "regex_match": "fails.*|hash_equals|Vault::.*",
   "conditions": [{"condition_id": 1, "severity": "critical"}]}
])";

class ValueConversion : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (harness::FpmPool::available()) {
            // The test below expects the setting "sgc" to send _SERVER, _GET and _COOKIE, in that
            // order.
            pool_ = std::make_unique<MonitoredPool>(
                kRules, std::map<std::string, std::string>{{"quorix.monitor.report_super_globals", "sgc"}});
        }
    }
    static void TearDownTestSuite() { pool_.reset(); }
    void SetUp() override {
        if (!pool_) GTEST_SKIP() << "php-fpm or cgi-fcgi is not installed";
        ASSERT_TRUE(pool_->ready()) << pool_->config.log();
    }

    // Writes the PHP text to script.php in the pool's directory, replacing the previous test's
    // script, and points the request at it. The default request is a GET whose script path is
    // filled in here.
    RequestMessages run(const std::string& php, CgiRequest request = CgiRequest("")) const {
        request.script = pool_->dir.write("script.php", php).string();
        return pool_->request(request);
    }

    static std::unique_ptr<MonitoredPool> pool_;
};

std::unique_ptr<MonitoredPool> ValueConversion::pool_;

template <typename Message>
std::vector<Message> parsed(const RequestMessages& request, MessageType type) {
    std::vector<Message> messages;
    for (const auto& received : request.of_type(type)) {
        EXPECT_TRUE(messages.emplace_back().ParseFromString(received.payload));
    }
    return messages;
}

// The value of `key` in the superglobal `name`, if sent.
std::optional<ZVal> entry(const korva::protobuf::Monitor::Superglobals& sent, const std::string& name,
                          const std::string& key) {
    // Searches linearly and returns the first matching key in the first superglobal of that name
    // that has it.
    for (const auto& variable : sent.variables()) {
        if (variable.name() != name) continue;
        for (const auto& value : variable.values()) {
            if (value.key() == key) return value.value();
        }
    }
    return std::nullopt;
}

// A readable form of a value message for comparisons.
std::string text_of(const ZVal& value) {
    // Produces "kind:value" text. Doubles go through std::to_string, so 1.5 becomes "1.500000". A
    // JSON value with no text becomes "json(none)". Any other type becomes "type N", plus " with a
    // value" when a value field is set, so a resource sent with nothing gives "type 0".
    switch (value.type()) {
        case ZVal::TYPE_BOOL:
            return value.bool_value() ? "bool:true" : "bool:false";
        case ZVal::TYPE_STRING:
            return "string:" + value.string_value();
        case ZVal::TYPE_LONG:
            return "long:" + std::to_string(value.long_value());
        case ZVal::TYPE_DOUBLE:
            return "double:" + std::to_string(value.double_value());
        case ZVal::TYPE_JSON:
            return value.has_json_value() ? "json:" + value.json_value() : "json(none)";
        default:
            return "type " + std::to_string(value.type()) + (value.value_case() ? " with a value" : "");
    }
}

TEST_F(ValueConversion, SuperglobalsAreSentWithTheirStringKeys) {
    // The query string covers an array (a[]), an encoded NUL, a numeric key (7) and a plain value.
    CgiRequest request("", "GET", "a[]=1&a[]=2&nul=x%00y&7=seven&plain=p");
    request.env = {{"HTTP_X_PROBE", "yes"}, {"HTTP_COOKIE", "flavour=oat"}};
    const auto sent = run(R"(<?php
class Point { public $x = 1; public $y = [2]; protected $hidden = 3; private $secret = 4; }
$_GET['point'] = new Point;
$_GET['nested'] = ['k' => [1, true, null]];
$_GET[12] = 'integer key';
var_dump(monitor_custom_event('t', 'x'));
)",
                          request);
    ASSERT_NE(sent.result.out.find("bool(true)"), std::string::npos) << sent.result.out;
    const auto vars = parsed<korva::protobuf::Monitor::Superglobals>(sent, MessageType::MON_SERVER_VARS);
    ASSERT_EQ(vars.size(), 1u);
    const auto& all = vars.front();

    std::vector<std::string> names;
    for (const auto& variable : all.variables())
        names.push_back(variable.name());
    // Only the three superglobals chosen by the setting are sent, in that order.
    EXPECT_EQ(names, (std::vector<std::string>{"_SERVER", "_GET", "_COOKIE"}));

    const std::pair<std::string, std::string> expected[] = {
        {"HTTP_X_PROBE", "string:yes"},
        {"REQUEST_METHOD", "string:GET"},
        {"QUERY_STRING", "string:a[]=1&a[]=2&nul=x%00y&7=seven&plain=p"},
    };
    for (const auto& [key, value] : expected) {
        const auto found = entry(all, "_SERVER", key);
        ASSERT_TRUE(found.has_value()) << key;
        EXPECT_EQ(text_of(*found), value) << key;
    }
    // value_or(ZVal()) turns a missing entry into a default message, so the type check fails
    // instead of throwing.
    EXPECT_EQ(entry(all, "_SERVER", "REQUEST_TIME").value_or(ZVal()).type(), ZVal::TYPE_LONG);
    EXPECT_EQ(entry(all, "_SERVER", "REQUEST_TIME_FLOAT").value_or(ZVal()).type(), ZVal::TYPE_DOUBLE);

    // The array a becomes a JSON list. "x%00y" is cut at the NUL to "x". Objects keep only public
    // properties: Point loses hidden and secret.
    const std::pair<std::string, std::string> get[] = {
        {"a", R"(json:["1","2"])"},
        {"nul", "string:x"},
        {"plain", "string:p"},
        {"point", R"(json:{"x":1,"y":[2]})"},
        {"nested", R"(json:{"k":[1,true,null]})"},
    };
    for (const auto& [key, value] : get) {
        const auto found = entry(all, "_GET", key);
        ASSERT_TRUE(found.has_value()) << key;
        EXPECT_EQ(text_of(*found), value) << key;
    }
    // PHP turns the query key "7" into an integer key, as it does 12, and entries with integer
    // keys are not sent.
    EXPECT_FALSE(entry(all, "_GET", "7").has_value()) << "integer keys are left out";
    EXPECT_FALSE(entry(all, "_GET", "12").has_value()) << "integer keys are left out";
    EXPECT_EQ(text_of(entry(all, "_COOKIE", "flavour").value_or(ZVal())), "string:oat");
}

TEST_F(ValueConversion, CustomEventDataTakesEachTypesForm) {
    // Each row: PHP expression, expected value message.
    const std::pair<std::string, std::string> rows[] = {
        {"true", "bool:true"},
        {"false", "bool:false"},
        {"-42", "long:-42"},
        {"1.5", "double:1.500000"},
        {"\"text\"", "string:text"},
        {"\"cut\\0here\"", "string:cut"},
        {"[1, 'two' => 2]", R"(json:{"0":1,"two":2})"},
        {"[]", "json:[]"},
        {"new Point", R"(json:{"x":1,"y":[2]})"},
        {"new ArrayObject([1])", R"(json:{"0":1})"},
        {"fopen('php://memory', 'r')", "type 0"},
        {"[\"\\xff\"]", "json(none)"},
        // Described by its properties: its jsonSerialize() is the script's code and never runs.
        {"new Opaque", "json:{}"},
    };
    // json_decode("{") sets the script's JSON error to 4 before any event. The script prints it
    // after the last one, so an unchanged 4 shows the conversions left the script's JSON error
    // state alone.
    std::string php = R"(<?php
class Point { public $x = 1; public $y = [2]; protected $hidden = 3; }
class Opaque implements JsonSerializable { function jsonSerialize(): mixed { throw new Exception("no json"); } }
json_decode("{");
)";
    for (const auto& [expression, expected] : rows)
        php += "monitor_custom_event('t', 'x', " + expression + ");\n";
    php += "echo 'json error ', json_last_error(), ', END';\n";

    const auto sent = run(php);
    EXPECT_NE(sent.result.out.find("json error 4, END"), std::string::npos)
        << "the script saw nothing of the conversions: " << sent.result.out;
    const auto events = parsed<korva::protobuf::Monitor::Event>(sent, MessageType::MON_CUSTOM_EVENT);
    // One event per row, in row order, so rows[i] describes events[i].
    ASSERT_EQ(events.size(), std::size(rows));
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(text_of(events[i].custom_event().user_data()), rows[i].second) << rows[i].first;
    }
}

// For each expression, the event's JSON must match, character for character, what json_encode()
// prints for the same expression: float forms, escapes, sparse keys, hidden and unset properties,
// ArrayObject, DateTime and enums.
TEST_F(ValueConversion, ArraysAndPlainObjectsKeepTheJsonEncodersText) {
    // Each expression is sent as custom event data and printed by json_encode() on a line of its own.
    const std::string expressions[] = {
        R"([1, 2.5, -0.0, 0.1, 1e25, 1.0, 1e-7, PHP_INT_MIN, true, null])",
        R"(['a/b' => "quote \" back \\ tab \t nl \n ctl \x01 del \x7f", 'é' => "ü € 𝄞", "nul\0" => ''])",
        R"([3 => 'sparse', 5 => 'keys'])",
        R"([[[]], ['x' => []], new stdClass])",
        R"(new Point)",
        R"(new Child)",
        R"((object) ['dyn' => 1, 7 => 'seven'])",
        R"(new Untyped)",
        R"(new ArrayObject(['k' => new Point]))",
        R"(new ArrayIterator([1, 2]))",
        R"(new DateTime('2024-02-29 12:34:56.5', new DateTimeZone('UTC')))",
        R"([Suit::Hearts, 'suit' => Suit::Hearts])",
    };
    std::string php = R"(<?php
class Point { public $x = 1; public $y = [2]; protected $hidden = 3; private $secret = 4; }
class Child extends Point { public $z = 'z'; public int $unset; }
#[AllowDynamicProperties]
class Untyped { public $a = 1; public $b = 2; function __construct() { unset($this->a); $this->c = 3; } }
enum Suit: string { case Hearts = 'H'; }
)";
    for (const auto& expression : expressions) {
        php += "monitor_custom_event('t', 'x', " + expression + ");\n";
        php += "echo json_encode(" + expression + "), \"\\n\";\n";
    }
    const auto sent = run(php);
    std::vector<std::string> printed;
    // The response body starts after the first blank line "\r\n\r\n" of the CGI output; each of
    // its lines is one json_encode() result.
    std::istringstream lines(sent.result.out.substr(sent.result.out.find("\r\n\r\n") + 4));
    for (std::string line; std::getline(lines, line);)
        printed.push_back(line);
    const auto events = parsed<korva::protobuf::Monitor::Event>(sent, MessageType::MON_CUSTOM_EVENT);
    ASSERT_EQ(events.size(), std::size(expressions)) << sent.result.out;
    ASSERT_EQ(printed.size(), std::size(expressions)) << sent.result.out;
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(text_of(events[i].custom_event().user_data()), "json:" + printed[i]) << expressions[i];
    }
}

// The arguments of the MON_FUNCTION_ERROR events of a request, per event.
std::vector<std::vector<std::string>> failing_calls(const RequestMessages& sent) {
    // Each inner vector holds the function name followed by text_of() of each argument. Arguments
    // must carry no key, so they are checked by position.
    std::vector<std::vector<std::string>> calls;
    for (const auto& event : parsed<korva::protobuf::Monitor::Event>(sent, MessageType::MON_FUNCTION_ERROR)) {
        auto& arguments = calls.emplace_back();
        arguments.push_back(event.function().name());
        for (const auto& element : event.function().arguments().elements()) {
            EXPECT_FALSE(element.has_key());
            arguments.push_back(text_of(element.value()));
        }
    }
    return calls;
}

TEST_F(ValueConversion, ArgumentsArriveInOrderWithExtraOnesAndReferencesResolved) {
    const auto sent = run(R"(<?php
function fails($a, $b = 'default', $c = null) { return false; }
function fails_extra($a) { $a = 'changed'; return false; }
function fails_ref(&$x) { return false; }
function fails_untouched() { return 0; }
fails(1);
fails(c: 3, a: 1);
fails_extra(1, 2.5, [3]);
$value = "by reference";
fails_ref($value);
fails_untouched();
echo "END";
)");
    EXPECT_NE(sent.result.out.find("END"), std::string::npos) << sent.result.out;
    // fails(1) sends only the passed argument, but the named call fills b's default because c
    // comes after it. fails_extra sends "changed", so arguments are read after the body ran, and
    // the extra arguments follow. The reference arrives as its value. fails_untouched returns 0,
    // not false, and is not reported.
    EXPECT_EQ(failing_calls(sent), (std::vector<std::vector<std::string>>{
                                       {"fails", "long:1"},
                                       {"fails", "long:1", "string:default", "long:3"},
                                       {"fails_extra", "string:changed", "double:2.500000", "json:[3]"},
                                       {"fails_ref", "string:by reference"},
                                   }));
}

TEST_F(ValueConversion, SensitiveParametersArriveMasked) {
    const auto sent = run(R"(<?php
function fails(#[\SensitiveParameter] $password, $user) { return false; }
function fails_variadic($user, #[\SensitiveParameter] ...$secrets) { return false; }
class Vault { static function open(string $name, #[\SensitiveParameter] string $key = "default-key") { return false; } }
fails("secret-password-1", "alice");
fails_variadic("bob", "secret-2", "secret-3");
fails_variadic("carol");
Vault::open("main", "secret-key-4");
var_dump(hash_equals("secret-known-5", "secret-guess-6"));
echo "END";
)");
    // Masking shows only in the events: the script still sees hash_equals() return false.
    EXPECT_NE(sent.result.out.find("bool(false)\nEND"), std::string::npos) << sent.result.out;
    const std::string masked = "json:{}";
    // Each sensitive argument, including each variadic one and the sensitive parameters of the
    // internal hash_equals(), becomes "json:{}". carol passes no secrets and so sends only her
    // name.
    EXPECT_EQ(failing_calls(sent), (std::vector<std::vector<std::string>>{
                                       {"fails", masked, "string:alice"},
                                       {"fails_variadic", "string:bob", masked, masked},
                                       {"fails_variadic", "string:carol"},
                                       {"Vault::open", "string:main", masked},
                                       {"hash_equals", masked, masked},
                                   }));
    // No payload of any message contains "secret-", so masked values also appear nowhere else.
    for (const auto& message : sent.messages) {
        EXPECT_EQ(message.payload.find("secret-"), std::string::npos) << message.json.dump();
    }
}

}  // namespace
