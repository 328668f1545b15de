#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/chan.h"

namespace moonquill {
namespace {

using namespace std::chrono_literals;

TEST(TimerTest, FiresInOrderAndCancels) {
  TimerService timers;
  Chan<int> fired(10);
  timers.After(30ms, [&] { fired.Send(2); });
  timers.After(5ms, [&] { fired.Send(1); });
  TimerId cancelled = timers.After(10ms, [&] { fired.Send(99); });
  EXPECT_TRUE(timers.Cancel(cancelled));
  EXPECT_FALSE(timers.Cancel(cancelled));
  EXPECT_EQ(fired.Recv(), 1);
  EXPECT_EQ(fired.Recv(), 2);
  EXPECT_EQ(fired.RecvFor(30ms), std::nullopt);
}

TEST(TimerTest, CancellingTheTimerBeingWaitedForIsSafe) {
  TimerService timers;
  for (int i = 0; i < 50; ++i) {
    TimerId id = timers.After(1h, [] {});
    std::this_thread::sleep_for(1ms);  // let the service wait for it
    EXPECT_TRUE(timers.Cancel(id));
  }
  Chan<int> fired(1);
  timers.After(1ms, [&] { fired.Send(1); });
  EXPECT_EQ(fired.Recv(), 1);
}

TEST(TimerTest, CallbackMayArmAnotherTimer) {
  TimerService timers;
  Chan<int> fired(1);
  timers.After(1ms, [&] { timers.After(1ms, [&] { fired.Send(7); }); });
  EXPECT_EQ(fired.Recv(), 7);
}

// A profile table holds a timer per slot: thousands may be pending, and
// each is cancelled on its own, once.
TEST(TimerTest, ManyPendingTimersCancelOneByOne) {
  TimerService timers;
  std::vector<TimerId> ids;
  for (int i = 0; i < 2000; ++i) ids.push_back(timers.After(1h + std::chrono::seconds(i % 7), [] {}));
  for (size_t i = 0; i < ids.size(); i += 2) EXPECT_TRUE(timers.Cancel(ids[i]));
  for (size_t i = 0; i < ids.size(); i += 2) EXPECT_FALSE(timers.Cancel(ids[i]));
  EXPECT_EQ(timers.pending(), 1000u);

  Chan<int> fired(1);
  TimerId soon = timers.After(1ms, [&] { fired.Send(1); });
  EXPECT_EQ(fired.Recv(), 1);
  // A timer that ran is no longer there to cancel.
  EXPECT_FALSE(timers.Cancel(soon));
  EXPECT_EQ(timers.pending(), 1000u);
}

}  // namespace
}  // namespace moonquill
