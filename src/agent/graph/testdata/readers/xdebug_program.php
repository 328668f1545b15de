<?php
// A small request-like workload for Xdebug's profiler: nested calls, a
// recursive function, a class method, a closure and internal functions.

function fib(int $n): int
{
    return $n < 2 ? $n : fib($n - 1) + fib($n - 2);
}

class Repository
{
    private array $rows = [];

    public function load(int $count): void
    {
        for ($i = 0; $i < $count; $i++) {
            $this->rows[] = ['id' => $i, 'name' => str_repeat('x', $i % 7)];
        }
    }

    public function names(): array
    {
        return array_map(fn ($row) => strtoupper($row['name']), $this->rows);
    }
}

function render(array $names): string
{
    return implode(',', array_filter($names, 'strlen'));
}

$repo = new Repository();
$repo->load(20);
echo strlen(render($repo->names())), ' ', fib(8), "\n";
