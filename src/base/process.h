// Ending the process.
//
// Program-wide objects are never destroyed; programs end through ExitProcess,
// which runs the registered flush hooks, flushes the standard streams and
// calls _exit, so no destructor runs while other threads are still live.
//
// Thread safety: AddExitHook and ExitProcess may be called from any thread;
// ExitProcess runs the hooks once.
#pragma once

#include <functional>

namespace moonquill {

void AddExitHook(std::function<void()> hook);
[[noreturn]] void ExitProcess(int code);

}  // namespace moonquill
