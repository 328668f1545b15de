/*
 * Starts one pthread with the requested stack size, runs fn on it and joins it, so fn and what it
 * captures outlive the run.
 */
#include "testing/small_stack.h"

#include <pthread.h>

namespace moonquill::testing {

bool RunOnStackOf(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // Fails when bytes is below PTHREAD_STACK_MIN, and then no thread is started.
  bool ok = pthread_attr_setstacksize(&attr, bytes) == 0;
  pthread_t thread;
  auto run = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  ok = ok && pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)) == 0;
  if (ok) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return ok;
}

}  // namespace moonquill::testing
