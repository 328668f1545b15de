// Bounded queues between tasks, and Select over two or three of them.
//
// Chan<T> holds at most `capacity` values; capacity 0 is a hand-over: Send
// returns once a receiver has taken the value. TrySend never blocks. Close
// releases every waiter: senders fail, receivers drain what is left and then
// see std::nullopt.
//
// Thread safety: every member may be called from any thread. Select may wait
// on queues that other threads send to, receive from or close concurrently;
// a value is received by exactly one receiver.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace moonquill {

namespace chan_detail {

// The wake-up target of one waiting Select.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  void Fire() {
    std::lock_guard<std::mutex> lock(mu);
    fired = true;
    cv.notify_one();
  }
};

}  // namespace chan_detail

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until there is room (or, with capacity 0, until a receiver took
  // the value). False when the queue is closed; the value is then dropped.
  bool Send(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    if (capacity_ > 0) {
      not_full_.wait(lock, [&] { return closed_ || buf_.size() < capacity_; });
      if (closed_) return false;
      buf_.push_back(std::move(value));
      NotifyReceiversLocked();
      return true;
    }
    // Hand-over: one pending value at a time, wait until it is taken.
    not_full_.wait(lock, [&] { return closed_ || buf_.empty(); });
    if (closed_) return false;
    buf_.push_back(std::move(value));
    uint64_t ticket = ++pushed_;
    NotifyReceiversLocked();
    taken_cv_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
    if (taken_ >= ticket) return true;
    // Closed before anyone took it.
    buf_.clear();
    return false;
  }

  // Never blocks. With capacity 0 it succeeds only if a receiver waits.
  bool TrySend(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    if (capacity_ > 0) {
      if (buf_.size() >= capacity_) return false;
    } else if (waiting_ == 0 || !buf_.empty()) {
      return false;
    }
    buf_.push_back(std::move(value));
    ++pushed_;
    NotifyReceiversLocked();
    return true;
  }

  // Blocks for a value; std::nullopt once the queue is closed and empty.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    not_empty_.wait(lock, [&] { return closed_ || !buf_.empty(); });
    --waiting_;
    return PopLocked();
  }

  // Waits at most `timeout`; std::nullopt on time-out or closed and empty.
  template <typename Rep, typename Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout, bool* timed_out = nullptr) {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    bool ready = not_empty_.wait_for(lock, timeout, [&] { return closed_ || !buf_.empty(); });
    --waiting_;
    if (timed_out) *timed_out = !ready;
    if (!ready) return std::nullopt;
    return PopLocked();
  }

  // A value if one is ready. `*closed` tells whether the queue is closed and
  // empty.
  std::optional<T> TryRecv(bool* closed = nullptr) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed) *closed = closed_ && buf_.empty();
    return PopLocked();
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    not_full_.notify_all();
    taken_cv_.notify_all();
    NotifyReceiversLocked(true);
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return buf_.size();
  }
  size_t capacity() const { return capacity_; }

  // Used by Select.
  void AddWaiter(chan_detail::Waiter* w) {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.push_back(w);
    ++waiting_;
  }
  void RemoveWaiter(chan_detail::Waiter* w) {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
    --waiting_;
  }

 private:
  std::optional<T> PopLocked() {
    if (buf_.empty()) return std::nullopt;
    std::optional<T> v(std::move(buf_.front()));
    buf_.pop_front();
    ++taken_;
    // One value out makes room for one sender; with capacity 0 only the
    // sender of the value just taken waits for it to go.
    taken_cv_.notify_one();
    not_full_.notify_one();
    return v;
  }
  void NotifyReceiversLocked(bool all = false) {
    if (all) {
      not_empty_.notify_all();
    } else {
      not_empty_.notify_one();
    }
    for (auto* w : waiters_) w->Fire();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable taken_cv_;
  std::deque<T> buf_;
  std::vector<chan_detail::Waiter*> waiters_;
  size_t waiting_ = 0;
  uint64_t pushed_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

// One arm of a Select: a queue and what to do with what it yields
// (std::nullopt when the queue is closed).
template <typename T>
struct RecvCase {
  Chan<T>* chan;
  std::function<void(std::optional<T>)> fn;
};

template <typename T>
RecvCase<T> OnRecv(Chan<T>& chan, std::function<void(std::optional<T>)> fn) {
  return RecvCase<T>{&chan, std::move(fn)};
}

// Waits until one of the queues yields a value or is closed, runs that arm's
// function and returns its index (0-based). Earlier arms win when several
// are ready. With a finite `timeout`, returns -1 when it runs out.
template <typename... Ts>
int SelectFor(std::chrono::steady_clock::duration timeout, RecvCase<Ts>... cases) {
  bool forever = timeout == std::chrono::steady_clock::duration::max();
  auto deadline = forever ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + timeout;
  chan_detail::Waiter waiter;
  (cases.chan->AddWaiter(&waiter), ...);
  int chosen = -1;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(waiter.mu);
      waiter.fired = false;
    }
    int index = 0;
    bool done = false;
    auto attempt = [&](auto& c) {
      if (done) {
        ++index;
        return;
      }
      bool closed = false;
      auto v = c.chan->TryRecv(&closed);
      if (v || closed) {
        (cases.chan->RemoveWaiter(&waiter), ...);
        done = true;
        chosen = index;
        c.fn(std::move(v));
      }
      ++index;
    };
    (attempt(cases), ...);
    if (done) return chosen;
    std::unique_lock<std::mutex> lock(waiter.mu);
    if (forever) {
      waiter.cv.wait(lock, [&] { return waiter.fired; });
    } else if (!waiter.cv.wait_until(lock, deadline, [&] { return waiter.fired; })) {
      lock.unlock();
      (cases.chan->RemoveWaiter(&waiter), ...);
      return -1;
    }
  }
}

template <typename... Ts>
int Select(RecvCase<Ts>... cases) {
  return SelectFor(std::chrono::steady_clock::duration::max(), std::move(cases)...);
}

// Counts running tasks; Wait blocks until the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  // False when the time ran out first.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ <= 0; });
  }
  int count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace moonquill
