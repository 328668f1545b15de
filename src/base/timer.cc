#include "base/timer.h"

namespace moonquill {

const Clock& SystemClock() {
  static const RealClock* clock = new RealClock();
  return *clock;
}

TimerService::TimerService() : thread_([this] { Run(); }) {}

TimerService::~TimerService() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  thread_.join();
}

TimerId TimerService::After(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  return At(std::chrono::steady_clock::now() + delay, std::move(fn));
}

TimerId TimerService::At(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  TimerId id = next_id_++;
  queue_.emplace(when, std::make_pair(id, std::move(fn)));
  cv_.notify_all();
  return id;
}

bool TimerService::Cancel(TimerId id) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->second.first == id) {
      queue_.erase(it);
      return true;
    }
  }
  return false;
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
      cv_.wait_until(lock, when);
      continue;
    }
    auto fn = std::move(first->second.second);
    queue_.erase(first);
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
