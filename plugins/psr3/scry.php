<?php
// Scry plugin for PSR-3 loggers: every message logged while Scry collects a request, with
// its level, its text with the {placeholders} filled in, its context and where it was logged.
//
// Traced: the PSR-3 methods of Monolog\Logger, Psr\Log\AbstractLogger and Psr\Log\NullLogger,
// of the classes named in config.php beside this file (return ['loggers' => [App\Log::class]]),
// and of every other PSR-3 logger class already declared when a traced logger is first called.

namespace Quorix\ScryPlugins\Psr3;

// Everything here is a local of this file, held by the closures the plugin traces with: a
// plugin declares nothing the page could see (functions, classes, constants).
$levelMethods = ['emergency', 'alert', 'critical', 'error', 'warning', 'notice', 'info', 'debug'];

// Monolog passes levels as numbers; PSR-3 as names.
$levelName = static function ($level): string {
    if (is_int($level) && class_exists('Monolog\Logger', false)) {
        return strtolower(\Monolog\Logger::getLevelName($level));
    }
    if ($level instanceof \UnitEnum) {
        return strtolower($level->name);
    }
    return is_scalar($level) ? strtolower((string) $level) : get_debug_type($level);
};

// Context values as data: objects by class (and an exception's message), never by running them.
$contextValue = static function ($value, int $depth = 0) use (&$contextValue) {
    if ($value instanceof \Throwable) {
        return ['exception' => get_class($value), 'message' => $value->getMessage(),
                'at' => $value->getFile() . ':' . $value->getLine()];
    }
    if (is_object($value)) {
        return get_class($value);
    }
    if (is_array($value)) {
        return $depth < 3 ? array_map(fn($item) => $contextValue($item, $depth + 1), $value) : 'array';
    }
    return is_resource($value) ? get_resource_type($value) : $value;
};

// The message with its {placeholders} filled in from the context, as PSR-3 describes it.
$interpolate = static function ($message, array $context): string {
    $message = is_scalar($message) || $message instanceof \Stringable ? (string) $message : get_debug_type($message);
    $replace = [];
    foreach ($context as $key => $value) {
        if (is_scalar($value) || $value === null) {
            $replace['{' . $key . '}'] = var_export($value, true) === 'NULL' ? 'null' : (string) $value;
        } elseif ($value instanceof \Stringable) {
            $replace['{' . $key . '}'] = (string) $value;
        }
    }
    return strtr($message, $replace);
};

$config = is_file(__DIR__ . '/config.php') ? (array) (include __DIR__ . '/config.php') : [];
$plugin = new \ScryPlugin('psr3', true);
$traced = [];
// Each method is traced under the class that declares it: that is the name its calls carry.
$trace = function (string $class) use ($plugin, $levelMethods, &$traced, &$enter, &$leave) {
    $declared = class_exists($class, false);
    foreach (array_merge(['log'], $levelMethods) as $method) {
        $name = "$class::$method";
        if ($declared) {
            if (!method_exists($class, $method) || (new \ReflectionMethod($class, $method))->isAbstract()) continue;
            $name = (new \ReflectionMethod($class, $method))->getDeclaringClass()->getName() . '::' . $method;
        }
        if (!isset($traced[$name])) {
            $traced[$name] = true;
            $plugin->traceFunction($name, $enter, $leave);
        }
    }
};
// Loggers the script made of classes of its own: those declared by the first message, and
// the class of every logger a message comes through.
$discovered = false;
$learned = [];
$discover = function ($logger) use (&$discovered, &$learned, $trace) {
    if (!$discovered) {
        $discovered = true;
        foreach (get_declared_classes() as $class) {
            if (is_subclass_of($class, 'Psr\Log\LoggerInterface')) $trace($class);
        }
    }
    if (is_object($logger) && !isset($learned[get_class($logger)])) {
        $learned[get_class($logger)] = true;
        $trace(get_class($logger));
    }
};
// A message logged through info() that calls log() is one message.
$depth = 0;
$enter = function (array $call, &$storage) use (&$depth, $discover, $levelName, $interpolate, $contextValue) {
    $discover($call['this']);
    if ($depth++ > 0) return;
    $method = substr($call['functionName'], strrpos($call['functionName'], ':') + 1);
    $args = $call['functionArgs'];
    [$level, $message, $context] = $method === 'log'
        ? [$args[0] ?? null, $args[1] ?? '', $args[2] ?? []]
        : [$method, $args[0] ?? '', $args[1] ?? []];
    $context = is_array($context) ? $context : [];
    $storage['messages'][] = [
        'level' => $levelName($level),
        'message' => $interpolate($message, $context),
        'context' => $contextValue($context),
        'logger' => is_object($call['this']) ? get_class($call['this']) : null,
        'file' => $call['calledFromFile'],
        'line' => $call['calledFromLine'],
    ];
};
$leave = function () use (&$depth) {
    $depth--;
};
foreach (array_merge(['Monolog\Logger', 'Psr\Log\AbstractLogger', 'Psr\Log\NullLogger'], $config['loggers'] ?? []) as $class) {
    $trace($class);
}
