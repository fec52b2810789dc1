// Scry plugins under php-fpm and Apache, against the development daemon: what their
// callables see of the calls they trace (arguments, $this, locals, return values,
// exceptions, callers), the storage each traced call reports, how tracing starts and
// stops, and that plugin code that fails leaves the page as the script made it.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "scry_plugin_support.h"

namespace {

using harness::Sapi;
using harness::scry::HttpResult;
using harness::scry::PluginSetup;
using harness::scry::StorageReport;
using nlohmann::json;

// Parameterized on a Sapi, which each test reads through GetParam() to build its PluginSetup.
class ScryPlugins : public harness::PerSapi {};

// Rows of the calls a plugin sees: the enter callable's view of the call and the leave
// callable's view of its end.
const char* const kProbePlugin = R"PHP(<?php
$script = realpath($_SERVER['SCRIPT_FILENAME']);
$probe = new ScryPlugin('probe', true);
$describe = fn($value) => is_object($value) ? get_class($value) : $value;
$enter = function (array $call, &$storage) use ($describe) {
    $storage['enter'][] = [
        'name' => $call['functionName'],
        'args' => array_map($describe, $call['functionArgs']),
        'this' => $describe($call['this']),
        'times' => $call['timesCalled'],
        'from' => basename($call['calledFromFile']) . ':' . $call['calledFromLine'],
        'extension' => $call['extension'] instanceof ScryPlugin,
    ];
};
$leave = function (array $call, &$storage) use ($describe) {
    $storage['leave'][] = [
        'returned' => $describe($call['returnValue']),
        'thrown' => $call['exceptionThrown'],
        'exception' => $call['exception'] ? $call['exception']->getMessage() : null,
        'locals' => $call['locals'] === null ? null : array_map($describe, $call['locals']),
        'timed' => $call['durationInclusive'] >= $call['durationExclusive'] && $call['durationExclusive'] >= 0,
    ];
};
foreach (['Shop\add', '\Shop\Greeter::greet', 'Shop\Greeter::make', "$script:12", 'strlen', 'Shop\fails'] as $name) {
    $probe->traceFunction($name, $enter, $leave);
}
)PHP";

const char* const kProbedPage = R"PHP(<?php
namespace Shop;
function add($a, $b) { $sum = $a + $b; return $sum; }
class Greeter {
    public function __construct(private string $greeting) {}
    public function greet(string $name) { return "$this->greeting, $name"; }
    public static function make(): static { return new static('Hello'); }
}
function fails() { throw new \DomainException('no stock'); }
echo add(1, 2), ' ';
echo Greeter::make()->greet('Ada'), ' ';
$double = function ($x) { return $x * 2; };
echo $double(21), ' ', strlen('abc'), ' ';
try { fails(); } catch (\DomainException $e) { echo 'caught'; }
)PHP";

