<?php
// A small page for the demo: it passes the monitoring rules of
// tools/devd/sample-config.json once each.

function build_report(int $rows): string {
    usleep(30000);  // slower than the "Slow report" rule allows
    return str_repeat("row\n", $rows);
}

function find_user(string $name, #[\SensitiveParameter] string $password): array|false {
    return false;  // "Lookup failed" watches for false
}

$report = build_report(3);
$user = find_user("alice", "s3cret");
$memory = str_repeat("x", 6 * 1024 * 1024);  // past the "Memory hungry" threshold
echo $undefinedVariable ?? "";
trigger_error("disk almost full", E_USER_WARNING);
monitor_custom_event("demo", "something worth knowing", ["cart" => 3]);
monitor_custom_event_ex("order", "checkout took long", "Checkout", 42);
usleep(60000);  // a slow request
echo "Report has ", substr_count($report, "\n"), " rows\n";
