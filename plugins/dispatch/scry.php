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

// Everything here is a local of this file, held by the closures the plugin traces with: a
// plugin declares nothing the page could see (functions, classes, constants).
$methods = [
    'Psr\EventDispatcher\EventDispatcherInterface' => ['dispatch'],
    'Psr\EventDispatcher\ListenerProviderInterface' => ['getListenersForEvent'],
    'Psr\Http\Server\MiddlewareInterface' => ['process'],
    'Psr\Http\Server\RequestHandlerInterface' => ['handle'],
];
$known = [
    'Symfony\Component\EventDispatcher\EventDispatcher',
    'Laminas\Stratigility\MiddlewarePipe',
    'Slim\MiddlewareDispatcher',
];

$milliseconds = static fn(array $call): float => round($call['durationInclusive'] / 1000, 3);

$requestLine = static function ($request): ?string {
    return is_object($request) && method_exists($request, 'getMethod') && method_exists($request, 'getUri')
        ? $request->getMethod() . ' ' . $request->getUri()->getPath()
        : null;
};

$config = is_file(__DIR__ . '/config.php') ? (array) (include __DIR__ . '/config.php') : [];
$plugin = new \ScryPlugin('dispatch', true);
$traced = [];
$callables = [];
// Methods are traced under the class that declares them: that is the name their calls carry.
$trace = function (string $class) use ($plugin, $methods, &$traced, &$callables) {
    $declared = class_exists($class, false);
    foreach ($methods as $interface => $interfaceMethods) {
        if ($declared && !is_subclass_of($class, $interface)) continue;
        foreach ($interfaceMethods as $method) {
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
$discover = function ($object) use ($methods, &$discovered, &$learned, $trace) {
    if (!$discovered) {
        $discovered = true;
        foreach (get_declared_classes() as $class) {
            foreach (array_keys($methods) as $interface) {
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
        function (array $call, &$storage) use ($milliseconds) {
            $event = $call['functionArgs'][0] ?? null;
            $storage['events'][] = [
                'event' => is_object($event) ? get_class($event) : get_debug_type($event),
                'dispatcher' => get_class($call['this']),
                'stopped' => $event instanceof \Psr\EventDispatcher\StoppableEventInterface
                    && $event->isPropagationStopped(),
                'ms' => $milliseconds($call),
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
$middleware = function (string $method) use ($discover, $milliseconds, $requestLine, &$depth) {
    return [
        function (array $call) use ($discover, &$depth) {
            $discover($call['this']);
            $depth++;
        },
        function (array $call, &$storage) use ($method, $milliseconds, $requestLine, &$depth) {
            $depth--;
            $response = $call['returnValue'];
            $storage['middleware'][] = [
                'class' => get_class($call['this']),
                'method' => $method,
                'depth' => $depth,
                'request' => $requestLine($call['functionArgs'][0] ?? null),
                'status' => is_object($response) && method_exists($response, 'getStatusCode')
                    ? $response->getStatusCode() : null,
                'threw' => $call['exceptionThrown'] ? get_class($call['exception']) : null,
                'ms' => $milliseconds($call),
            ];
        },
    ];
};
$callables['process'] = $middleware('process');
$callables['handle'] = $middleware('handle');
foreach (array_merge($known, $config['classes'] ?? []) as $class) {
    $trace($class);
}