// Installs the probe as probe/scry.php, runs the probed page once, and compares each report's
// single enter row and single leave row with the tables below, index by index.
TEST_P(ScryPlugins, CallablesSeeTheCallsTheyTrace) {
    PluginSetup setup(GetParam());
    setup.plugin("probe", kProbePlugin);
    setup.scry().script(kProbedPage);
    // The body should be 3 from add, "Hello, Ada" from greet, 42 from the closure, 3 from strlen,
    // and "caught" once fails throws.
    const HttpResult result = setup.collect();
    EXPECT_EQ(result.body, "3 Hello, Ada 42 3 caught") << setup.scry().config().log();

    // Filtered to the probe's namespace and kept in arrival order, so reports[i] pairs with
    // enters[i] and leaves[i].
    const auto reports = setup.storage("probe");
    // One report per traced call, sent when the call ends; strlen (internal) is never
    // called back.
    ASSERT_EQ(reports.size(), 5u) << setup.scry().config().log();
    const std::vector<json> enters = {
        {{"name", "Shop\\add"},
         {"args", {1, 2}},
         {"this", nullptr},
         {"times", 1},
         {"from", "scry.php:10"},
         {"extension", true}},
        {{"name", "Shop\\Greeter::make"},
         {"args", json::array()},
         {"this", nullptr},
         {"times", 1},
         {"from", "scry.php:11"},
         {"extension", true}},
        {{"name", "Shop\\Greeter::greet"},
         {"args", {"Ada"}},
         {"this", "Shop\\Greeter"},
         {"times", 1},
         {"from", "scry.php:11"},
         {"extension", true}},
        {{"name", "Shop\\{closure"},
         {"args", {21}},
         {"this", nullptr},
         {"times", 1},
         {"from", "scry.php:13"},
         {"extension", true}},
        {{"name", "Shop\\fails"},
         {"args", json::array()},
         {"this", nullptr},
         {"times", 1},
         {"from", "scry.php:14"},
         {"extension", true}},
    };
    // Leave rows in the same order. make's returned object shows as its class name, and fails
    // returns null with thrown true and the message of its exception. locals hold the parameters
    // and the assigned variables, such as a, b and sum = 3 for add.
    const std::vector<json> leaves = {
        {{"returned", 3},
         {"thrown", false},
         {"exception", nullptr},
         {"locals", {{"a", 1}, {"b", 2}, {"sum", 3}}},
         {"timed", true}},
        {{"returned", "Shop\\Greeter"},
         {"thrown", false},
         {"exception", nullptr},
         {"locals", json::array()},
         {"timed", true}},
        {{"returned", "Hello, Ada"},
         {"thrown", false},
         {"exception", nullptr},
         {"locals", {{"name", "Ada"}}},
         {"timed", true}},
        {{"returned", 42},
         {"thrown", false},
         {"exception", nullptr},
         {"locals", {{"x", 21}}},
         {"timed", true}},
        {{"returned", nullptr},
         {"thrown", true},
         {"exception", "no stock"},
         {"locals", json::array()},
         {"timed", true}},
    };
    for (size_t i = 0; i < reports.size(); ++i) {
        ASSERT_EQ(reports[i].rows("enter").size(), 1u) << i;
        // Copied rather than referenced, so the closure's name can be rewritten before comparison.
        json enter = reports[i].rows("enter")[0];
        // PHP 8.4 names closures after their place: "{closure:/path/file.php:12}".
        const std::string name = enter["name"].get<std::string>();
        // Both the namespaced form and the location form of the closure name collapse to the
        // placeholder that enters uses.
        if (name.starts_with("Shop\\{closure") || name.starts_with("{closure:"))
            enter["name"] = "Shop\\{closure";
        EXPECT_EQ(enter, enters[i]) << i;
        ASSERT_EQ(reports[i].rows("leave").size(), 1u) << i;
        EXPECT_EQ(reports[i].rows("leave")[0], leaves[i]) << i;
    }
}

