--TEST--
Constants and function signatures of the module
--FILE--
<?php
var_dump(extension_loaded('Quorix'), in_array('Quorix', get_loaded_extensions(true), true));
foreach (['QUORIX_INFO_PRINT', 'QUORIX_INFO_ARRAY', 'QUORIX_INFO_NO_PING', 'QUORIX_INFO_PING'] as $name) {
    echo $name, ' = ', var_export(constant($name), true), "\n";
}
var_dump(defined('quorix_info_print'));

$functions = ['scry_disable', 'scry_enable', 'monitor_custom_event', 'korva_monitor_custom_event',
              'monitor_custom_event_ex', 'korva_monitor_custom_event_ex', 'korva_codetracing_event', 'quorixinfo'];
foreach ($functions as $name) {
    $function = new ReflectionFunction($name);
    $parameters = [];
    foreach ($function->getParameters() as $parameter) {
        $text = $parameter->getType() . ' $' . $parameter->getName();
        if ($parameter->isDefaultValueAvailable()) {
            $text .= ' = ' . ($parameter->isDefaultValueConstant() ? $parameter->getDefaultValueConstantName()
                                                                   : var_export($parameter->getDefaultValue(), true));
        }
        $parameters[] = $text;
    }
    printf("%s(%s): %s, %d required, %s\n", $name, implode(', ', $parameters), $function->getReturnType(),
           $function->getNumberOfRequiredParameters(), $function->getExtensionName());
}
?>
--EXPECT--
bool(true)
bool(true)
QUORIX_INFO_PRINT = 1
QUORIX_INFO_ARRAY = 2
QUORIX_INFO_NO_PING = 4
QUORIX_INFO_PING = 0
bool(false)
scry_disable(): void, 0 required, Quorix
scry_enable(): void, 0 required, Quorix
monitor_custom_event(string $type, string $text, mixed $userData = NULL, int $userSeverity = -2): ?bool, 2 required, Quorix
korva_monitor_custom_event(string $type, string $text, mixed $userData = NULL, int $userSeverity = -2): ?bool, 2 required, Quorix
monitor_custom_event_ex(string $type, string $text, string $ruleName, mixed $userData = NULL): ?bool, 3 required, Quorix
korva_monitor_custom_event_ex(string $type, string $text, string $ruleName, mixed $userData = NULL): ?bool, 3 required, Quorix
korva_codetracing_event(string $eventName): ?int, 1 required, Quorix
quorixinfo(int $flags = QUORIX_INFO_PRINT): array|bool, 0 required, Quorix
