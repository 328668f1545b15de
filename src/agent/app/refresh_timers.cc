#include "agent/app/refresh_timers.h"

#include <thread>
#include <utility>

#include "base/timer.h"

namespace moonquill::agent::app {

namespace {

class SystemTimers final : public RefreshTimers {
 public:
  void After(Duration delay, std::function<void()> fn) override {
    Timers().After(delay, [fn = std::move(fn)]() mutable { std::thread(std::move(fn)).detach(); });
  }
};

}  // namespace

RefreshTimers& SystemRefreshTimers() {
  static auto* timers = new SystemTimers();
  return *timers;
}

}  // namespace moonquill::agent::app
