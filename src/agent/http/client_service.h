// ClientService: the command-line client's side of the service API: the
// user's identity, signing of profiling queries, environments with their
// reference slots, profile metadata, reference promotion, slot labels,
// reading a profile, triggering and following builds, and the agent
// credentials of the account. It runs over one Client built with the client
// id and token.
//
// Every URL stays under the configured endpoint: ids are escaped as one
// path segment and links the service returns are re-rooted (fixUrl).
//
// Thread safety: a ClientService has no mutable state and may be shared.
// WaitForBuildStatus blocks its caller between polls; while it runs, other
// tasks read the build's progress through a BuildWatch, never through the
// Build it updates.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/http/client.h"
#include "agent/http/records.h"
#include "agent/http/service_endpoint.h"
#include "agent/http/signature.h"
#include "base/error.h"

namespace moonquill::agent::http {

// Time between two polls of a build.
inline constexpr std::chrono::milliseconds kBuildPollInterval{400};

// What a task that shows a build's progress may read while
// WaitForBuildStatus polls: the status name and the progression of the
// last answer.
class BuildWatch {
 public:
  struct Progress {
    bool has_status = false;
    std::string status;
    int64_t progression = 0;
  };
  Progress Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return progress_;
  }
  void Set(Progress p) {
    std::lock_guard<std::mutex> lock(mu_);
    progress_ = std::move(p);
  }

 private:
  mutable std::mutex mu_;
  Progress progress_;
};

// A profile as read by ClientService::Profile.
struct ProfileAnswer {
  http::Profile profile;  // status name "empty" for a 404, an empty body or "[]"
  std::string body;       // the raw body, when asked for
};

class ClientService {
 public:
  // Every trailing "/" of `endpoint` is removed.
  ClientService(std::string_view endpoint, std::shared_ptr<Client> client);

  const Endpoint& endpoint() const { return endpoint_; }

  // GET /api/v1/me: true only for status 200.
  Result<bool> Me() const;
  // POST /api/v1/signing.
  Result<http::Signature> Sign(std::string_view collabToken, std::string_view profileSlot) const;
  // GET /api/v1/collab-tokens.
  Result<http::CollabTokens> CollabTokens() const;
  // PUT <profile>/store of the metadata; only 201 and 202 are success.
  Result<bool> UpdateProfileMetadata(std::string_view profile,
                                     const std::map<std::string, std::string>& metadata) const;
  // POST <profile>/promote-reference; only 201 is success. The answer's
  // links, or none.
  Result<std::optional<LinksMap>> PromoteProfileAsReference(std::string_view profile,
                                                            std::string_view requestID,
                                                            std::string_view slotID) const;
  // PUT /api/v1/profile-slots/<slot> with the label.
  Result<bool> UpdateProfileSlotLabel(std::string_view slotID, std::string_view label) const;
  // GET <profile>. A 404 is the "empty" profile, not an error. A body that
  // does not decode gives the error; `*failed_body`, when given, then
  // receives the body.
  Result<ProfileAnswer> Profile(std::string_view profile, bool raw,
                                std::string* failed_body = nullptr) const;
  // POST the build's form to its environment's webhook; copies the
  // answer's UUID and links into `build`.
  Error TriggerBuild(Build& build) const;
  // Polls the build's "self" link until its status is cancelled, errored or
  // finished; returns the body of that answer. `watch`, when given, is
  // updated after every answer.
  Result<std::string> WaitForBuildStatus(Build& build, BuildWatch* watch = nullptr) const;
  // GET /api/v1/agents.
  Result<http::Agents> Agents() const;

  // A bare id or a link of the service turned into a request URL.
  Result<std::string> fixUrl(std::string_view text, std::string_view format) const {
    return endpoint_.fixUrl(text, format);
  }

 private:
  const Endpoint endpoint_;
  const std::shared_ptr<Client> client_;
};

// The form body of a build trigger: fields sorted by name, names and values
// query-escaped.
std::string BuildForm(const Build& build);

}  // namespace moonquill::agent::http
