/*
 * Tests Chan's hand-over and bounded modes, TrySend's non-blocking refusals, and Close draining
 * buffered values and releasing blocked senders. It also covers Select's arm choice and timeout,
 * and WaitGroup. Some tests sleep briefly so that another thread reaches its blocking call first.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace moonquill {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, HandOverWaitsForReceiver) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(5));
    sent = true;
  });
  // With capacity 0, Send returns only after a receiver takes the value, so sent must still be
  // false.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), 5);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChanTest, TrySendOnFullQueueReturnsAtOnce) {
  Chan<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  Chan<int> handover(0);
  // With capacity 0, TrySend needs a receiver already waiting.
  EXPECT_FALSE(handover.TrySend(1));  // nobody waits
  EXPECT_EQ(ch.Recv(), 1);
}

TEST(ChanTest, CloseReleasesWaitersAndDrains) {
  Chan<int> ch(2);
  ch.Send(1);
  std::thread closer([&] { ch.Close(); });
  closer.join();
  EXPECT_EQ(ch.Recv(), 1);
  // The value buffered before Close is still delivered; only then comes nullopt.
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_FALSE(ch.Send(2));

  Chan<int> handover(0);
  std::thread blocked([&] { EXPECT_FALSE(handover.Send(3)); });
  // The hand-over Send blocks waiting for a receiver, and Close must make it return false.
  std::this_thread::sleep_for(10ms);
  handover.Close();
  blocked.join();
}

TEST(ChanTest, SelectPicksReadyArm) {
  Chan<int> a(1);
  Chan<std::string> b(1);
  b.Send("x");
  std::string got;
  int idx = Select(OnRecv<int>(a, [](std::optional<int>) {}),
                   OnRecv<std::string>(b, [&](std::optional<std::string> v) { got = v.value_or("(closed)"); }));
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(got, "x");
  // a is open and empty, so the wait runs out and returns -1.
  EXPECT_EQ(SelectFor(10ms, OnRecv<int>(a, [](std::optional<int>) {})), -1);
}

// 4000 values pass through one hand-over queue and one buffered queue. A lost wake-up would leave
// Select blocked forever, so the loop finishing shows none were lost.
TEST(ChanTest, SelectNeverLosesWakeUps) {
  Chan<int> a(0), b(4);
  constexpr int kPerSender = 2000;
  std::thread sa([&] {
    for (int i = 0; i < kPerSender; ++i) a.Send(1);
  });
  std::thread sb([&] {
    for (int i = 0; i < kPerSender; ++i) b.Send(1);
  });
  int total = 0;
  while (total < 2 * kPerSender) {
    Select(OnRecv<int>(a, [&](std::optional<int> v) { total += v.value_or(0); }),
           OnRecv<int>(b, [&](std::optional<int> v) { total += v.value_or(0); }));
  }
  sa.join();
  sb.join();
  EXPECT_EQ(total, 2 * kPerSender);
}

TEST(WaitGroupTest, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> n{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    wg.Add();
    ts.emplace_back([&] {
      ++n;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n.load(), 8);
  for (auto& t : ts) t.join();
  // The count is already zero, so WaitFor returns true at once.
  EXPECT_TRUE(wg.WaitFor(1ms));
}

}  // namespace
}  // namespace moonquill
