<?php
// The bench's Scry plugin: traces the call-dense script's hottest function, add(), counting its
// calls and time in its callables, and stores one summary row when run() ends.

$plugin = new ScryPlugin('bench', true);
$calls = 0;
$microseconds = 0;
$plugin->traceFunction('add', function (array $call) use (&$calls) {
    $calls++;
}, function (array $call) use (&$microseconds) {
    $microseconds += $call['durationInclusive'];
});
$plugin->traceFunction('run', null, function (array $call, &$storage) use (&$calls, &$microseconds) {
    $storage['add'][] = ['calls' => $calls, 'microseconds' => $microseconds];
});
