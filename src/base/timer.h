// One-shot timers served by one thread.
//
// A TimerService runs each callback on its own thread, one at a time, at or
// after the requested time; Cancel tells whether it stopped the timer before
// the callback started. Callbacks must be short: hand long work to a task.
// Clock is an interface so that tests can move time by hand (ManualClock).
//
// Thread safety: all members may be called from any thread, including from
// a timer callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace moonquill {

using SystemTime = std::chrono::system_clock::time_point;

// Wall-clock time, replaceable in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime Now() const = 0;
};

class RealClock final : public Clock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
};

// The program-wide real clock.
const Clock& SystemClock();

using TimerId = uint64_t;

class TimerService {
 public:
  TimerService();
  ~TimerService();  // cancels what is pending and joins the thread
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  TimerId After(std::chrono::steady_clock::duration delay, std::function<void()> fn);
  TimerId At(std::chrono::steady_clock::time_point when, std::function<void()> fn);
  // True when the timer was pending and will not run.
  bool Cancel(TimerId id);
  size_t pending() const;

 private:
  void Run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  using Queue = std::multimap<std::chrono::steady_clock::time_point, std::pair<TimerId, std::function<void()>>>;
  Queue queue_;
  // Where each pending timer is in the queue, so that cancelling one of
  // many costs no scan.
  std::unordered_map<TimerId, Queue::iterator> index_;
  TimerId next_id_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

// The program-wide timer service; created on first use, never destroyed.
TimerService& Timers();

}  // namespace moonquill
