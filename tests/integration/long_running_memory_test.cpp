// A long-running PHP process keeps the memory of one request, not of all of them: one
// `php -S` process serves thousands of requests that each report a monitoring event, or
// that Scry collects with their SQL over persistent connections, and its resident size
// after them stays where it was after the first hundred. Likewise one php-fpm worker
// serving collected requests whose Scry plugins trace calls.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "database_servers.h"
#include "monitor_support.h"
#include "scry_support.h"
#include "scry_plugin_support.h"

namespace {

using harness::BuiltinServer;
using harness::DaemonFixture;
using harness::PhpConfig;
using harness::TempDir;
using harness::monitor::condition;
using harness::monitor::json;
using harness::monitor::rule;
using Quorix::MessageType;

constexpr size_t kWarmUpRequests = 100;
constexpr size_t kMeasuredRequests = 4000;
constexpr size_t kBatch = 100;
// What a process may still gain per request after its warm-up: allocator and page
// granularity plus what PHP's built-in server itself keeps of every request whose $_SERVER
// was built (its request URI: a persistent, reference-counted string that $_SERVER shares
// and that PHP's fast request shutdown never releases; about 40 bytes plus the URI, with or
// without the extension; the extension builds $_SERVER at request start under `php -S`,
// whose SAPI cannot be asked for single variables). Tokens therefore go in a header, not
// the URI. Keeping the reported messages for good cost some 2,500 bytes a request.
constexpr long kAllowedBytesPerRequest = 150;

long resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

TEST(LongRunningMemory, BuiltinServerStaysFlatOverThousandsOfReportingRequests) {
    const json rules =
        json::array({rule("php-error", 1, "Warnings", json::array({condition(1, "warning", 0, 32767)}))});
    DaemonFixture daemon(harness::monitor::daemon_config(rules));
    TempDir dir;
    PhpConfig config(dir);
    daemon.connect(config);
    // Quiet log: thousands of requests at the trace level would measure the log, not the process.
    config.set("quorix.log_verbosity_level", "0").set("display_errors", "0");
    harness::monitor::cache_rules(config, rules);
    dir.write("index.php",
              "<?php trigger_error('reported ' . ($_GET['n'] ?? ''), E_USER_WARNING); echo 'done';");
    const BuiltinServer server(config, dir.path());

    // In batches that the daemon takes in before the next: what the process holds is then
    // its own, not messages still on their way.
    size_t served = 0;
    const auto serve = [&](size_t count) {
        for (const size_t until = served + count; served < until;) {
            const auto response = server.fetch("/index.php?n=" + std::to_string(served));
            ASSERT_EQ(response.body, "done") << "request " << served << ": " << response.headers;
            if (++served % kBatch == 0 || served == until) {
                ASSERT_TRUE(daemon.wait_for(MessageType::MON_PHP_ERROR, served, std::chrono::seconds(30)))
                    << config.log();
            }
        }
    };
    serve(kWarmUpRequests);
    const long warm = resident_kb(server.pid());
    serve(kMeasuredRequests);
    const long after = resident_kb(server.pid());
    ASSERT_GT(warm, 0);
    EXPECT_LE((after - warm) * 1024, kAllowedBytesPerRequest * static_cast<long>(kMeasuredRequests))
        << "resident " << warm << " kB after " << kWarmUpRequests << " requests, " << after << " kB after "
        << served;
}

// Every request reuses the process's persistent links of four extensions and runs plain,
// prepared and transactional statements on them, all of it recorded and reported.
const char* const kPersistentSql = R"PHP(<?php
function env($name) { return $GLOBALS['servers']['QUORIX_TEST_' . $name]; }
$n = (int)($_GET['n'] ?? 0);
$pg = sprintf('host=%s port=%s user=%s dbname=%s', env('PGSQL_HOST'), env('PGSQL_PORT'), env('PGSQL_USER'),
              env('PGSQL_DATABASE'));
$c = pg_pconnect($pg);
pg_query_params($c, 'SELECT $1::int', [$n]);
$pdo = new PDO('pgsql:' . str_replace(' ', ';', $pg), null, null, [PDO::ATTR_PERSISTENT => true]);
$pdo->beginTransaction();
$pdo->prepare('SELECT ?')->execute([$n]);
$pdo->commit();
mysqli_report(MYSQLI_REPORT_OFF);
$m = new mysqli('p:' . env('MYSQL_HOST'), env('MYSQL_USER'), env('MYSQL_PASSWORD'), env('MYSQL_DATABASE'),
                (int)env('MYSQL_PORT'));
$s = $m->prepare('SELECT ?');
$s->bind_param('i', $n);
$s->execute();
$my = new PDO(sprintf('mysql:host=%s;port=%s;dbname=%s', env('MYSQL_HOST'), env('MYSQL_PORT'), env('MYSQL_DATABASE')),
              env('MYSQL_USER'), env('MYSQL_PASSWORD'), [PDO::ATTR_PERSISTENT => true]);
$my->query('SELECT ' . $n)->fetchAll();
echo 'done';
)PHP";

