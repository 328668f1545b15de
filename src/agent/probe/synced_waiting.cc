/*
 * Implements the three-state rendezvous with one mutex that guards both the state and the error,
 * and one condition variable that Done and Error notify. Waits use a predicate, so a spurious wake
 * or a finish that came before the wait returns correctly.
 */
#include "agent/probe/synced_waiting.h"

namespace moonquill::agent::probe {

void SyncedWaiting::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  // A Start after Done or Error leaves the state finished, so a late Start cannot make a later
  // Wait block.
  if (state_ == State::kNotStarted) state_ = State::kStarted;
}

void SyncedWaiting::Done() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ == State::kFinished) return;
  state_ = State::kFinished;
  cv_.notify_all();
}

void SyncedWaiting::Error(moonquill::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  // A failed relay that comes after the finish still tells the main flow
  // that a connection failed.
  error_ = std::move(err);
  // The store is unconditional, so GetError returns the last error given.
  if (state_ == State::kFinished) return;
  state_ = State::kFinished;
  cv_.notify_all();
}

moonquill::Error SyncedWaiting::GetError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

void SyncedWaiting::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  // Not started also satisfies the predicate, so a Wait before any Start returns at once.
  cv_.wait(lock, [&] { return state_ != State::kStarted; });
}

bool SyncedWaiting::WaitFor(std::chrono::steady_clock::duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return state_ != State::kStarted; });
}

bool SyncedWaiting::started() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ != State::kNotStarted;
}

bool SyncedWaiting::finished() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ == State::kFinished;
}

}  // namespace moonquill::agent::probe
