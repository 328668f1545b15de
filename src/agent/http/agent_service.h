// AgentService: the agent's side of the service API. It fetches the agent
// specification and the service's public keys and uploads every finished
// profile, all through one Client (rate-limit gate, default headers, basic
// authentication and the status-to-error table come from there).
//
// AgentService is an interface so that agent-core tests can script the
// service; NewAgentService gives the real one.
//
// Thread safety: the real service has no mutable state: the daemon posts
// profiles from one task per profile while its refresh timers fetch on the
// same service. A ProfileRequest is used by one task at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/http/client.h"
#include "agent/http/keychain.h"
#include "agent/http/profile_request.h"
#include "base/error.h"
#include "base/text.h"

namespace moonquill::agent::http {

// Profiles from this size on are compressed at the best level.
inline constexpr size_t kBestCompressionFrom = size_t{20} << 20;  // 20 MiB

struct SpecsAnswer {
  std::string body;   // the raw JSON of the specification
  Duration maxAge{};  // the answer's Cache-Control max-age, 0 to 24 hours
};

struct PublicKeysAnswer {
  Keychain keychain;  // decoded, not yet verified
  Duration maxAge{};
};

class AgentService {
 public:
  virtual ~AgentService() = default;

  // GET /agent-api/v1/specs.
  virtual Result<SpecsAnswer> GetSpecs() = 0;
  // GET /agent-api/v1/public-keys. An answer that does not decode is an
  // error.
  virtual Result<PublicKeysAnswer> GetPublicKeys() = 0;
  // POST /agent-api/v1/profile-slots/<slot> of the multipart form; drains
  // the request's body. Never sent twice.
  virtual Error PostProfile(ProfileRequest& request) = 0;
};

// The real service over `client`, which the caller built with the same id
// and token as basic-auth credentials. Every trailing "/" of `endpoint` is
// removed.
std::shared_ptr<AgentService> NewAgentService(std::string_view endpoint, std::string serverID,
                                              std::string serverToken, std::shared_ptr<Client> client);

}  // namespace moonquill::agent::http
