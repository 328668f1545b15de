<?php
// Writes an XHProf array as the XHProf extension returns it from
// xhprof_disable(): "caller==>callee" keys (a recursive call carries "@N"),
// the root "main()" alone, and ct, wt, cpu, mu, pmu per entry. The numbers
// hang together: each parent's inclusive cost covers its children's.

$profile = [
    'main()' => ['ct' => 1, 'wt' => 52310, 'cpu' => 48120, 'mu' => 1563904, 'pmu' => 1771520],
    'main()==>load::/var/www/app/bootstrap.php' => ['ct' => 1, 'wt' => 2310, 'cpu' => 2010, 'mu' => 412160, 'pmu' => 420352],
    'main()==>App\\Kernel::handle' => ['ct' => 1, 'wt' => 48900, 'cpu' => 45200, 'mu' => 1094880, 'pmu' => 1298432],
    'App\\Kernel::handle==>App\\Router::match' => ['ct' => 1, 'wt' => 610, 'cpu' => 590, 'mu' => 10240, 'pmu' => 0],
    'App\\Kernel::handle==>App\\Controller\\Blog::index' => ['ct' => 1, 'wt' => 47850, 'cpu' => 44280, 'mu' => 1076224, 'pmu' => 1290240],
    'App\\Controller\\Blog::index==>PDOStatement::execute' => ['ct' => 3, 'wt' => 30120, 'cpu' => 4100, 'mu' => 24576, 'pmu' => 0],
    'App\\Controller\\Blog::index==>App\\View::render' => ['ct' => 1, 'wt' => 16980, 'cpu' => 39500, 'mu' => 1048576, 'pmu' => 1282048],
    'App\\View::render==>App\\View::render@1' => ['ct' => 4, 'wt' => 11020, 'cpu' => 10400, 'mu' => 524288, 'pmu' => 262144],
    'App\\View::render@1==>htmlspecialchars' => ['ct' => 120, 'wt' => 480, 'cpu' => 470, 'mu' => 0, 'pmu' => 0],
    'App\\View::render==>str_replace' => ['ct' => 36, 'wt' => 95, 'cpu' => 92, 'mu' => 2304, 'pmu' => 0],
    'main()==>xhprof_disable' => ['ct' => 1, 'wt' => 2, 'cpu' => 2, 'mu' => 96, 'pmu' => 0],
];

file_put_contents($argv[1], serialize($profile));
