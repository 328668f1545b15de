#include "agent/probe/synced_waiting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace moonquill::agent::probe {
namespace {

using namespace std::chrono_literals;

// Whether Wait on `sw` is still blocked after a short while; the waiter is
// released by `release` in either case before the test goes on. (A waiter
// that returns late on a busy machine reads as blocked, so the cases that
// must not block call Wait on the test's own thread instead.)
bool WaitBlocks(SyncedWaiting& sw, const std::function<void()>& release) {
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    sw.Wait();
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  bool blocked = !returned;
  release();
  waiter.join();
  return blocked;
}

TEST(SyncedWaitingTest, Table) {
  const Error failed("relay failed");
  struct Case {
    const char* name;
    std::function<void(SyncedWaiting&)> before;
    bool blocks;
    std::function<void(SyncedWaiting&)> release;
    bool has_error;
  } cases[] = {
      {"fresh", [](SyncedWaiting&) {}, false, [](SyncedWaiting&) {}, false},
      {"started then done", [](SyncedWaiting& sw) { sw.Start(); }, true, [](SyncedWaiting& sw) { sw.Done(); }, false},
      {"started then error", [](SyncedWaiting& sw) { sw.Start(); }, true,
       [&](SyncedWaiting& sw) { sw.Error(failed); }, true},
      {"done before start", [](SyncedWaiting& sw) { sw.Done(); sw.Start(); }, false, [](SyncedWaiting&) {}, false},
      {"error then done", [&](SyncedWaiting& sw) { sw.Start(); sw.Error(failed); sw.Done(); }, false,
       [](SyncedWaiting&) {}, true},
      {"two starts, one done", [](SyncedWaiting& sw) { sw.Start(); sw.Start(); }, true,
       [](SyncedWaiting& sw) { sw.Done(); }, false},
      {"done then error keeps the error", [&](SyncedWaiting& sw) { sw.Start(); sw.Done(); sw.Error(failed); }, false,
       [](SyncedWaiting&) {}, true},
  };
  for (const auto& c : cases) {
    SyncedWaiting sw;
    c.before(sw);
    if (c.blocks) {
      EXPECT_TRUE(WaitBlocks(sw, [&] { c.release(sw); })) << c.name;
    } else {
      sw.Wait();  // a case that blocked here would hang the test
      c.release(sw);
    }
    sw.Wait();  // finished or never started: returns at once
    EXPECT_EQ(Is(sw.GetError(), failed), c.has_error) << c.name;
  }
}

TEST(SyncedWaitingTest, WaitForIsBounded) {
  SyncedWaiting fresh;
  EXPECT_TRUE(fresh.WaitFor(1h));
  SyncedWaiting started;
  started.Start();
  EXPECT_FALSE(started.WaitFor(10ms));
  started.Done();
  EXPECT_TRUE(started.WaitFor(1h));
}

// Whoever sees the finished state that Error made sees its error, also
// when Start and Wait run on other tasks at the same time.
TEST(SyncedWaitingTest, ErrorVisibleToEveryReleasedWaiter) {
  const Error failed("relay failed");
  for (int round = 0; round < 50; ++round) {
    SyncedWaiting sw;
    sw.Start();
    std::atomic<int> saw_error{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        sw.Start();
        sw.Wait();
        if (Is(sw.GetError(), failed)) ++saw_error;
      });
    }
    sw.Error(failed);
    for (auto& w : waiters) w.join();
    EXPECT_EQ(saw_error.load(), 4);
  }
}

}  // namespace
}  // namespace moonquill::agent::probe
