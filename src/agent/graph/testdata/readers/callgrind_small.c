// A tiny program for valgrind's callgrind tool, small enough that its
// profile under --dump-instr=yes or --collect-jumps=yes stays a few
// kilobytes: no library call inside main, a loop with branches (the
// "jcnd="/"jump=" lines), a recursion, and mix() from callgrind_program.h
// inlined into its callers (the "fi="/"fe=" lines).
#include "callgrind_program.h"

static volatile unsigned sink;

__attribute__((noinline)) static unsigned step(unsigned h, int i) {
  if (i % 3 == 0) return mix(h, (unsigned)i);
  return h + (unsigned)i;
}

__attribute__((noinline)) static unsigned depth(int n) {
  if (n == 0) return 1;
  return mix(depth(n - 1), (unsigned)n);
}

int main(void) {
  unsigned h = 0;
  for (int i = 0; i < 40; i++) h = step(h, i);
  sink = h ^ depth(4);
  return 0;
}
