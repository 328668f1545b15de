#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace moonquill
