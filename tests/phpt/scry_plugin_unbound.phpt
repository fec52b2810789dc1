--TEST--
ScryPlugin outside a collected request: every method answers as for an unbound plugin
--CGI--
--FILE--
<?php
$plugin = new ScryPlugin('unbound');
var_dump($plugin->traceFunction('strlen', fn() => 1, null));
var_dump($plugin->untraceFunction('strlen'), $plugin->hasTraceFunction('strlen'), $plugin->isEnabled());
$plugin->setEnabled(true);
$plugin->setEnabledAfter('main');
var_dump($plugin->isEnabled());
$plugin->_objectData = fopen('php://memory', 'r');
var_dump($plugin->isEnabled());
var_dump((new ScryPlugin('enabled', true))->isEnabled());
try {
    $plugin->traceFunction('f', 'no_such_function', null);
} catch (TypeError $error) {
    echo $error->getMessage(), "\n";
}
try {
    $plugin->traceFunction('f');
} catch (ArgumentCountError $error) {
    echo $error->getMessage(), "\n";
}
scry_enable(1, 2);
scry_disable('ignored');
?>
--EXPECT--
bool(false)
bool(false)
bool(false)
bool(false)
bool(false)
bool(false)
bool(false)
ScryPlugin::traceFunction(): Argument #2 ($enterFunc) must be a valid callback or null, function "no_such_function" not found or invalid function name
ScryPlugin::traceFunction() expects exactly 3 arguments, 1 given
