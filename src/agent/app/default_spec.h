// The program-wide specification, DefaultSpec, and its fetch from the
// service with the refresh that follows the answer's cache lifetime.
//
// DefaultSpec starts with the defaults, takes the local file during
// validation, and is replaced whole by every fetch (the service's answer
// with the local non-empty values laid over it). An agent keeps the
// instance it was built with; later fetches do not reach it.
//
// Thread safety: a published SpecConfig is never changed. Load may run on
// any thread at any time. Every change goes through Update, which copies
// the current instance, lets the caller change the copy and publishes it,
// one change at a time, so no change is lost to a concurrent one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "agent/app/refresh_timers.h"
#include "agent/app/spec_config.h"
#include "base/error.h"

namespace moonquill::agent::http {
class AgentService;
}  // namespace moonquill::agent::http

namespace moonquill::agent::log {
class Logger;
}  // namespace moonquill::agent::log

namespace moonquill::agent::app {

class SpecHolder {
 public:
  SpecHolder() : current_(std::make_shared<const SpecConfig>()) {}
  SpecHolder(const SpecHolder&) = delete;
  SpecHolder& operator=(const SpecHolder&) = delete;

  // The instance published last.
  std::shared_ptr<const SpecConfig> Load() const {
    std::lock_guard<std::mutex> lock(load_mu_);
    return current_;
  }

  // Publishes next(current) in place of current and returns it.
  std::shared_ptr<const SpecConfig> Update(const std::function<SpecConfig(const SpecConfig& current)>& next);

  // Copy-change-publish helpers for the programs' own settings.
  void Merge(const SpecConfig& local);
  void SetPrunerRatio(double ratio);

 private:
  // Serialises the changes; held across copy, change and publish.
  std::mutex update_mu_;
  // Guards only the pointer copy. (libstdc++ 12's atomic<shared_ptr> is not
  // understood by ThreadSanitizer, so a plain lock stands in for it.)
  mutable std::mutex load_mu_;
  std::shared_ptr<const SpecConfig> current_;
};

// The program-wide specification: built on first use, never destroyed.
SpecHolder& DefaultSpec();

// Fetches the service's specification and publishes it in DefaultSpec; on
// leaving (also after a failure) arms a refresh after the then current
// lifetime, when it is set. Errors of the fetch and of decoding are returned
// as they are.
Error RetrieveSpecs(std::shared_ptr<http::AgentService> service);

// The same on `holder`, logging to `logger` and arming `timers`.
Error RetrieveSpecs(std::shared_ptr<http::AgentService> service, SpecHolder& holder, log::Logger& logger,
                    RefreshTimers& timers);

}  // namespace moonquill::agent::app
