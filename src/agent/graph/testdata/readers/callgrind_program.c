// A small program for valgrind's callgrind tool: a few real calls between
// non-inlined functions and inlined helpers from callgrind_program.h.
#include <stdio.h>

#include "callgrind_program.h"

#define N 4096

static unsigned data[N];

__attribute__((noinline)) static void fill(unsigned seed) {
  for (int i = 0; i < N; i++) {
    seed = seed * 1103515245u + 12345u;
    data[i] = seed;
  }
}

__attribute__((noinline)) static unsigned work(int rounds) {
  unsigned total = 0;
  for (int r = 0; r < rounds; r++) {
    fill((unsigned)r);
    total = mix(total, checksum(data, N));
  }
  return total;
}

__attribute__((noinline)) static unsigned walk(int depth) {
  if (depth == 0) return work(2);
  return mix(walk(depth - 1), (unsigned)depth);
}

int main(void) {
  printf("%u\n", walk(3) ^ work(5));
  return 0;
}
