// The service's public keys: fetched from the agent API, kept only when the
// master public key vouches for them, handed to the program's service loop
// on PublicKeysChan, and fetched again when their lifetime runs out.
//
// Thread safety: a published PublicKeys is never changed. A KeyRefresher's
// members may be called from any thread; its refreshes never overlap, since
// each timer is armed only when the previous fetch has returned. One sender
// task at a time hands sets over on the queue, oldest first; a set that a
// newer one replaced before anyone took it is dropped, so the receiver
// always ends with the latest set and no sender task piles up while nobody
// receives.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "agent/app/refresh_timers.h"
#include "agent/http/keychain.h"
#include "base/chan.h"
#include "base/error.h"
#include "base/text.h"
#include "base/timer.h"

namespace moonquill::agent::http {
class AgentService;
}  // namespace moonquill::agent::http

namespace moonquill::agent::log {
class Logger;
}  // namespace moonquill::agent::log

namespace moonquill::agent::app {

// One verified key set.
struct PublicKeys {
  // The keys that passed, in the service's order.
  std::vector<http::PublicKey> Keys;
  // When the fetch that produced the set completed.
  SystemTime FetchedAt{};
  // How long the set stays fresh from FetchedAt; never 0 once handed out.
  Duration MaxAge{0};
};

// The keys of `keychain` that the master key vouches for and that have not
// expired at `now`; what failed is logged at the severity it deserves. A
// missing keychain gives no keys.
PublicKeys verifyPublicKeys(const http::Keychain* keychain, log::Logger& logger, SystemTime now);

class KeyRefresher {
 public:
  KeyRefresher(Chan<std::shared_ptr<const PublicKeys>>& out, log::Logger& logger, RefreshTimers& timers,
               const Clock& clock)
      : out_(out), logger_(logger), timers_(timers), clock_(clock) {}
  KeyRefresher(const KeyRefresher&) = delete;
  KeyRefresher& operator=(const KeyRefresher&) = delete;

  // Fetches, verifies and publishes one key set and arms the next refresh
  // (after a failure too, with the previous lifetime, when there is one).
  // Returns the fetch error. The refresher must outlive its timers: the
  // programs' one is never destroyed.
  Error Retrieve(std::shared_ptr<http::AgentService> service);

  // The last set produced (empty before the first success).
  std::shared_ptr<const PublicKeys> Current() const;

  // Whether a sender task is handing a set over (or waiting to).
  bool sending() const;

 private:
  void ArmRefresh(std::shared_ptr<http::AgentService> service);
  void HandOver(std::shared_ptr<const PublicKeys> keys);
  void SendPending();

  Chan<std::shared_ptr<const PublicKeys>>& out_;
  log::Logger& logger_;
  RefreshTimers& timers_;
  const Clock& clock_;

  mutable std::mutex mu_;
  std::shared_ptr<const PublicKeys> current_ = std::make_shared<const PublicKeys>();
  std::shared_ptr<const PublicKeys> pending_;
  bool sending_ = false;
};

// The programs' refresher over PublicKeysChan, the program logger, the
// program's timers and the system clock.
KeyRefresher& ProgramKeyRefresher();

// RetrievePublicKeys and CurrentPublicKeys of the programs' refresher.
Error RetrievePublicKeys(std::shared_ptr<http::AgentService> service);
std::shared_ptr<const PublicKeys> CurrentPublicKeys();

}  // namespace moonquill::agent::app
