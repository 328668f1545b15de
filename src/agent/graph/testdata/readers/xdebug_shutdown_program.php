<?php
// A tiny script for Xdebug's profiler whose work goes on after the script's
// end: a shutdown function and the destructor of an object alive at the end.
// Neither is called from {main}: they are top-level functions of their own.

class Session
{
    public function __destruct()
    {
        str_repeat('x', 10);
        save(3);
    }
}

function save(int $n): int
{
    return $n * 2;
}

function flush_log(): void
{
    save(5);
    strtoupper('done');
}

register_shutdown_function('flush_log');
$session = new Session();
echo save(1), "\n";
