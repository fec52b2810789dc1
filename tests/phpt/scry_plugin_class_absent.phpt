--TEST--
No ScryPlugin while Scry is off; the Scry functions stay
--CGI--
--INI--
quorix.scry.enable=0
--FILE--
<?php
var_dump(class_exists('ScryPlugin'), function_exists('scry_enable'), function_exists('scry_disable'));
scry_enable();
scry_disable();
?>
--EXPECT--
bool(false)
bool(true)
bool(true)
