#include "agent/probe/service_loop.h"

#include "agent/probe/event_loop.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/app/start.h"
#include "agent/log/log.h"
#include "agent/probe/agent.h"

namespace moonquill::agent::probe {

namespace {

using KeysPtr = std::shared_ptr<const app::PublicKeys>;

// How long an upload worker with nothing to do stays: a burst costs a few
// thread starts at most, and an idle agent holds no thread for uploads.
constexpr auto kWorkerIdleLimit = std::chrono::seconds(1);

// The upload workers and the profiles waiting for them. The workers may
// outlive the loop (a drain that timed out leaves one posting), so they
// hold this too.
class Uploads : public std::enable_shared_from_this<Uploads> {
 public:
  Uploads(UploadFn fn, log::Logger& log, WaitGroup& profiles_wg, size_t most)
      : upload_(std::move(fn)), logger_(log), wg_(profiles_wg), most_(most) {}

  void Post(http::ProfileRequest& p) {
    if (Error err = upload_(p)) logger_.Errorf("Error detected during upload: {}", log::Visible(err.message()));
    wg_.Done();
    finished.TrySend(true);
  }

  // Queues the profile for a worker, starting one when every worker is
  // busy and fewer than the most run. False, with the profile left in
  // `p`, when no worker runs and none could be started.
  bool Submit(http::ProfileRequest& p) {
    std::lock_guard lock(mu_);
    // Each waiting worker takes one queued profile.
    if (pending_.size() >= waiting_ && workers_ < most_) {
      try {
        std::thread([self = shared_from_this()] { self->Work(); }).detach();
        ++workers_;
      } catch (const std::system_error&) {
        if (workers_ == 0) return false;
      }
    }
    if (workers_ == 0) return false;
    pending_.push_back(std::move(p));
    wake_.notify_one();
    return true;
  }

  // Gives up the profiles no worker took; their count.
  int DropPending() {
    std::deque<http::ProfileRequest> dropped;
    {
      std::lock_guard lock(mu_);
      dropped.swap(pending_);
    }
    for (size_t i = 0; i < dropped.size(); ++i) wg_.Done();
    return static_cast<int>(dropped.size());
  }

  // The workers end once nothing is left to post.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake_.notify_all();
  }

  // Wakes the drain when an upload ends; a full queue already has a
  // wake-up pending, so a dropped one loses nothing.
  Chan<bool> finished{64};

 private:
  void Work() {
    LowerThreadPriority();
    std::unique_lock lock(mu_);
    while (true) {
      if (!pending_.empty()) {
        http::ProfileRequest p = std::move(pending_.front());
        pending_.pop_front();
        lock.unlock();
        Post(p);
        lock.lock();
        continue;
      }
      if (closed_) break;
      ++waiting_;
      bool woken = wake_.wait_for(lock, kWorkerIdleLimit, [&] { return closed_ || !pending_.empty(); });
      --waiting_;
      if (!woken) break;
    }
    --workers_;
  }

  const UploadFn upload_;
  log::Logger& logger_;
  WaitGroup& wg_;
  const size_t most_;
  std::mutex mu_;
  std::condition_variable wake_;
  // In the order the loop took them. Without a bound: the loop must never
  // wait for a worker, and each profile is held once wherever it waits.
  std::deque<http::ProfileRequest> pending_;
  size_t workers_ = 0;
  size_t waiting_ = 0;
  bool closed_ = false;
};

class Loop {
 public:
  Loop(Agent& agent, UploadFn upload, log::Logger& logger, const ServiceLoopOptions& options)
      : agent_(agent),
        logger_(logger),
        keys_(options.keys ? *options.keys : app::PublicKeysChan()),
        shutdown_(options.shutdown ? *options.shutdown : app::ShutdownChan()),
        drain_limit_(options.drain_limit),
        uploads_(std::make_shared<Uploads>(std::move(upload), logger, agent.ProfilesWG, options.upload_workers)),
        workers_wanted_(options.upload_workers > 0) {}

  app::Exit Run() {
    Serve();
    Error close_err = CloseAgent();
    Drain();
    uploads_->Close();
    if (close_err) return app::Exit(app::kExitFailure, close_err);
    return app::Exit(app::kExitSuccess);
  }

