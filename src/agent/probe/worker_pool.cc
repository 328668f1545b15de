#include "agent/probe/worker_pool.h"

#include <pthread.h>

namespace moonquill::agent::probe {

WorkerPool::WorkerPool(size_t threads, std::string name) {
  if (threads == 0) threads = 1;
  for (size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) {
    threads_.emplace_back([this, w = w.get(), name] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      Work(*w);
    });
  }
}

WorkerPool::~WorkerPool() {
  std::vector<Worker*> idle;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    idle.swap(idle_);
  }
  for (Worker* w : idle) w->Wake();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Worker::Wake() {
  {
    std::lock_guard lock(mu);
    woken = true;
  }
  cv.notify_one();
}

void WorkerPool::Worker::Sleep() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return woken; });
  woken = false;
}

void WorkerPool::Push(std::unique_ptr<Task> task) {
  Worker* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    // The one that went idle last: its cache is the warmest.
    if (!idle_.empty()) {
      wake = idle_.back();
      idle_.pop_back();
    }
  }
  if (wake) wake->Wake();
}

void WorkerPool::Work(Worker& self) {
  std::unique_lock lock(mu_);
  while (true) {
    if (!tasks_.empty()) {
      std::unique_ptr<Task> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task->Run();
      task.reset();
      lock.lock();
      continue;
    }
    if (stopping_) return;
    // Woken once taken off the idle list, by a post or by the destructor;
    // another worker may have taken the task meanwhile.
    idle_.push_back(&self);
    lock.unlock();
    self.Sleep();
    lock.lock();
  }
}

}  // namespace moonquill::agent::probe
