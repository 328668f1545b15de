// A small threaded program for valgrind's callgrind tool: the main thread
// and one more each run a loop of calls. Under valgrind's default options
// the thread's functions hang from clone, which nothing calls, beside the
// program's own entry: two top-level functions.
#include <pthread.h>

static volatile unsigned sink;

__attribute__((noinline)) static unsigned spin(unsigned h, int n) {
  for (int i = 0; i < n; i++) h = h * 31u + (unsigned)i;
  return h;
}

static void* worker(void* arg) {
  (void)arg;
  sink = spin(1, 2000);
  return 0;
}

int main(void) {
  pthread_t t;
  pthread_create(&t, 0, worker, 0);
  sink = spin(2, 1000);
  pthread_join(t, 0);
  return 0;
}
