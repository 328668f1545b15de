// The one-shot timers that re-fetch the specification and the public keys.
//
// Each refresh arms the next timer only when its fetch has returned, so two
// fetches of one kind never overlap. The program's timers run every expiry
// as a task of its own (a thread), so a slow fetch never holds the shared
// timer thread; tests put timers in place that they fire by hand.
//
// Thread safety: After may be called from any thread.
#pragma once

#include <functional>

#include "base/text.h"

namespace moonquill::agent::app {

class RefreshTimers {
 public:
  virtual ~RefreshTimers() = default;
  // Runs `fn` once, `delay` from now.
  virtual void After(Duration delay, std::function<void()> fn) = 0;
};

// Over the program-wide timer service; never destroyed.
RefreshTimers& SystemRefreshTimers();

}  // namespace moonquill::agent::app
