#include "agent/app/public_keys.h"

#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent/app/start.h"
#include "agent/http/agent_service.h"
#include "agent/log/log.h"

namespace moonquill::agent::app {

namespace {

// Lifetimes when the service gives none: short while no key is held (the
// first fetch, or a set without valid key), so that keys arrive soon.
constexpr Duration kNoKeyMaxAge = std::chrono::minutes(1);
constexpr Duration kDefaultKeysMaxAge = std::chrono::hours(24);

}  // namespace

PublicKeys verifyPublicKeys(const http::Keychain* keychain, log::Logger& logger, SystemTime now) {
  PublicKeys keys;
  if (keychain == nullptr) return keys;
  logger.Debugf("Started verification of '{}' public keys", keychain->PublicKeys.size());
  auto [verified, errors] = keychain->Verified(now);
  if (errors.Len() > 0) {
    moonquill::log::Severity severity = errors.GetLogSeverity();
    logger.AddRecord(severity, "While verifying public keys:");
    for (int i = 0; i < errors.Len(); ++i) {
      logger.AddRecord(severity, fmt::format("#{}: {}", i + 1, errors.Errors[i].message()));
    }
  }
  keys.Keys = std::move(verified.PublicKeys);
  return keys;
}

Error KeyRefresher::Retrieve(std::shared_ptr<http::AgentService> service) {
  logger_.Debugf("Retrieving public keys from API");
  auto answer = service->GetPublicKeys();
  if (!answer.ok()) {
    ArmRefresh(std::move(service));
    return answer.error();
  }
  auto keys = std::make_shared<PublicKeys>(verifyPublicKeys(&answer->keychain, logger_, clock_.Now()));
  keys->FetchedAt = clock_.Now();
  Duration lifetime = answer->maxAge;
  if (lifetime <= Duration(0)) {
    lifetime = Current()->Keys.empty() ? kNoKeyMaxAge : kDefaultKeysMaxAge;
    logger_.Debugf("API did not send a max-age value. Automatically setting max age to {}", FormatDuration(lifetime));
  }
  keys->MaxAge = lifetime;
  std::shared_ptr<const PublicKeys> published = std::move(keys);
  {
    std::lock_guard<std::mutex> lock(mu_);
    current_ = published;
  }
  HandOver(std::move(published));
  ArmRefresh(std::move(service));
  return {};
}

std::shared_ptr<const PublicKeys> KeyRefresher::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

bool KeyRefresher::sending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sending_;
}

void KeyRefresher::ArmRefresh(std::shared_ptr<http::AgentService> service) {
  Duration lifetime = Current()->MaxAge;
  if (lifetime < Duration(1)) return;
  timers_.After(lifetime, [this, service = std::move(service)] {
    if (Error err = Retrieve(service)) {
      logger_.Errorf("Error while retrieving public keys from API: {}", log::Visible(err.message()));
    }
  });
}

void KeyRefresher::HandOver(std::shared_ptr<const PublicKeys> keys) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_ = std::move(keys);
  if (sending_) return;
  sending_ = true;
  std::thread([this] { SendPending(); }).detach();
}

void KeyRefresher::SendPending() {
  while (true) {
    std::shared_ptr<const PublicKeys> keys;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!pending_) {
        sending_ = false;
        return;
      }
      keys = std::move(pending_);
      pending_.reset();
    }
    out_.Send(std::move(keys));
  }
}

KeyRefresher& ProgramKeyRefresher() {
  static auto* refresher = new KeyRefresher(PublicKeysChan(), log::GlobalLogger(), SystemRefreshTimers(), SystemClock());
  return *refresher;
}

Error RetrievePublicKeys(std::shared_ptr<http::AgentService> service) {
  return ProgramKeyRefresher().Retrieve(std::move(service));
}

std::shared_ptr<const PublicKeys> CurrentPublicKeys() { return ProgramKeyRefresher().Current(); }

}  // namespace moonquill::agent::app
