<?php
// Page-like work: what a framework request does for one page. A router picks a
// controller, a container builds its services, a repository hydrates, filters and
// sorts records, a view renders a layout and a template, and a response filter
// post-processes the markup before it is sent. Like a real request, most of the
// time goes into the engine's own work on arrays and strings, not into calls.

declare(strict_types=1);

final class HttpRequest
{
    public function __construct(
        public readonly string $method,
        public readonly string $path,
        public readonly array $query,
    ) {}

    public static function fromGlobals(): self
    {
        $uri = $_SERVER['REQUEST_URI'] ?? '/products/garden?page=2&sort=price';
        $path = parse_url($uri, PHP_URL_PATH) ?: '/';
        parse_str((string) parse_url($uri, PHP_URL_QUERY), $query);
        return new self($_SERVER['REQUEST_METHOD'] ?? 'GET', rtrim($path, '/') ?: '/', $query);
    }

    public function int(string $name, int $default): int
    {
        return filter_var($this->query[$name] ?? null, FILTER_VALIDATE_INT) ?: $default;
    }
}

final class Router
{
    private array $routes = [];

    public function get(string $pattern, array $handler): void
    {
        $regex = preg_replace('#\{([a-z]+)\}#', '(?P<$1>[^/]+)', $pattern);
        $this->routes[] = ['#^' . $regex . '$#', $handler];
    }

    public function match(string $path): array
    {
        foreach ($this->routes as [$regex, $handler]) {
            if (preg_match($regex, $path, $matches)) {
                return [$handler, array_filter($matches, 'is_string', ARRAY_FILTER_USE_KEY)];
            }
        }
        return [[NotFoundController::class, 'show'], []];
    }
}

final class Container
{
    private array $factories = [];
    private array $instances = [];

    public function set(string $id, Closure $factory): void
    {
        $this->factories[$id] = $factory;
    }

    public function get(string $id): object
    {
        return $this->instances[$id] ??= ($this->factories[$id])($this);
    }
}

final class Product
{
    public function __construct(
        private int $id,
        private string $sku,
        private string $name,
        private string $slug,
        private float $price,
        private int $stock,
        private array $tags,
        private string $description,
    ) {}

    public static function fromRow(array $row): self
    {
        return new self($row['id'], $row['sku'], $row['name'], $row['slug'], $row['price'], $row['stock'],
            $row['tags'], $row['description']);
    }

    public function id(): int { return $this->id; }
    public function sku(): string { return $this->sku; }
    public function name(): string { return $this->name; }
    public function slug(): string { return $this->slug; }
    public function price(): float { return $this->price; }
    public function stock(): int { return $this->stock; }
    public function tags(): array { return $this->tags; }
    public function description(): string { return $this->description; }
    public function inStock(): bool { return $this->stock > 0; }
}

final class EventDispatcher
{
    private array $listeners = [];

    public function listen(string $event, callable $listener): void
    {
        $this->listeners[$event][] = $listener;
    }

    public function dispatch(string $event, array $payload): array
    {
        foreach ($this->listeners[$event] ?? [] as $listener) {
            $payload = $listener($payload);
        }
        return $payload;
    }
}

final class UrlGenerator
{
    private const ROUTES = [
        'home' => '/',
        'category' => '/products/{category}',
        'product' => '/products/{category}/{slug}',
        'tag' => '/tags/{tag}',
    ];

    public function generate(string $route, array $parameters = [], array $query = []): string
    {
        $replacements = [];
        foreach ($parameters as $name => $value) {
            $replacements['{' . $name . '}'] = rawurlencode((string) $value);
        }
        $url = strtr(self::ROUTES[$route], $replacements);
        return $query ? $url . '?' . http_build_query($query) : $url;
    }
}

final class Translator
{
    private const MESSAGES = [
        'home' => 'Home',
        'products.title' => '%category% products',
        'products.summary' => '%total% products, %stock% in stock. Page %page% of %pages%.',
        'products.sold_out' => 'sold out',
        'tags.popular' => 'Popular tags',
        'column.sku' => 'SKU', 'column.name' => 'Name', 'column.description' => 'Description',
        'column.tags' => 'Tags', 'column.price' => 'Price', 'column.stock' => 'Stock',
    ];

    public function trans(string $key, array $parameters = []): string
    {
        $replacements = [];
        foreach ($parameters as $name => $value) {
            $replacements['%' . $name . '%'] = (string) $value;
        }
        return strtr(self::MESSAGES[$key] ?? $key, $replacements);
    }
}

final class ProductRepository
{
    private const CATEGORIES = ['garden', 'kitchen', 'tools', 'books', 'toys'];
    private const WORDS = ['oak', 'steel', 'blue', 'classic', 'compact', 'deluxe', 'eco', 'smart', 'mini', 'pro'];
    private const TITLES = ['Oak', 'Steel', 'Blue', 'Classic', 'Compact', 'Deluxe', 'Eco', 'Smart', 'Mini', 'Pro'];

    private array $rows = [];

