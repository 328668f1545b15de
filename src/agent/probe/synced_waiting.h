// SyncedWaiting: the rendezvous through which a relay and an upload task
// tell a command's main flow that a profile's outcome is known.
//
// It has three states: not started, started, finished. Start moves it from
// not started to started (once); Done moves it to finished (once, from
// either earlier state); Error stores an error and then does what Done does.
// Wait returns at once unless the state is started, and then blocks until it
// is finished.
//
// Thread safety: every member may be called from any thread. The error is
// stored under the same lock that publishes the finished state, so no waiter
// sees the finished state without the error that ended it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/error.h"

namespace moonquill::agent::probe {

class SyncedWaiting {
 public:
  void Start();
  void Done();
  void Error(moonquill::Error err);
  moonquill::Error GetError() const;
  void Wait();
  // Wait for at most `timeout`; false when it ran out while started.
  bool WaitFor(std::chrono::steady_clock::duration timeout);

  bool started() const;
  bool finished() const;

 private:
  enum class State { kNotStarted, kStarted, kFinished };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kNotStarted;
  moonquill::Error error_;
};

}  // namespace moonquill::agent::probe
