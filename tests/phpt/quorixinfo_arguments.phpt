--TEST--
quorixinfo(): argument errors, and no output nor daemon test with QUORIX_INFO_NO_PING alone
--FILE--
<?php
foreach ([[4, 2], ['print'], [4.5]] as $arguments) {
    try {
        var_dump(quorixinfo(...$arguments));
    } catch (TypeError|ArgumentCountError $error) {
        echo get_class($error), ': ', $error->getMessage(), "\n";
    }
}
var_dump(quorixinfo(QUORIX_INFO_NO_PING));
var_dump(quorixinfo(QUORIX_INFO_NO_PING | QUORIX_INFO_PING));
var_dump(quorixinfo("4"));
?>
--EXPECTF--
ArgumentCountError: quorixinfo() expects at most 1 argument, 2 given
TypeError: quorixinfo(): Argument #1 ($flags) must be of type int, string given

Deprecated: Implicit conversion from float 4.5 to int loses precision in %s on line %d
bool(true)
bool(true)
bool(true)
bool(true)
