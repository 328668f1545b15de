// The agent API and client API routes of the service stand-in, with
// answers scripted the way the hosted service gives them, and the decoding
// of profile uploads so that tests can check exactly what left the machine.
//
//   ServiceStandIn service;  service.Start();
//   ApiRoutes routes(service);           // installs a fresh test master key
//   ... NewAgentService(service.url(), ...)->PostProfile(request) ...
//   routes.Uploads()[0].payload              // the gunzipped profile
//
// The public keys answer carries one API key signed by the test master key
// (valid until 2099); the signing route signs its query with that API key,
// so an agent built from these keys accepts the queries. Any route may be
// overridden by the test afterwards (the newest route wins).
//
// Thread safety: all members may be called from any thread while the
// stand-in serves; handlers run on its threads.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "testing/service_standin.h"
#include "agent/sign/test_keys.h"

namespace moonquill::testing {

// Refuse more parts than this in one form.
inline constexpr size_t kMaxFormParts = 10000;
// Refuse decompressed uploads beyond this.
inline constexpr size_t kMaxUploadPayload = size_t{1} << 30;

struct FormPart {
  std::string name;
  std::string filename;
  bool is_file = false;  // the part named a file name
  std::string content_type;
  std::string content;
};

// Splits a multipart/form-data body into its parts, in order. Needs the
// request's Content-Type (for the boundary).
Result<std::vector<FormPart>> DecodeMultipart(std::string_view content_type, std::string_view body);

// One profile upload as the stand-in received it.
struct ReceivedUpload {
  std::string slot;  // the profile-slots path segment, decoded
  std::string content_type;
  size_t content_length = 0;  // of the body received
  std::vector<FormPart> parts;
  // Plain fields in order ("agents[]" included).
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> agents;  // the "agents[]" values in order
  std::string payload;              // "payload" gunzipped
  std::string payload_gzip;         // as sent
  std::optional<std::string> yaml;  // "moonquill_yml" gunzipped, when sent
  std::string username;             // basic auth
  std::string password;
  bool has_agent_header = false;
  std::string agent_header;  // "X-Moonquill-Agent"
  std::chrono::steady_clock::time_point received_at;  // when the stand-in had it all

  // The value of the first plain field of that name, "" when absent.
  std::string Field(std::string_view name) const;
};

// Decodes an upload request; an error for a form that is not one.
Result<ReceivedUpload> DecodeUpload(const Request& request);

class ApiRoutes {
 public:
  struct Options {
    // The account's agent credentials (the agents route answers them, the
    // signing route targets the first).
    std::string agent_id = "agent-id-1";
    std::string agent_token = "agent-token-1";
  };

  // Makes a test master key, installs it as the program's master key, and
  // installs every route on `service`.
  explicit ApiRoutes(ServiceStandIn& service);
  ApiRoutes(ServiceStandIn& service, Options options);
  ApiRoutes(const ApiRoutes&) = delete;
  ApiRoutes& operator=(const ApiRoutes&) = delete;

  const agent::sign::testing::KeyPair& master_key() const { return master_; }
  const agent::sign::testing::KeyPair& api_key() const { return api_; }
  const Options& options() const { return options_; }

  // The signing route's answer for an environment and a slot: a query that
  // targets the first agent and a request id, signed by api_key().
  std::string SignatureJson(std::string_view collab_token, std::string_view profile_slot) const;
  // The same answer as a probe sends it: the query with its signature
  // appended, ready for "&aggreg_samples=N".
  std::string SignedQuery(std::string_view collab_token, std::string_view profile_slot) const;

  // The public-keys answer's body: api_key() signed by master_key().
  std::string PublicKeysJson() const;

  // Uploads decoded so far, in arrival order; the ones that did not decode
  // were answered 400 and are not here.
  std::vector<ReceivedUpload> Uploads() const;
  // Their number, without copying them.
  size_t UploadCount() const;

 private:
  void Install();

  ServiceStandIn& service_;
  Options options_;
  agent::sign::testing::KeyPair master_;
  agent::sign::testing::KeyPair api_;
  mutable std::mutex mu_;
  std::vector<ReceivedUpload> uploads_;
};

}  // namespace moonquill::testing
