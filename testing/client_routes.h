// The client-side routes of the service stand-in as the command-line
// client's tests script them: environments with their reference slots, the
// signing answer (options as an object or as a list, links), the answers a
// profile gives while it is processed, and the log of what the client asked.
//
//   ServiceStandIn service;  service.Start();
//   ApiRoutes api(service);
//   ClientRoutes routes(service, api);
//   routes.SetEnvironments({PersonalEnv("env-1", {NoReferenceSlot(), ReferenceSlot(1, "slot-1")})});
//   routes.ScriptProfile({ProfileNotFound(), ProfileInProgress(), Finished(ProfileSpec{})});
//   ... run the client against service.url() ...
//   routes.Log()   // {"GET /api/v1/collab-tokens", "POST /api/v1/signing", ...}
//
// Thread safety: set the routes before the client runs; Log may be read
// from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/api_routes.h"
#include "testing/service_standin.h"

namespace moonquill::testing {

// One reference slot of an environment.
struct SlotSpec {
  std::string id;
  int64_t number = 0;
  std::string label;
  bool empty = false;
  // The slot's metadata; no metadata when `status` is empty.
  std::string status;
  std::string failure_reason;
  std::string updated_at;  // "2017-03-28T09:34:20+0000"
  std::string profile_title;
};

inline constexpr char kNoReferenceSlotID[] = "00000000-0000-0000-0000-000000000000";

// The all-zero slot that stands for "no reference".
SlotSpec NoReferenceSlot(int64_t number = 0);
// A slot that holds a reference profile.
SlotSpec ReferenceSlot(int64_t number, std::string id, std::string label = "", std::string status = "finished",
                       std::string updated_at = "2017-03-28T09:34:20+0000");
// A free slot for a new reference.
SlotSpec FreeSlot(int64_t number, std::string id);

struct EnvSpec {
  std::string collab_token;
  std::string name;
  std::string type = "organization";
  std::vector<std::string> search_identifiers;
  std::vector<SlotSpec> slots;
};

// The account's own environment (type "personal", no name).
EnvSpec PersonalEnv(std::string collab_token, std::vector<SlotSpec> slots);
EnvSpec NamedEnv(std::string collab_token, std::string name, std::vector<SlotSpec> slots);

// The collab-tokens answer body.
std::string CollabTokensJson(const std::vector<EnvSpec>& envs);

// A profile record as the service shows it while and after processing it.
// JSON texts are given as they go into the document; empty ones are left
// out.
struct ProfileSpec {
  std::string id = "profile-1";
  std::string status = "finished";
  std::string failure_reason;
  std::string envelope = R"({"ct":1,"wt":1200,"cpu":800,"io":400,"pmu":2048})";
  std::string delta;            // "delta": the comparison with the reference
  std::string report;           // "report": {"state": ..., "tests": [...]}
  std::string recommendations;  // "recommendations"
  std::string network;          // costs of one "http.requests" argument
  std::string sql;              // costs of one "sql.queries" argument
  std::map<std::string, std::string> links = {{"graph_url", "/profiles/profile-1/graph"}};
};

std::string ProfileJson(const ProfileSpec& spec);
Answer Finished(const ProfileSpec& spec);
Answer ProfileInProgress();
Answer ProfileRejected(std::string reason);
// 404: the profile is not known yet.
Answer ProfileNotFound();
// The body "[]".
Answer ProfileEmptyList();

class ClientRoutes {
 public:
  ClientRoutes(ServiceStandIn& service, ApiRoutes& api);
  ClientRoutes(const ClientRoutes&) = delete;
  ClientRoutes& operator=(const ClientRoutes&) = delete;

  void SetEnvironments(const std::vector<EnvSpec>& envs);
  // The signing answer keeps its signed query; `options` (a JSON object or
  // list text) and `links` (name -> href) replace the stand-in's.
  void SetSigning(std::string options, std::map<std::string, std::string> links);
  // The answers of GET /api/v1/profiles/<id>, one per request, the last
  // one repeated.
  void ScriptProfile(std::vector<Answer> answers);
  // The agent credentials of the account.
  void SetAgents(const std::vector<std::pair<std::string, std::string>>& id_token);

  // "METHOD path" of every request under /api/ so far, in order.
  std::vector<std::string> Log() const;

 private:
  ServiceStandIn& service_;
  ApiRoutes& api_;
};

}  // namespace moonquill::testing
