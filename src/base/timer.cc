/*
 * One background thread runs one-shot callbacks from a multimap ordered by due time. index_ maps
 * each id to its multimap entry, so Cancel can erase without a scan. At and Cancel change both
 * containers under mu_. The thread waits on cv_ until the earliest entry is due, removes it from
 * both containers, and runs it with the lock released.
 */
#include "base/timer.h"

namespace moonquill {

const Clock& SystemClock() {
  static const RealClock* clock = new RealClock();
  return *clock;
}

// thread_ is declared last, so the thread starts only after mu_, cv_ and the queue are
// constructed.
TimerService::TimerService() : thread_([this] { Run(); }) {}

TimerService::~TimerService() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    queue_.clear();
    index_.clear();
  }
  cv_.notify_all();
  // A callback already taken off the queue finishes before join returns.
  thread_.join();
}

TimerId TimerService::After(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  return At(std::chrono::steady_clock::now() + delay, std::move(fn));
}

TimerId TimerService::At(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  TimerId id = next_id_++;
  auto it = queue_.emplace(when, std::make_pair(id, std::move(fn)));
  index_.emplace(id, it);
  // The thread sleeps until the earliest timer: only a new earliest one
  // changes its wake-up.
  if (it == queue_.begin()) cv_.notify_all();
  return id;
}

bool TimerService::Cancel(TimerId id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = index_.find(id);
  if (found == index_.end()) return false;
  queue_.erase(found->second);
  index_.erase(found);
  return true;
}

size_t TimerService::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

void TimerService::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    // A copy: Cancel may erase the entry while this thread waits.
    const auto when = first->first;
    if (when > std::chrono::steady_clock::now()) {
      // A wake can come from a notify, a timeout or a spurious wake-up, so the loop re-reads the
      // head; At may have added an earlier timer or Cancel removed this one.
      cv_.wait_until(lock, when);
      continue;
    }
    auto fn = std::move(first->second.second);
    index_.erase(first->second.first);
    queue_.erase(first);
    // The callback runs unlocked so it may call At or Cancel without deadlock. Its id is already
    // gone from index_, so Cancel of it returns false.
    lock.unlock();
    fn();
    lock.lock();
  }
}

TimerService& Timers() {
  static TimerService* service = new TimerService();
  return *service;
}

}  // namespace moonquill
