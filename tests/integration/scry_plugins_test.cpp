// Scry plugins under php-fpm and Apache, against the development daemon: what their
// callables see of the calls they trace (arguments, $this, locals, return values,
// exceptions, callers), the storage each traced call reports, how tracing starts and
// stops, and that plugin code that fails leaves the page as the script made it.

#include <gtest/gtest.h>

#include "scry_plugin_support.h"

namespace {

using harness::Sapi;
using harness::scry::HttpResult;
using harness::scry::PluginSetup;
using harness::scry::StorageReport;
using nlohmann::json;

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

TEST_P(ScryPlugins, CallablesSeeTheCallsTheyTrace) {
    PluginSetup setup(GetParam());
    setup.plugin("probe", kProbePlugin);
    setup.scry().script(kProbedPage);
    const HttpResult result = setup.collect();
    EXPECT_EQ(result.body, "3 Hello, Ada 42 3 caught") << setup.scry().config().log();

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
        {{"name", "Shop\\{closure}"},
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
        EXPECT_EQ(reports[i].rows("enter")[0], enters[i]) << i;
        ASSERT_EQ(reports[i].rows("leave").size(), 1u) << i;
        EXPECT_EQ(reports[i].rows("leave")[0], leaves[i]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Scry, ScryPlugins, testing::ValuesIn(harness::scry::plugin_sapis()),
                         harness::SapiTestName());

}  // namespace
