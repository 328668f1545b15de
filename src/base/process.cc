/*
 * Keeps a lock-guarded list of exit hooks. ExitProcess takes the whole list under the lock and
 * runs each hook after releasing it. It then flushes the C++ and C streams and calls _exit.
 */
#include "base/process.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <vector>

namespace moonquill {

namespace {
std::mutex& HookMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::vector<std::function<void()>>& Hooks() {
  static auto* hooks = new std::vector<std::function<void()>>();
  return *hooks;
}
}  // namespace

void AddExitHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  Hooks().push_back(std::move(hook));
}

void ExitProcess(int code) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    // Swapping leaves the shared list empty, so a second caller finds no hooks to run.
    hooks.swap(Hooks());
  }
  for (auto& hook : hooks) hook();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace moonquill