    // Hydrates rows as a database layer would from a result set.
    public function __construct(int $count)
    {
        $words = self::WORDS;
        for ($i = 1; $i <= $count; $i++) {
            $first = $i % 10;
            $second = ($i * 7 + 3) % 10;
            $category = self::CATEGORIES[$i % 5];
            $cents = $i * 7919 % 20000;
            $this->rows[] = [
                'id' => $i,
                'sku' => 'SKU-' . (100000 + $i * 37 % 100000),
                'name' => self::TITLES[$first] . ' ' . $words[$second] . ' ' . $category,
                'slug' => $words[$first] . '-' . $words[$second] . '-' . $category . '-' . $i,
                'category' => $category,
                'price' => $cents / 100,
                'stock' => $i * 13 % 40,
                'tags' => [$words[$i % 7], $words[($i + 1) % 7], $words[($i + 2) % 7]],
                'description' => "The {$words[$second]} {$category} item number {$i}, made of {$words[$first]}.",
            ];
        }
    }

    public function inCategory(string $category, string $sort): array
    {
        $rows = [];
        foreach ($this->rows as $row) {
            if ($row['category'] === $category) {
                $rows[] = $row;
            }
        }
        array_multisort(array_column($rows, $sort), SORT_ASC, array_column($rows, 'id'), SORT_ASC, $rows);
        return array_map(Product::fromRow(...), $rows);
    }

    public function tagCounts(): array
    {
        $counts = array_count_values(array_merge(...array_column($this->rows, 'tags')));
        arsort($counts);
        return $counts;
    }
}

final class View
{
    public function __construct(private string $directory, private UrlGenerator $urls, private Translator $translator) {}

    public function render(string $template, array $data): string
    {
        $e = static fn ($value): string => htmlspecialchars((string) $value, ENT_QUOTES, 'UTF-8');
        $money = static fn (float $amount): string => '&euro;&nbsp;' . number_format($amount, 2, ',', '.');
        $url = $this->urls->generate(...);
        $t = $this->translator->trans(...);
        extract($data);
        ob_start();
        include $this->directory . '/' . $template . '.php';
        return (string) ob_get_clean();
    }
}

final class ProductController
{
    public function __construct(private ProductRepository $products, private View $view) {}

    public function list(HttpRequest $request, string $category): string
    {
        $perPage = 48;
        $page = max(1, $request->int('page', 1));
        $sort = in_array($request->query['sort'] ?? '', ['price', 'name', 'stock'], true) ? $request->query['sort'] : 'name';
        $products = $this->products->inCategory($category, $sort);
        $inStock = count(array_filter($products, fn (Product $product) => $product->inStock()));
        $prices = [];
        foreach ($products as $product) {
            $prices[$product->sku()] = $product->price();
        }
        return $this->view->render('page_template', [
            'category' => $category,
            'products' => array_slice($products, ($page - 1) * $perPage, $perPage),
            'page' => $page,
            'pages' => (int) ceil(count($products) / $perPage),
            'total' => count($products),
            'inStock' => $inStock,
            'tags' => array_slice($this->products->tagCounts(), 0, 10, true),
            'state' => json_encode(['category' => $category, 'page' => $page, 'sort' => $sort, 'prices' => $prices]),
        ]);
    }
}

final class NotFoundController
{
    public function show(): string
    {
        http_response_code(404);
        return '<h1>Not found</h1>';
    }
}

// What a response listener does to the markup: drop indentation, tag inline
// scripts with the request's nonce, and derive the entity tag.
final class ResponseFilter
{
    public function apply(string $body, string $nonce): array
    {
        $body = preg_replace('/>\s+</', '><', $body);
        $body = str_replace('<script>', '<script nonce="' . $nonce . '">', $body);
        return [$body, '"' . hash('sha256', $body) . '"'];
    }
}

$container = new Container();
$container->set(EventDispatcher::class, function () {
    $events = new EventDispatcher();
    $events->listen('request', fn (array $request) => $request + ['locale' => 'en']);
    $events->listen('request', fn (array $request) => $request + ['firewall' => 'main']);
    $events->listen('controller', fn (array $controller) => $controller);
    $events->listen('response', fn (array $response) => $response + ['headers' => ['X-Frame-Options' => 'DENY']]);
    $events->listen('response', fn (array $response) => $response + ['cache' => 'private']);
    return $events;
});
$container->set(UrlGenerator::class, fn () => new UrlGenerator());
$container->set(Translator::class, fn () => new Translator());
$container->set(View::class, fn (Container $c) => new View(__DIR__, $c->get(UrlGenerator::class), $c->get(Translator::class)));
$container->set(ProductRepository::class, fn () => new ProductRepository(2000));
$container->set(ProductController::class, fn (Container $c) => new ProductController(
    $c->get(ProductRepository::class),
    $c->get(View::class),
));
$container->set(NotFoundController::class, fn () => new NotFoundController());

$router = new Router();
$router->get('/', [NotFoundController::class, 'show']);
$router->get('/products/{category}', [ProductController::class, 'list']);
$router->get('/products/{category}/{slug}', [ProductController::class, 'show']);

$events = $container->get(EventDispatcher::class);
$request = HttpRequest::fromGlobals();
$attributes = $events->dispatch('request', ['path' => $request->path]);
[[$controller, $action], $parameters] = $router->match($attributes['path']);
$events->dispatch('controller', [$controller, $action]);
$body = $container->get($controller)->$action($request, ...$parameters);
[$body, $etag] = (new ResponseFilter())->apply($body, base64_encode(hash('crc32b', $request->path, true)));
$response = $events->dispatch('response', ['status' => 200]);

header('Content-Type: text/html; charset=UTF-8');
header('Cache-Control: ' . $response['cache'] . ', max-age=60');
foreach ($response['headers'] as $name => $value) {
    header($name . ': ' . $value);
}
header('ETag: ' . $etag);
echo $body;
