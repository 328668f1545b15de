#include "agent/probe/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace moonquill::agent::probe {
namespace {

// Posts from many threads at once, some from inside tasks, while the
// workers keep going idle and being woken: every task runs exactly once,
// and the destructor runs what was posted before it.
TEST(WorkerPoolTest, EveryTaskRunsOnceWhoeverPostsIt) {
  constexpr int kPosters = 6;
  constexpr int kEach = 2000;
  std::vector<std::atomic<int>> ran(kPosters * kEach * 2);
  {
    WorkerPool pool(4, "test-pool");
    EXPECT_EQ(pool.size(), 4u);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          int id = (p * kEach + i) * 2;
          pool.Post([&, id] {
            ran[id].fetch_add(1);
            // A task that posts another, as a finished header check does.
            pool.Post([&, id] { ran[id + 1].fetch_add(1); });
          });
          // Now and then the workers run dry and go to sleep.
          if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    for (auto& t : posters) t.join();
  }
  for (size_t i = 0; i < ran.size(); ++i) ASSERT_EQ(ran[i].load(), 1) << "task " << i;
}

// One worker runs the tasks in the order they were posted; tasks that hold
// only move-only state are fine.
TEST(WorkerPoolTest, OneWorkerKeepsTheOrder) {
  std::vector<int> order;
  {
    WorkerPool pool(1, "test-order");
    std::latch started(1);
    pool.Post([&] { started.wait(); });  // the worker is busy while the rest queue up
    for (int i = 0; i < 100; ++i) {
      auto owned = std::make_unique<int>(i);
      pool.Post([&order, owned = std::move(owned)] { order.push_back(*owned); });
    }
    started.count_down();
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// A pool posted nothing ends at once; one whose workers all sleep wakes
// each of them to end.
TEST(WorkerPoolTest, EndsWithIdleWorkers) {
  { WorkerPool pool(3, "test-idle"); }
  WorkerPool pool(3, "test-idle");
  std::atomic<int> n{0};
  for (int i = 0; i < 3; ++i) pool.Post([&] { n.fetch_add(1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(n.load(), 3);
}

}  // namespace
}  // namespace moonquill::agent::probe
