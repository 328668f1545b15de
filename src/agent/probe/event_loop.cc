#include "agent/probe/event_loop.h"

#include <pthread.h>

#include <algorithm>
#include <thread>

#include <asio/executor_work_guard.hpp>

namespace moonquill::agent::probe {

namespace {

unsigned Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);

  Loop() {
    unsigned n = std::clamp(Cores() / 2, 2u, 8u);
    for (unsigned i = 0; i < n; ++i) {
      std::thread([this] {
        pthread_setname_np(pthread_self(), "mq-loop");
        io.run();
      }).detach();
    }
  }
};

}  // namespace

asio::io_context& EventLoop() {
  static auto* loop = new Loop;
  return loop->io;
}

asio::thread_pool& WorkerPool() {
  static auto* pool = new asio::thread_pool(std::clamp(Cores(), 2u, 16u));
  return *pool;
}

asio::thread_pool& QueueWaiter() {
  static auto* waiter = new asio::thread_pool(1);
  return *waiter;
}

}  // namespace moonquill::agent::probe
