--TEST--
ScryPlugin where tracing runs: final, not serialisable, dynamic properties allowed
--CGI--
--FILE--
<?php
$class = new ReflectionClass('ScryPlugin');
var_dump($class->isFinal(), $class->getParentClass(), $class->getExtensionName());
foreach ($class->getAttributes() as $attribute) echo 'attribute ', $attribute->getName(), "\n";
$plugin = new ScryPlugin('tests');
$plugin->extra = 'dynamic';
var_dump($plugin->extra);
try {
    serialize($plugin);
} catch (Exception $error) {
    echo $error->getMessage(), "\n";
}
try {
    unserialize('O:10:"ScryPlugin":0:{}');
} catch (Exception $error) {
    echo $error->getMessage(), "\n";
}
foreach ($class->getMethods() as $method) {
    $parameters = [];
    foreach ($method->getParameters() as $parameter) {
        $text = $parameter->getType() . ' $' . $parameter->getName();
        if ($parameter->isDefaultValueAvailable()) $text .= ' = ' . var_export($parameter->getDefaultValue(), true);
        $parameters[] = $text;
    }
    printf("%s%s(%s)%s\n", $method->isPublic() ? 'public ' : '', $method->getName(), implode(', ', $parameters),
           $method->hasReturnType() ? ': ' . $method->getReturnType() : '');
}
var_dump(class_exists('QuorixSensitiveValue'));
?>
--EXPECT--
bool(true)
bool(false)
string(6) "Quorix"
attribute AllowDynamicProperties
string(7) "dynamic"
Serialization of 'ScryPlugin' is not allowed
Unserialization of 'ScryPlugin' is not allowed
public __construct(string $namespace, bool $enabled = false)
public traceFunction(string $funcName, ?callable $enterFunc, ?callable $leaveFunc): bool
public untraceFunction(string $funcName): bool
public hasTraceFunction(string $funcName): bool
public setEnabledAfter(string $funcName): void
public setEnabled(bool $enable = true): void
public isEnabled(): bool
bool(true)
