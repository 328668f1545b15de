// A small workload for `node --cpu-prof`: a recursive function, a closure
// called from two places and some string work, long enough for a few
// hundred samples.
'use strict';

function fib(n) {
  return n < 2 ? n : fib(n - 1) + fib(n - 2);
}

const words = () => Array.from({ length: 2000 }, (_, i) => 'w' + (i * 7919) % 1000);

function render(list) {
  return list.map((w) => w.toUpperCase()).join(',');
}

function main() {
  let total = 0;
  const deadline = Date.now() + 150;
  while (Date.now() < deadline) {
    total += fib(18);
    total += render(words()).length;
  }
  return total;
}

console.log(main());