// Arguments and locals marked #[\SensitiveParameter] reach callables masked, and leave the
// process masked.
TEST_P(ScryPlugins, SensitiveValuesNeverReachPluginsInClear) {
    PluginSetup setup(GetParam());
    // No enter callable is given. The leave callable records arguments and locals, with masked
    // values turned into the string "masked".
    setup.plugin("sensitive", R"PHP(<?php
$show = fn($value) => $value instanceof QuorixSensitiveValue ? 'masked' : $value;
$plugin = new ScryPlugin('sensitive', true);
foreach (['login', 'vault'] as $name) {
    $plugin->traceFunction($name, null, function (array $call, &$storage) use ($show) {
        $storage['args'][] = array_map($show, $call['functionArgs']);
        $storage['locals'][] = array_map($show, $call['locals']);
    });
}
)PHP");
    setup.scry().script(R"PHP(<?php
function login(string $user, #[\SensitiveParameter] string $password) { $length = strlen($password); return $length; }
function vault(#[\SensitiveParameter] ...$keys) { return count($keys); }
echo login('ada', 'hunter2-secret'), ' ', vault('key-secret-1', 'key-secret-2');
)PHP");
    // 14 is strlen of the 14-character password and 2 is the number of keys, so the script still
    // computes with the clear values.
    EXPECT_EQ(setup.collect().body, "14 2");
    const auto reports = setup.storage("sensitive");
    // One report per traced call, login first, then vault.
    ASSERT_EQ(reports.size(), 2u) << setup.scry().config().log();
    EXPECT_EQ(reports[0].rows("args"), std::vector<json>{json({"ada", "masked"})});
    // $length is 14 and stays in clear: only the parameter marked sensitive is masked.
    EXPECT_EQ(reports[0].rows("locals"),
              std::vector<json>{json({{"user", "ada"}, {"password", "masked"}, {"length", 14}})});
    EXPECT_EQ(reports[1].rows("args"), std::vector<json>{json({"masked", "masked"})});
    // The variadic $keys local is masked as one value, while its arguments are masked one by one.
    EXPECT_EQ(reports[1].rows("locals"), std::vector<json>{json({{"keys", "masked"}})});
    // Both sensitive values contain "secret", so one search covers every payload of every message
    // type the daemon received.
    for (const auto& message : setup.scry().daemon().received())
        EXPECT_EQ(message.payload.find("secret"), std::string::npos) << Quorix::messageTypeName(message.type);
}

// Each running call has its own context and storage: recursion, nesting, two plugins on one
// function, and a callable that keeps its context array.
TEST_P(ScryPlugins, NestedAndRecursiveCallsEachHaveTheirOwnContextAndStorage) {
    PluginSetup setup(GetParam());
    // 'fresh' is true only when the storage array is still empty at entry, which shows no call
    // sees another call's storage.
    setup.plugin("nested", R"PHP(<?php
$plugin = new ScryPlugin('nested', true);
$enter = function (array $call, &$storage) {
    $storage['enter'][] = ['args' => $call['functionArgs'], 'fresh' => $storage === []];
};
$leave = function (array $call, &$storage) { $storage['leave'][] = $call['returnValue']; };
foreach (['fact', 'outer', 'inner'] as $name) $plugin->traceFunction($name, $enter, $leave);
)PHP");
    // A second plugin on inner keeps each entry context in $kept, which it captures by reference,
    // and compares it with the context its leave callable gets.
    setup.plugin("second", R"PHP(<?php
$plugin = new ScryPlugin('second', true);
$kept = [];
$plugin->traceFunction('inner', function (array $call, &$storage) use (&$kept) {
    $kept[] = $call;
}, function (array $call, &$storage) use (&$kept) {
    // The array kept at entry stays as it was: the results went into a new one.
    $storage['kept'][] = ['then' => array_pop($kept)['returnValue'], 'now' => $call['returnValue']];
});
)PHP");
    // fact(3) recurses three deep and outer calls inner twice, so calls overlap both in depth and
    // in sequence.
    setup.scry().script(R"PHP(<?php
function fact($n) { return $n <= 1 ? 1 : $n * fact($n - 1); }
function inner() { return 1; }
function outer() { return inner() + inner(); }
echo fact(3), ' ', outer();
)PHP");
    // 6 is 3*2*1 and 2 is inner() + inner().
    EXPECT_EQ(setup.collect().body, "6 2");
    const auto nested = setup.storage("nested");
    // Six reports sent as calls end: fact(1), fact(2) and fact(3) innermost first, then the two
    // inners, then outer.
    ASSERT_EQ(nested.size(), 6u) << setup.scry().config().log();
    // Each pair holds the args seen at entry and the return value seen at leave.
    const std::vector<std::pair<json, json>> calls = {
        {{1}, 1}, {{2}, 2}, {{3}, 6}, {json::array(), 1}, {json::array(), 1}, {json::array(), 2}};
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(nested[i].rows("enter"),
                  std::vector<json>{json({{"args", calls[i].first}, {"fresh", true}})})
            << i;
        EXPECT_EQ(nested[i].rows("leave"), std::vector<json>{calls[i].second}) << i;
    }
    const auto second = setup.storage("second");
    // One report for each of the two inner calls.
    ASSERT_EQ(second.size(), 2u);
    for (const auto& report : second)
        EXPECT_EQ(report.rows("kept"), std::vector<json>{json({{"then", nullptr}, {"now", 1}})});
    // Keeping the context array past its call makes the log record that a call context was
    // replaced.
    EXPECT_NE(setup.scry().config().log().find("Replacing existing PHP call context"), std::string::npos);
}

// Plugins start and stop tracing while the request runs: after a trigger function, from inside
// their own callables, and by disabling themselves.
TEST_P(ScryPlugins, TracingStartsAndStopsWhileTheRequestRuns) {
    PluginSetup setup(GetParam());
    // Built without the enable flag and turned on by setEnabledAfter('start'), with only an enter
    // callable.
    setup.plugin("late", R"PHP(<?php
$plugin = new ScryPlugin('late');
$plugin->setEnabledAfter('start');
$plugin->traceFunction('work', fn(array $call, &$storage) => $storage['work'][] = $call['functionArgs'][0], null);
)PHP");
    // This enter callable untraces work during the very call it traces, tries again with the
    // leading backslash, traces work again and checks hasTraceFunction after each step.
    setup.plugin("once", R"PHP(<?php
$plugin = new ScryPlugin('once', true);
$plugin->traceFunction('work', function (array $call, &$storage) {
    $plugin = $call['extension'];
    $storage['enter'][] = [$plugin->untraceFunction('work'), $plugin->hasTraceFunction('work'),
                           $plugin->untraceFunction('\work'),
                           // Refused (and logged) while this call of it runs.
                           $plugin->traceFunction('work', fn() => null, null), $plugin->hasTraceFunction('work')];
    // Made while callables run: it takes effect after them.
    $plugin->traceFunction('later', fn(array $call, &$storage) => $storage['later'][] = true, null);
}, function (array $call, &$storage) { $storage['leave'][] = $call['returnValue']; });
)PHP");
    // This plugin disables itself from inside its own enter callable.
    setup.plugin("quiet", R"PHP(<?php
$plugin = new ScryPlugin('quiet', true);
$plugin->traceFunction('work', function (array $call, &$storage) {
    $storage['enter'][] = true;
    $call['extension']->setEnabled(false);
}, function (array $call, &$storage) { $storage['leave'][] = true; });
)PHP");
    // work(1) and work(2) run before start(), work(3) and work(4) after it, and later() runs last.
    setup.scry().script(R"PHP(<?php
function work($n) { return $n * 10; }
function start() {}
function later() {}
echo work(1), work(2);
start();
echo work(3), work(4);
later();
)PHP");
    // No plugin changes the script's output.
    EXPECT_EQ(setup.collect().body, "10203040");
    const auto late = setup.storage("late");
    // Only work(3) and work(4), which run after start() returned, reach the late plugin.
    ASSERT_EQ(late.size(), 2u) << setup.scry().config().log();
    EXPECT_EQ(late[0].rows("work"), std::vector<json>{3});
    EXPECT_EQ(late[1].rows("work"), std::vector<json>{4});
    // Two reports: the work(1) call that untraced itself, and later().
    const auto once = setup.storage("once");
    ASSERT_EQ(once.size(), 2u);
    // The call that untraced the function still ran its leave callable.
    EXPECT_EQ(once[0].rows("enter"), std::vector<json>{json({true, false, false, true, false})});
    EXPECT_EQ(once[0].rows("leave"), std::vector<json>{10});
    // The trace on later, made while work's callable ran, was in effect by the time later() ran.
    EXPECT_EQ(once[1].rows("later"), std::vector<json>{true});
    // Disabling drops the plugin's report, even for the call whose enter callable had already
    // written a row.
    EXPECT_TRUE(setup.storage("quiet").empty());
    // The refused traceFunction inside work's own running call is logged with this message.
    EXPECT_NE(
        setup.scry().config().log().find("The function work has been traced and callables are still active"),
        std::string::npos);
}

// What a storage array becomes in SCRY_STORAGE: string keys naming lists of rows, each row
// JSON, the rest refused.
TEST_P(ScryPlugins, StorageIsReportedAsNamedListsOfJsonRows) {
    PluginSetup setup(GetParam());
    // Only work(0) fills storage, with valid and invalid keys. work(1) leaves it empty, work(2)
    // replaces it with a string, and Row's jsonSerialize calls work(1) while rows are encoded.
    setup.plugin("rows", R"PHP(<?php
class Row implements JsonSerializable {
    public function jsonSerialize(): mixed { return ['sum' => work(1)]; }
}
$plugin = new ScryPlugin('rows', true);
$plugin->traceFunction('work', null, function (array $call, &$storage) {
    switch ($call['functionArgs'][0]) {
        case 0:
            $storage['queries'] = [['sql' => 'SELECT 1', 'ms' => 1.5], ['sql' => 'SELECT 2', 'ms' => 2]];
            $storage[7] = [['numbered']];
            $storage['bad'] = 'not an array';
            $storage['odd'] = [fopen('php://memory', 'r'), "\xff", new Row()];
            break;
        case 2:
            $storage = 'text';
            break;
    }
});
)PHP");
    setup.scry().script("<?php function work($n) { return $n + 1; } echo work(0), work(1), work(2);");
    // Each digit is work(n) = n + 1 for n of 0, 1 and 2.
    EXPECT_EQ(setup.collect().body, "123");
    const auto reports = setup.storage("rows");
    // Only work(0) yields a report, since work(1)'s storage is empty and work(2)'s is not an
    // array.
    ASSERT_EQ(reports.size(), 1u) << setup.scry().config().log();
    // Of the four keys, only queries and odd remain: 7 is not a string key and bad is not an
    // array.
    EXPECT_EQ(reports[0].entries.size(), 2u);
    EXPECT_EQ(reports[0].rows("queries"),
              (std::vector<json>{{{"sql", "SELECT 1"}, {"ms", 1.5}}, {{"sql", "SELECT 2"}, {"ms", 2}}}));
    // The resource and the bad byte cannot be encoded as they are; the row keeps its place.
    EXPECT_EQ(reports[0].rows("odd"), (std::vector<json>{nullptr, "\xEF\xBF\xBD", {{"sum", 2}}}));
    // One log line for each rejection: the key 7, the value of bad, work(1)'s empty storage, and
    // work(2)'s string.
    const std::string log = setup.scry().config().log();
    for (const char* line :
         {"Failed to store $storage item. Storage key shall be a string",
          "Cannot store an item with key 'bad'. Item shall be an array", "Ignored empty $storage variable",
          "Failed to store $storage content. $storage shall be an array"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    // The work() that jsonSerialize() called is plugin code: not counted.
    const auto functions =
        setup.scry().last<korva::protobuf::Scry::Functions>(Quorix::MessageType::SCRY_FUNCTIONS);
    for (const auto& function : functions.functions()) {
        if (function.name() == "work") {
            // 3 counts only the page's own calls to work, not the one made by jsonSerialize.
            EXPECT_EQ(function.call_count(), 3u);
        }
    }
}

// Plugin code that fails, in its file or in a callable: the failure is logged, the page is
// what the script alone makes (its objects destructed when and as they would be), and the
// plugins after it still work.
TEST_P(ScryPlugins, FailingPluginCodeLeavesThePageAsTheScriptMadeIt) {
    // A failing case holds the plugin's name, its source, and a substring its failure must leave
    // in the log.
    struct Broken {
        const char* name;
        const char* code;
        const char* logged;
    };
    // Builds plugin source whose enter callable on page_work runs body, with no leave callable.
    const auto traced = [](const std::string& body) {
        return "<?php (new ScryPlugin('broken', true))->traceFunction('page_work', function (array $call, "
               "&$s) { " +
               body + " }, null);";
    };
    const std::string callableThrows = traced("throw new LogicException('callable broke');");
    const std::string callableExits = traced("echo 'callable output'; exit(3);");
    const std::string callableFatal = traced("trigger_error('callable fatal', E_USER_ERROR);");
    const std::string callableDeclaresTwice = traced("eval('class Twice {}'); eval('class Twice {}');");
    // Inside its callable, this case calls page_work (the traced function itself) and helper.
    const std::string callableCallsTraced = traced("$s['inner'][] = page_work(5) + helper();");
    // Each misbehaviour would show in the page if it leaked: a warning about $undefined, an output
    // buffer still holding "left open" (9 bytes, the count the log reports), an extra header, and
    // error_reporting set to 0.
    const std::string callableMisbehaves =
        traced("echo $undefined; ob_start(); echo 'left open'; header('X-Plugin: 1'); error_reporting(0);");
    // Failures in a plugin file come first, then the same kinds inside a callable.
    // callable_calls_traced expects only the load line in the log.
    const std::vector<Broken> cases = {
        {"parse_error", "<?php $x = ;", "Failed to compile"},
        {"throws", "<?php throw new RuntimeException('plugin broke');",
         "threw RuntimeException: plugin broke"},
        {"exits", "<?php echo 'plugin output'; exit(7);", "called exit"},
        {"fatal_error", "<?php trigger_error('plugin fatal', E_USER_ERROR);", "failed: plugin fatal"},
        {"undefined_function", "<?php no_such_function();", "threw Error: Call to undefined function"},
        {"callable_throws", callableThrows.c_str(), "threw LogicException: callable broke"},
        {"callable_exits", callableExits.c_str(), "called exit"},
        {"callable_fatal", callableFatal.c_str(), "failed: callable fatal"},
        // PHP 8.5 says "Cannot redeclare class", PHP 8.2 "Cannot declare class".
        {"callable_declares_twice", callableDeclaresTwice.c_str(), "declare class Twice"},
        {"callable_calls_traced", callableCallsTraced.c_str(), "Loaded Scry plugin"},
        {"callable_misbehaves", callableMisbehaves.c_str(), "wrote 9 bytes of output, not shown"},
    };
    // Objects destructed on unset(), one handed to the traced call, and one at shutdown.
    const char* const page = R"PHP(<?php
class Keeper {
    function __construct(private string $name) {}
    function __destruct() { echo ":$this->name destructed"; }
}
function helper() { return 1; }
function page_work($n, $keeper = null) { return $n * 2 + helper() - 1; }
$early = new Keeper('early');
$passed = new Keeper('passed');
$late = new Keeper('late');
try { echo 'page:', page_work(21, $passed); } catch (Throwable $e) { echo 'caught'; }
unset($early, $passed);
echo ':', json_encode(error_get_last()), ':', http_response_code(), ':', ob_get_level(), ':', error_reporting(),
    ':', isset($healthy) ? 'plugin variables leaked' : 'own variables';
)PHP";
    // Named z_healthy so it loads after a_broken, in the sorted order the last test checks, which
    // shows that later plugins survive an earlier failure.
    const char* const healthy = R"PHP(<?php
$healthy = new ScryPlugin('healthy', true);
$healthy->traceFunction('page_work', null,
    function (array $call, &$storage) { $storage['returned'][] = $call['returnValue']; });
)PHP";

    // The baseline runs the page with only the healthy plugin and display_errors on, so anything a
    // broken plugin leaked into output would make the bodies differ.
    HttpResult baseline;
    {
        PluginSetup setup(GetParam(), {{"display_errors", "1"}});
        setup.plugin("z_healthy", healthy);
        setup.scry().script(page);
        baseline = setup.collect();
        // 42 is 21*2 + helper() - 1. early and passed are destructed by unset(), error_get_last()
        // is null and the status is 200.
        ASSERT_TRUE(baseline.body.starts_with("page:42:early destructed:passed destructed:null:200:"))
            << baseline.body;
        // late is destructed at shutdown, after the page's last echo.
        ASSERT_TRUE(baseline.body.ends_with(":own variables:late destructed")) << baseline.body;
    }
    // Each case gets a fresh PluginSetup, so one failure cannot affect the next.
    for (const auto& broken : cases) {
        PluginSetup setup(GetParam(), {{"display_errors", "1"}});
        setup.plugin("a_broken", broken.code);
        setup.plugin("z_healthy", healthy);
        setup.scry().script(page);
        const HttpResult result = setup.collect();
        // Status, headers and body must all match the baseline exactly.
        EXPECT_EQ(result.status, baseline.status) << broken.name;
        EXPECT_EQ(result.headers, baseline.headers) << broken.name;
        EXPECT_EQ(result.body, baseline.body) << broken.name;
        // A server's worker may log the failure after its response went out.
        EXPECT_TRUE(harness::eventually([&] {
            return setup.scry().config().log().find(broken.logged) != std::string::npos;
        })) << broken.name
            << "\n"
            << setup.scry().config().log();
        const std::string log = setup.scry().config().log();
        // What the failed callable held of the call was let go of with its frames.
        EXPECT_EQ(log.find("Replacing existing PHP call context"), std::string::npos) << broken.name;
        // The healthy plugin still reports page_work's 42.
        const auto reports = setup.storage("healthy");
        ASSERT_EQ(reports.size(), 1u) << broken.name;
        EXPECT_EQ(reports[0].rows("returned"), std::vector<json>{42}) << broken.name;
        // Plugin code is not traced: the callable's own calls are not counted.
        const auto functions =
            setup.scry().last<korva::protobuf::Scry::Functions>(Quorix::MessageType::SCRY_FUNCTIONS);
        for (const auto& function : functions.functions()) {
            if (function.name() == "page_work" || function.name() == "helper") {
                // Stays 1 even when a callable itself called page_work(5) and helper().
                EXPECT_EQ(function.call_count(), 1u) << broken.name << " " << function.name();
            }
        }
    }
}

// Memory and time are PHP's to enforce: plugin code that exhausts them ends its request as PHP
// ends it, and the process serves the next request as before.
TEST_P(ScryPlugins, ExhaustedMemoryOrTimeEndsOnlyThatRequest) {
    // 32M and one second keep the exhausting plugin code short.
    PluginSetup setup(GetParam(), {{"memory_limit", "32M"}, {"max_execution_time", "1"}});
    // The query picks where exhaustion happens: in the plugin file while it loads, or in the enter
    // callable of page_work.
    setup.plugin("exhaust", R"PHP(<?php
$how = $_GET['exhaust'] ?? '';
$eat = function () { $all = []; while (true) $all[] = str_repeat('x', 1 << 20); };
$spin = function () { while (true) {} };
if ($how === 'file-memory') $eat();
if ($how === 'file-time') $spin();
(new ScryPlugin('exhaust', true))->traceFunction('page_work', function () use ($how, $eat, $spin) {
    if ($how === 'callable-memory') $eat();
    if ($how === 'callable-time') $spin();
}, function (array $call, &$storage) { $storage['pid'][] = getmypid(); });
)PHP");
    // The page prints its process id, so later bodies show which process served them.
    setup.scry().script("<?php function page_work() { return 'worked'; } echo page_work(), ':', getmypid();");
    const HttpResult first = setup.collect();
    ASSERT_TRUE(first.body.starts_with("worked:")) << first.body;
    for (const char* how : {"file-memory", "callable-memory", "file-time", "callable-time"}) {
        const HttpResult ended = setup.collect(std::string("exhaust=") + how);
        // The ended request never reached page_work's output.
        EXPECT_EQ(ended.body.find("worked"), std::string::npos) << how << ": " << ended.body;
        const HttpResult next = setup.collect();
        EXPECT_EQ(next.status, 200) << how;
        // Under FPM the next body matches the first one, process id included, so the same worker
        // went on after the failure.
        if (GetParam() == Sapi::Fpm) {
            EXPECT_EQ(next.body, first.body) << how << ": the one worker went on";
        } else {
            // Under Apache only the prefix is checked, since another process may serve the next
            // request.
            EXPECT_TRUE(next.body.starts_with("worked:")) << how << ": " << next.body;
        }
    }
    // Memory and time exhaustion are each logged with PHP's own message.
    const std::string log = setup.scry().config().log();
    EXPECT_NE(log.find("failed: Allowed memory size of"), std::string::npos) << log;
    EXPECT_NE(log.find("failed: Maximum execution time of"), std::string::npos) << log;
    // Every request that ran page_work reported its call.
    EXPECT_EQ(setup.storage("exhaust").size(), 5u);
}

// Plugin files run for collected requests only, every "scry.php" of the tree in a stable order.
TEST_P(ScryPlugins, PluginFilesRunForCollectedRequestsOnlyInTheirOrder) {
    PluginSetup setup(GetParam());
    // Every plugin that runs appends its label to this shared file, so the file records the load
    // order.
    const auto loads = setup.plugin_dir().path() / "loads";
    const auto marking = [&](const std::string& label) {
        return "<?php file_put_contents('" + loads.string() + "', '" + label + " ', FILE_APPEND);";
    };
    // Files are written in the order b, a/nested, a, root, which differs from the load order
    // expected below.
    for (const char* label : {"b", "a/nested", "a", ""}) {
        // The empty label puts scry.php at the root and is recorded as "root".
        setup.plugin(label, marking(*label ? label : "root"));
    }
    // other.php is not named scry.php, so it is never loaded.
    setup.plugin_dir().write("b/other.php", marking("other"));
    setup.scry().script("<?php echo 'page';");
    const auto loaded = [&] {
        std::ifstream file(loads);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };

    // A request without the token is not collected, and neither is a HEAD request that has it, and
    // neither one runs any plugin file.
    ASSERT_FALSE(setup.scry().collected(harness::scry::HttpRequest{}));
    harness::scry::HttpRequest head;
    head.method = "HEAD";
    head.headers["scrytok"] = harness::scry::token();
    ASSERT_FALSE(setup.scry().collected(head));
    EXPECT_EQ(loaded(), "");
    EXPECT_EQ(setup.collect().body, "page");
    // Files load root first, then in path order, with "a/nested" after "a" and before "b".
    EXPECT_EQ(loaded(), "root a a/nested b ");
}

// One instance per available SAPI, so a machine with neither SAPI runs none of these tests.
INSTANTIATE_TEST_SUITE_P(Scry, ScryPlugins, testing::ValuesIn(harness::scry::plugin_sapis()),
                         harness::SapiTestName());

}  // namespace
