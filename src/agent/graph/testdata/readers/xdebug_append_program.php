<?php
// A tiny script for Xdebug's profiler with xdebug.profiler_append=1: run
// twice, both runs go into one file, one part after the other.

function square(int $n): int
{
    return $n * $n;
}

function total(int $count): int
{
    $sum = 0;
    for ($i = 0; $i < $count; $i++) {
        $sum += square($i);
    }
    return $sum;
}

echo total(5), "\n";