 private:
  // Until the stop request. The queues are never closed; a closed one ends
  // the serving rather than spinning on it.
  void Serve() {
    bool stop = false;
    while (!stop) {
      Select(OnRecv<bool>(shutdown_, [&](std::optional<bool>) { stop = true; }),
             OnRecv<KeysPtr>(keys_,
                             [&](std::optional<KeysPtr> keys) {
                               if (!keys) {
                                 stop = true;
                               } else if (*keys) {
                                 agent_.UpdatePublicKeys(**keys);
                               }
                             }),
             OnRecv<http::ProfileRequest>(agent_.Profiles, [&](std::optional<http::ProfileRequest> p) {
               if (!p) {
                 stop = true;
                 profiles_open_ = false;
               } else {
                 Submit(std::move(*p));
               }
             }));
    }
  }

  // Close waits for the open connections; profiles they finish meanwhile
  // are taken and queued at once, so that no aggregation waits on a full
  // queue.
  Error CloseAgent() {
    Chan<Error> closed(1);
    std::thread closer([&] { closed.Send(agent_.Close()); });
    Error err;
    bool done = false;
    while (!done) {
      auto on_closed = [&](std::optional<Error> e) {
        err = e.value_or(Error());
        done = true;
      };
      if (profiles_open_) {
        Select(OnRecv<Error>(closed, on_closed), OnRecv<http::ProfileRequest>(agent_.Profiles, TakeProfile()));
      } else {
        on_closed(closed.Recv());
      }
    }
    closer.join();
    return err;
  }

  void Drain() {
    auto deadline = std::chrono::steady_clock::now() + drain_limit_;
    while (agent_.ProfilesWG.count() > 0) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) break;
      if (profiles_open_) {
        SelectFor(left, OnRecv<http::ProfileRequest>(agent_.Profiles, TakeProfile()),
                  OnRecv<bool>(uploads_->finished, [](std::optional<bool>) {}));
      } else {
        (void)uploads_->finished.RecvFor(left);
      }
    }
    int left = agent_.ProfilesWG.count();
    if (left > 0) {
      // Those still waiting for a worker are given up now, as the line
      // says; an upload already under way may still end.
      uploads_->DropPending();
      logger_.Errorf("Shutting down with {} finished profile(s) not uploaded: they were dropped after waiting {}",
                     left, FormatDuration(drain_limit_));
    }
  }

  std::function<void(std::optional<http::ProfileRequest>)> TakeProfile() {
    return [this](std::optional<http::ProfileRequest> p) {
      if (p) {
        Submit(std::move(*p));
      } else {
        profiles_open_ = false;
      }
    };
  }

  void Submit(http::ProfileRequest profile) {
    if (uploads_->Submit(profile)) return;
    // No worker to be had: post on the loop's task rather than lose it.
    if (workers_wanted_) logger_.Warning("Uploading on the service loop: no upload task could be started");
    uploads_->Post(profile);
  }

  Agent& agent_;
  log::Logger& logger_;
  Chan<KeysPtr>& keys_;
  Chan<bool>& shutdown_;
  const Duration drain_limit_;
  const std::shared_ptr<Uploads> uploads_;
  const bool workers_wanted_;
  bool profiles_open_ = true;
};

}  // namespace

size_t DefaultUploadWorkers() {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(cores / 2, 2, 4);
}

app::Exit RunServiceLoop(Agent& agent, UploadFn upload, log::Logger& logger,
                         const ServiceLoopOptions& options) {
  return Loop(agent, std::move(upload), logger, options).Run();
}

void StartServiceLoop(Agent& agent, UploadFn upload, log::Logger& logger, const ServiceLoopOptions& options) {
  Chan<app::Exit>* exit = options.exit ? options.exit : &app::ExitChan();
  std::thread([&agent, upload = std::move(upload), &logger, options, exit]() mutable {
    exit->Send(RunServiceLoop(agent, std::move(upload), logger, options));
  }).detach();
}

}  // namespace moonquill::agent::probe
