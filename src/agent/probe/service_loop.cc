#include "agent/probe/service_loop.h"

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

class Loop {
 public:
  Loop(Agent& agent, UploadFn upload, log::Logger& logger, const ServiceLoopOptions& options)
      : agent_(agent),
        upload_(std::move(upload)),
        logger_(logger),
        keys_(options.keys ? *options.keys : app::PublicKeysChan()),
        shutdown_(options.shutdown ? *options.shutdown : app::ShutdownChan()),
        drain_limit_(options.drain_limit) {}

  app::Exit Run() {
    Serve();
    Error close_err = CloseAgent();
    Drain();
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
                 StartUpload(std::move(*p));
               }
             }));
    }
  }

  // Close waits for the open connections; profiles they finish meanwhile
  // are taken and uploaded at once, so that no aggregation waits on a full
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
                  OnRecv<bool>(*finished_, [](std::optional<bool>) {}));
      } else {
        (void)finished_->RecvFor(left);
      }
    }
    int left = agent_.ProfilesWG.count();
    if (left > 0) {
      logger_.Errorf("Shutting down with {} finished profile(s) not uploaded: they were dropped after waiting {}",
                     left, FormatDuration(drain_limit_));
    }
  }

  std::function<void(std::optional<http::ProfileRequest>)> TakeProfile() {
    return [this](std::optional<http::ProfileRequest> p) {
      if (p) {
        StartUpload(std::move(*p));
      } else {
        profiles_open_ = false;
      }
    };
  }

  void StartUpload(http::ProfileRequest profile) {
    // The task owns copies of what it needs, so it may outlive the loop.
    auto task = [upload = upload_, &logger = logger_, &wg = agent_.ProfilesWG, finished = finished_,
                 p = std::move(profile)]() mutable {
      if (Error err = upload(p)) logger.Errorf("Error detected during upload: {}", err);
      wg.Done();
      finished->TrySend(true);
    };
    try {
      std::thread(std::move(task)).detach();
    } catch (const std::system_error&) {
      // No thread to be had: upload on the loop's task rather than lose it.
      logger_.Warning("Uploading on the service loop: no upload task could be started");
      task();
    }
  }

  Agent& agent_;
  const UploadFn upload_;
  log::Logger& logger_;
  Chan<KeysPtr>& keys_;
  Chan<bool>& shutdown_;
  const Duration drain_limit_;
  bool profiles_open_ = true;
  // Wakes the drain when an upload ends; a full queue already has a wake-up
  // pending, so a dropped one loses nothing.
  std::shared_ptr<Chan<bool>> finished_ = std::make_shared<Chan<bool>>(64);
};

}  // namespace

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
