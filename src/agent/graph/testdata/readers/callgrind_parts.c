// A small program that runs long enough for valgrind's --dump-every-bb to
// cut its profile into several parts: a few functions called in a loop.
static volatile unsigned sink;

__attribute__((noinline)) static unsigned leaf(unsigned h, int i) { return h * 31u + (unsigned)i; }

__attribute__((noinline)) static unsigned work(unsigned h, int i) {
  if (i % 4 == 0) return leaf(h, i);
  return h ^ (unsigned)i;
}

int main(void) {
  unsigned h = 0;
  for (int i = 0; i < 60000; i++) h = work(h, i);
  sink = h;
  return 0;
}
