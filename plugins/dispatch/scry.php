<?php
// Scry plugin for PSR-14 event dispatchers and PSR-15 middleware: which events were dispatched,
// to how many listeners, whether one stopped them and how long it took; which middleware and
// request handlers a request went through, in order and nesting, with their time and status.
//
// Traced: the methods of the PSR-14 and PSR-15 interfaces in the classes named in config.php
// beside this file (return ['classes' => [App\Kernel::class]]) and a few known frameworks, and,
// from the first traced call on, in every class that implements those interfaces and is
// declared by then or whose object a traced call runs on.

namespace Quorix\ScryPlugins\Dispatch;

const METHODS = [
    'Psr\EventDispatcher\EventDispatcherInterface' => ['dispatch'],
    'Psr\EventDispatcher\ListenerProviderInterface' => ['getListenersForEvent'],
    'Psr\Http\Server\MiddlewareInterface' => ['process'],
    'Psr\Http\Server\RequestHandlerInterface' => ['handle'],
];
const KNOWN = [
    'Symfony\Component\EventDispatcher\EventDispatcher',
    'Laminas\Stratigility\MiddlewarePipe',
    'Slim\MiddlewareDispatcher',
];

function milliseconds(array $call): float
{
    return round($call['durationInclusive'] / 1000, 3);
}

function request_line($request): ?string
{
    return is_object($request) && method_exists($request, 'getMethod') && method_exists($request, 'getUri')
        ? $request->getMethod() . ' ' . $request->getUri()->getPath()
        : null;
}

$config = is_file(__DIR__ . '/config.php') ? (array) (include __DIR__ . '/config.php') : [];
$plugin = new \ScryPlugin('dispatch', true);
$traced = [];
$callables = [];
// Methods are traced under the class that declares them: that is the name their calls carry.
$trace = function (string $class) use ($plugin, &$traced, &$callables) {
    $declared = class_exists($class, false);
    foreach (METHODS as $interface => $methods) {
        if ($declared && !is_subclass_of($class, $interface)) continue;
        foreach ($methods as $method) {
            $name = "$class::$method";
            if ($declared) {
                if ((new \ReflectionMethod($class, $method))->isAbstract()) continue;
                $name = (new \ReflectionMethod($class, $method))->getDeclaringClass()->getName() . "::$method";
            }
            if (!isset($traced[$name])) {
                $traced[$name] = true;
                $plugin->traceFunction($name, ...$callables[$method]);
            }
        }
    }
};
$discovered = false;
$learned = [];
$discover = function ($object) use (&$discovered, &$learned, $trace) {
    if (!$discovered) {
        $discovered = true;
        foreach (get_declared_classes() as $class) {
            foreach (array_keys(METHODS) as $interface) {
                if (is_subclass_of($class, $interface)) $trace($class);
            }
        }
    }
    if (is_object($object) && !isset($learned[get_class($object)])) {
        $learned[get_class($object)] = true;
        $trace(get_class($object));
    }
};

// Middleware nest: each row says how deep in the pipeline it ran.
$depth = 0;
$callables = [
    'dispatch' => [
        fn(array $call) => $discover($call['this']),
        function (array $call, &$storage) {
            $event = $call['functionArgs'][0] ?? null;
            $storage['events'][] = [
                'event' => is_object($event) ? get_class($event) : get_debug_type($event),
                'dispatcher' => get_class($call['this']),
                'stopped' => $event instanceof \Psr\EventDispatcher\StoppableEventInterface
                    && $event->isPropagationStopped(),
                'ms' => milliseconds($call),
                'from' => $call['calledFromFile'] . ':' . $call['calledFromLine'],
            ];
        },
    ],
    'getListenersForEvent' => [
        fn(array $call) => $discover($call['this']),
        function (array $call, &$storage) {
            $event = $call['functionArgs'][0] ?? null;
            $listeners = $call['returnValue'];
            $storage['listeners'][] = [
                'event' => is_object($event) ? get_class($event) : get_debug_type($event),
                'provider' => get_class($call['this']),
                'listeners' => is_countable($listeners) ? count($listeners) : null,
            ];
        },
    ],
];
$middleware = function (string $method) use ($discover, &$depth) {
    return [
        function (array $call) use ($discover, &$depth) {
            $discover($call['this']);
            $depth++;
        },
        function (array $call, &$storage) use ($method, &$depth) {
            $depth--;
            $response = $call['returnValue'];
            $storage['middleware'][] = [
                'class' => get_class($call['this']),
                'method' => $method,
                'depth' => $depth,
                'request' => request_line($call['functionArgs'][0] ?? null),
                'status' => is_object($response) && method_exists($response, 'getStatusCode')
                    ? $response->getStatusCode() : null,
                'threw' => $call['exceptionThrown'] ? get_class($call['exception']) : null,
                'ms' => milliseconds($call),
            ];
        },
    ];
};
$callables['process'] = $middleware('process');
$callables['handle'] = $middleware('handle');
foreach (array_merge(KNOWN, $config['classes'] ?? []) as $class) {
    $trace($class);
}
