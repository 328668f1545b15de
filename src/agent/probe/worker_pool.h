// A fixed set of threads that run posted tasks, each task once, in the
// order they were posted.
//
// Every worker sleeps on a wake-up of its own, which nobody else waits
// on, and a post wakes one idle worker directly. A pool whose workers share one condition variable makes
// the poster wait for the sleepers' bookkeeping now and then; for the
// event loops, which post a header check for every connection, each such
// wait holds up every connection of the loop.
//
// Thread safety: Post may be called from any thread, tasks included. The
// destructor runs what was posted before it, then joins the workers.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace moonquill::agent::probe {

class WorkerPool {
 public:
  WorkerPool(size_t threads, std::string name);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  template <typename F>
  void Post(F&& f) {
    Push(std::make_unique<Of<std::decay_t<F>>>(std::forward<F>(f)));
  }

  size_t size() const { return threads_.size(); }

 private:
  struct Task {
    virtual ~Task() = default;
    virtual void Run() = 0;
  };
  template <typename F>
  struct Of final : Task {
    explicit Of(F f) : f(std::move(f)) {}
    void Run() override { f(); }
    F f;
  };
  // A wake-up that is never lost: a Wake before the Sleep ends it at once.
  struct Worker {
    void Wake();
    void Sleep();
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;  // guarded by mu
  };

  void Push(std::unique_ptr<Task> task);
  void Work(Worker& self);

  std::mutex mu_;
  std::deque<std::unique_ptr<Task>> tasks_;  // guarded by mu_
  std::vector<Worker*> idle_;                // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace moonquill::agent::probe