using LongRunningSqlMemory = harness::DatabaseTest;

TEST_F(LongRunningSqlMemory, BuiltinServerStaysFlatOverCollectedRequestsOnPersistentLinks) {
    // The links' buffers and the servers' caches grow over the first several hundred requests.
    constexpr size_t kSqlWarmUpRequests = 1000;
    constexpr size_t kSqlRequests = 1500;
    harness::scry::ScrySetup setup(harness::Sapi::BuiltinServer, {{"quorix.log_verbosity_level", "0"}});
    harness::with_database_extensions(setup.config());
    TempDir docroot;
    // php -S keeps its own environment: the servers' variables go into the script.
    const std::string variables = nlohmann::json(servers().variables()).dump();
    docroot.write("index.php",
                  "<?php $servers = json_decode('" + variables + "', true); ?>" + kPersistentSql);
    const BuiltinServer server(setup.config(), docroot.path());
    const std::string token = harness::scry::token();

    size_t served = 0;
    const auto serve = [&](size_t count) {
        for (const size_t until = served + count; served < until;) {
            const auto response =
                server.fetch("/index.php?n=" + std::to_string(served), "scrytok: " + token + "\r\n");
            ASSERT_EQ(response.body, "done") << "request " << served << ": " << response.headers;
            // In step with the daemon: each request ends there (its RSHUTDOWN) before the next
            // starts, so the process's queue to the daemon never holds more than one request.
            // Otherwise a loaded machine lets the queue grow, and the allocator keeps the pages
            // of its highest point: resident memory that is no leak.
            ++served;
            ASSERT_TRUE(setup.daemon().wait_for(MessageType::RSHUTDOWN, served, std::chrono::seconds(30)))
                << setup.config().log();
            ASSERT_TRUE(
                setup.daemon().wait_for(MessageType::SCRY_SQL_QUERIES, served, std::chrono::seconds(30)))
                << setup.config().log();
        }
    };
    serve(kSqlWarmUpRequests);
    const long warm = resident_kb(server.pid());
    serve(kSqlRequests);
    const long after = resident_kb(server.pid());
    ASSERT_GT(warm, 0);
    const auto last = setup.last<korva::protobuf::Scry::SqlQueries>(MessageType::SCRY_SQL_QUERIES);
    EXPECT_EQ(last.queries_size(), 6) << last.ShortDebugString();
    EXPECT_LE((after - warm) * 1024, kAllowedBytesPerRequest * static_cast<long>(kSqlRequests))
        << "resident " << warm << " kB after " << kSqlWarmUpRequests << " requests, " << after << " kB after "
        << served;
}

// Plugin objects, their callables, call contexts and storage go with each request.
TEST(LongRunningMemory, FpmWorkerStaysFlatOverRequestsWithScryPlugins) {
    if (!harness::FpmPool::available()) GTEST_SKIP() << "php-fpm is not installed";
    constexpr size_t kPluginWarmUp = 30;
    constexpr size_t kPluginMeasured = 300;
    harness::scry::PluginSetup setup(harness::Sapi::Fpm, {{"quorix.log_verbosity_level", "0"}});
    setup.plugin("leaky", R"PHP(<?php
$plugin = new ScryPlugin('leaky', true);
$plugin->dynamic = str_repeat('p', 4096);
$plugin->traceFunction('work', function (array $call, &$storage) use ($plugin) {
    $storage['enter'][] = ['args' => $call['functionArgs'], 'blob' => str_repeat('e', 1024)];
}, function (array $call, &$storage) {
    $storage['leave'][] = ['locals' => array_keys($call['locals'] ?? []), 'returned' => $call['returnValue']];
});
$plugin->setEnabledAfter('work');
)PHP");
    setup.scry().script(R"PHP(<?php
function work($n) { $data = range(1, $n); return array_sum($data); }
for ($i = 0; $i < 20; $i++) work(50);
echo getmypid();
)PHP");
    long pid = 0;
    const auto serve = [&](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const auto result = setup.collect();
            ASSERT_FALSE(result.body.empty());
            if (pid == 0) pid = std::stol(result.body);
            ASSERT_EQ(std::stol(result.body), pid) << "one worker serves every request";
        }
    };
    serve(kPluginWarmUp);
    const long warm = resident_kb(static_cast<pid_t>(pid));
    serve(kPluginMeasured);
    const long after = resident_kb(static_cast<pid_t>(pid));
    ASSERT_GT(warm, 0);
    EXPECT_EQ(setup.storage("leaky").size(), 20 * (kPluginWarmUp + kPluginMeasured));
    EXPECT_LE((after - warm) * 1024, kAllowedBytesPerRequest * static_cast<long>(kPluginMeasured))
        << "resident " << warm << " kB after " << kPluginWarmUp << " requests, " << after << " kB after "
        << kPluginWarmUp + kPluginMeasured;
}

}  // namespace
