#include "agent/probe/event_loop.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/generic/stream_protocol.hpp>

namespace moonquill::agent::probe {

namespace {

unsigned Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

struct Loop {
  // One thread runs it: the scheduler then wakes nobody else when work
  // arrives.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
};

struct Loops {
  std::vector<std::unique_ptr<Loop>> loops;

  Loops() {
    const unsigned n = std::clamp(Cores(), 2u, 16u);
    for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
    for (auto& loop : loops) Start(*loop);
  }

  static void Start(Loop& loop) {
    // A socket object, even unopened, makes the loop's poller and its
    // descriptors: they exist from the start, like the threads, so that an
    // idle agent shows its full count.
    asio::generic::stream_protocol::socket warm(loop.io);
    std::thread([io = &loop.io] {
      pthread_setname_np(pthread_self(), "mq-loop");
      io->run();
    }).detach();
  }
};

Loops& TheLoops() {
  static auto* loops = new Loops;
  return *loops;
}

}  // namespace

size_t EventLoopCount() { return TheLoops().loops.size(); }

asio::io_context& EventLoop(size_t i) {
  auto& loops = TheLoops().loops;
  return loops[std::min(i, loops.size() - 1)]->io;
}

WorkerPool& Workers() {
  static auto* pool = new WorkerPool(std::clamp(Cores() / 2, 2u, 8u), "mq-work");
  return *pool;
}

void LowerThreadPriority() {
  // On Linux the nice value is the thread's own. Raising it needs no
  // privilege; a thread never lowers it back.
  constexpr int kLower = 10;
  const id_t tid = static_cast<id_t>(::gettid());
  errno = 0;
  int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, tid, std::min(now + kLower, 19));
}

WorkerPool& QueueWaiter() {
  static auto* waiter = new WorkerPool(1, "mq-queue");
  return *waiter;
}

}  // namespace moonquill::agent::probe
