/*
 * Keeps the program-wide specification in a SpecHolder, which publishes immutable copies, and
 * fetches the service's specification into it. RetrieveSpecs runs Fetch, which gets, decodes,
 * merges and publishes, and then ArmRefresh. ArmRefresh schedules the same RetrieveSpecs after the
 * published lifetime, so each expiry arms the next and a chain of refreshes follows the first
 * fetch. Update holds update_mu_ across copy, change and publish, and takes load_mu_ only for the
 * pointer swap.
 */
#include "agent/app/default_spec.h"

#include <chrono>
#include <utility>

#include "agent/http/agent_service.h"
#include "agent/log/log.h"

namespace moonquill::agent::app {

namespace {

// The lifetime when the service gives none.
constexpr Duration kDefaultSpecMaxAge = std::chrono::hours(24);

// Reads the lifetime from the published instance, not from any answer, so a failed refresh re-arms
// with the previous lifetime. A holder whose lifetime is below one Duration tick gets no timer,
// which per the tests is a holder no fetch has published to.
void ArmRefresh(std::shared_ptr<http::AgentService> service, SpecHolder& holder, log::Logger& logger,
                RefreshTimers& timers) {
  Duration lifetime = holder.Load()->lastMaxAge();
  if (lifetime < Duration(1)) return;
  // holder, logger and timers are captured by reference and must outlive every pending timer; the
  // service is kept alive by its shared_ptr.
  timers.After(lifetime, [service = std::move(service), &holder, &logger, &timers] {
    // The callback has no caller to return the error to, so it only logs it; RetrieveSpecs has
    // already re-armed by then.
    if (Error err = RetrieveSpecs(service, holder, logger, timers)) {
      logger.Errorf("Error while retrieving specs from API: {}", log::Visible(err.message()));
    }
  });
}

// Every failure returns before Update, so the holder keeps its instance.
Error Fetch(http::AgentService& service, SpecHolder& holder, log::Logger& logger) {
  auto answer = service.GetSpecs();
  if (!answer.ok()) return answer.error();
  auto fetched = SpecConfig::FromJson(answer->body);
  if (!fetched.ok()) return fetched.error();
  logger.Debugf("Merging spec from the API and local spec");
  // A zero or negative maxAge becomes 24h, which is the 24h0m0s logged in NoLifetimeMeansADay.
  Duration lifetime = answer->maxAge > Duration(0) ? answer->maxAge : kDefaultSpecMaxAge;
  // Sync is handed the fetched copy while the current instance is held; buildLanguages runs after
  // Sync, so the languages reflect the merged maps.
  auto published = holder.Update([&](const SpecConfig& current) {
    SpecConfig next = *fetched;
    current.Sync(next);
    next.buildLanguages();
    next.setLastMaxAge(lifetime);
    return next;
  });
  // The label keeps its own trailing blank before the separating one.
  logger.Debugf("New value of DefaultSpec.LastMaxAge:  {}", FormatDuration(published->lastMaxAge()));
  return {};
}

}  // namespace

// next runs while update_mu_ is held, so it must not call Update, Merge or SetPrunerRatio on the
// same holder, because a std::mutex is not recursive. Load takes only load_mu_, so readers never
// wait for next.
std::shared_ptr<const SpecConfig> SpecHolder::Update(
    const std::function<SpecConfig(const SpecConfig& current)>& next) {
  std::lock_guard<std::mutex> lock(update_mu_);
  auto published = std::make_shared<const SpecConfig>(next(*Load()));
  std::lock_guard<std::mutex> publish(load_mu_);
  current_ = published;
  return published;
}

// The local values are laid over a copy of the current instance, never over the published one.
void SpecHolder::Merge(const SpecConfig& local) {
  Update([&](const SpecConfig& current) {
    SpecConfig next = current;
    next.Merge(local);
    return next;
  });
}

void SpecHolder::SetPrunerRatio(double ratio) {
  Update([&](const SpecConfig& current) {
    SpecConfig next = current;
    next.Pruner.Ratio = ratio;
    return next;
  });
}

// The holder is never deleted, so references held by pending refresh callbacks stay valid for the
// whole process.
SpecHolder& DefaultSpec() {
  static auto* holder = new SpecHolder();
  return *holder;
}

Error RetrieveSpecs(std::shared_ptr<http::AgentService> service) {
  return RetrieveSpecs(std::move(service), DefaultSpec(), log::GlobalLogger(), SystemRefreshTimers());
}

// The refresh is armed even after a failed fetch, and the fetch's error is returned only after
// arming.
Error RetrieveSpecs(std::shared_ptr<http::AgentService> service, SpecHolder& holder, log::Logger& logger,
                    RefreshTimers& timers) {
  logger.Debugf("Retrieving specs from the API");
  Error err = Fetch(*service, holder, logger);
  ArmRefresh(std::move(service), holder, logger, timers);
  return err;
}

}  // namespace moonquill::agent::app
