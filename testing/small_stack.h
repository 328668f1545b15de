// Runs a function on a thread with a small stack, to show that what it
// does recurses only so deep (glibc gives new threads the process's stack
// limit: 8 MiB unless lowered, 1 MiB at the lowest anyone sets it).
//
// Thread safety: `fn` runs on the new thread; the call returns once it
// has.
#pragma once

#include <cstddef>
#include <functional>

namespace moonquill::testing {

// False when the thread could not be started.
bool RunOnStackOf(size_t bytes, const std::function<void()>& fn);

}  // namespace moonquill::testing
