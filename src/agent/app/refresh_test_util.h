// Test doubles for the refreshers: timers fired by hand, a clock set by
// hand, and an agent service that answers from a script. Test-only.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "agent/app/refresh_timers.h"
#include "agent/http/agent_service.h"
#include "base/timer.h"

namespace moonquill::agent::app::testing {

// Records every timer; Fire runs the oldest pending one on a thread of its
// own (as the program's timers do) and waits for it.
class ManualTimers final : public RefreshTimers {
 public:
  void After(Duration delay, std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    armed_.push_back(delay);
    pending_.emplace_back(delay, std::move(fn));
  }

  // Every delay armed so far, in order.
  std::vector<Duration> armed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return armed_;
  }
  size_t pending() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pending_.size();
  }
  // False when nothing is pending.
  bool Fire() {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (pending_.empty()) return false;
      fn = std::move(pending_.front().second);
      pending_.pop_front();
    }
    std::thread(std::move(fn)).join();
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Duration> armed_;
  std::deque<std::pair<Duration, std::function<void()>>> pending_;
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime now) : now_(now) {}
  SystemTime Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void Set(SystemTime now) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = now;
  }

 private:
  mutable std::mutex mu_;
  SystemTime now_;
};

// Answers GetSpecs and GetPublicKeys from queues of scripted answers; the
// last answer of a queue repeats.
class ScriptedService final : public http::AgentService {
 public:
  void AddSpecs(Result<http::SpecsAnswer> answer) {
    std::lock_guard<std::mutex> lock(mu_);
    specs_.push_back(std::move(answer));
  }
  void AddKeys(Result<http::PublicKeysAnswer> answer) {
    std::lock_guard<std::mutex> lock(mu_);
    keys_.push_back(std::move(answer));
  }
  int specs_calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return specs_calls_;
  }
  int keys_calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return keys_calls_;
  }

  Result<http::SpecsAnswer> GetSpecs() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++specs_calls_;
    return Next(specs_);
  }
  Result<http::PublicKeysAnswer> GetPublicKeys() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++keys_calls_;
    return Next(keys_);
  }
  Error PostProfile(http::ProfileRequest&) override { return Error("not scripted"); }

 private:
  template <typename T>
  static Result<T> Next(std::deque<Result<T>>& queue) {
    if (queue.empty()) return Error("no answer scripted");
    Result<T> answer = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return answer;
  }

  mutable std::mutex mu_;
  std::deque<Result<http::SpecsAnswer>> specs_;
  std::deque<Result<http::PublicKeysAnswer>> keys_;
  int specs_calls_ = 0;
  int keys_calls_ = 0;
};

}  // namespace moonquill::agent::app::testing
