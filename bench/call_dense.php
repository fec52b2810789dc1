<?php
// Call-dense work: a hot loop of small user functions, methods, static methods,
// closures and internal functions, as an application's inner loops are.

function add(int $a, int $b): int
{
    return $a + $b;
}

function clamp(int $value, int $low, int $high): int
{
    return max($low, min($high, $value));
}

function label(int $i): string
{
    return str_pad((string) $i, 6, '0', STR_PAD_LEFT);
}

final class Vector
{
    public function __construct(private float $x, private float $y) {}

    public static function zero(): self
    {
        return new self(0.0, 0.0);
    }

    public function x(): float
    {
        return $this->x;
    }

    public function y(): float
    {
        return $this->y;
    }

    public function plus(Vector $other): self
    {
        return new self($this->x + $other->x(), $this->y + $other->y());
    }

    public function length(): float
    {
        return sqrt($this->x * $this->x + $this->y * $this->y);
    }
}

function run(int $iterations): array
{
    $sum = 0;
    $position = Vector::zero();
    $step = new Vector(0.5, 0.25);
    $square = fn (int $v): int => $v * $v;
    $width = 0;
    for ($i = 0; $i < $iterations; $i++) {
        $sum = add($sum, clamp($i % 97, 10, 80));
        $sum += $square($i & 15);
        $position = $position->plus($step);
        $width += strlen(label($i)) + abs($i % 7 - 3);
        if (($i & 63) === 0) {
            $sum += array_sum(array_map($square, [1, 2, 3]));
        }
    }
    return [$sum, $position->length(), $width];
}

[$sum, $length, $width] = run(30000);
printf("call-dense: %d %.2f %d\n", $sum, $length, $width);
