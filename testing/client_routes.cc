#include "testing/client_routes.h"

#include "base/json.h"

namespace moonquill::testing {

namespace {

// Text that does not parse goes in as a JSON string instead of failing. For example, {"a":1}
// becomes an object, while abc becomes the string "abc".
Json JsonOf(const std::string& text) {
  auto doc = ParseJson(text);
  return doc.ok() ? *doc : Json(text);
}

// Each link becomes name -> {"href": href}. Keys come out in the map's sorted order, and an empty
// map gives {}.
Json LinksJson(const std::map<std::string, std::string>& links) {
  Json doc = Json::object();
  for (const auto& [name, href] : links) doc[name] = {{"href", href}};
  return doc;
}

}  // namespace

SlotSpec NoReferenceSlot(int64_t number) {
  SlotSpec s;
  s.id = kNoReferenceSlotID;
  s.number = number;
  s.label = "No reference";
  return s;
}

SlotSpec ReferenceSlot(int64_t number, std::string id, std::string label, std::string status,
                       std::string updated_at) {
  SlotSpec s;
  s.id = std::move(id);
  s.number = number;
  s.label = std::move(label);
  s.status = std::move(status);
  s.updated_at = std::move(updated_at);
  return s;
}

SlotSpec FreeSlot(int64_t number, std::string id) {
  SlotSpec s;
  s.id = std::move(id);
  s.number = number;
  s.empty = true;
  return s;
}

// search_identifiers is filled before collab_token is moved from, since the move leaves the
// parameter empty.
EnvSpec PersonalEnv(std::string collab_token, std::vector<SlotSpec> slots) {
  EnvSpec e;
  e.search_identifiers = {collab_token};
  e.collab_token = std::move(collab_token);
  e.type = "personal";
  e.slots = std::move(slots);
  return e;
}

// type keeps its default "organization", unlike PersonalEnv.
EnvSpec NamedEnv(std::string collab_token, std::string name, std::vector<SlotSpec> slots) {
  EnvSpec e;
  e.search_identifiers = {collab_token};
  e.collab_token = std::move(collab_token);
  e.name = std::move(name);
  e.slots = std::move(slots);
  return e;
}

std::string CollabTokensJson(const std::vector<EnvSpec>& envs) {
  Json list = Json::array();
  for (const auto& e : envs) {
    Json slots = Json::array();
    for (const auto& s : e.slots) {
      Json slot = {{"id", s.id}, {"number", s.number}, {"label", s.label}, {"empty", s.empty}};
      // A "metadata" member exists only when status is set; failure_reason is then always written,
      // even when empty.
      if (!s.status.empty()) {
        Json status = {{"name", s.status}, {"failure_reason", s.failure_reason}};
        if (!s.updated_at.empty()) status["updated_at"] = s.updated_at;
        Json metadata = {{"status", status}};
        // The profile title sits one level down, under the capitalised "Metadata" key.
        if (!s.profile_title.empty()) metadata["Metadata"] = {{"profile-title", s.profile_title}};
        slot["metadata"] = metadata;
      }
      slots.push_back(slot);
    }
    list.push_back({{"collabToken", e.collab_token},
                    {"name", e.name},
                    {"type", e.type},
                    {"search_identifiers", e.search_identifiers},
                    {"profileSlots", slots}});
  }
  return Json({{"collabTokens", list}}).dump();
}

std::string ProfileJson(const ProfileSpec& spec) {
  Json doc = {{"id", spec.id},
              {"label", ""},
              {"status", {{"name", spec.status}, {"failure_reason", spec.failure_reason}}},
              {"_links", LinksJson(spec.links)}};
  // Optional members are present only for non-empty texts, so a cleared envelope drops "envelope"
  // entirely.
  if (!spec.envelope.empty()) doc["envelope"] = JsonOf(spec.envelope);
  if (!spec.delta.empty()) doc["delta"] = JsonOf(spec.delta);
  if (!spec.report.empty()) doc["report"] = JsonOf(spec.report);
  if (!spec.recommendations.empty()) doc["recommendations"] = JsonOf(spec.recommendations);
  Json args = Json::object();
  Json layers = Json::object();
  // Network and SQL costs each add one argument under a fixed key, plus a layer entry mapping that
  // key to its layer name.
  if (!spec.network.empty()) {
    args["http://example.test/"] = {{"GET", JsonOf(spec.network)}};
    layers["http://example.test/"] = "http.requests";
  }
  if (!spec.sql.empty()) {
    args["SELECT ?"] = {{"pdo", JsonOf(spec.sql)}};
    layers["SELECT ?"] = "sql.queries";
  }
  // With neither network nor sql, "arguments" is an empty array rather than an empty object.
  doc["arguments"] = args.empty() ? Json::array() : args;
  doc["layers"] = layers;
  return doc.dump();
}

Answer Finished(const ProfileSpec& spec) { return Answer::Json(200, ProfileJson(spec)); }

Answer ProfileInProgress() {
  ProfileSpec spec;
  spec.status = "in_progress";
  // Clearing the default envelope keeps the in-progress record free of costs.
  spec.envelope.clear();
  return Answer::Json(200, ProfileJson(spec));
}

Answer ProfileRejected(std::string reason) {
  ProfileSpec spec;
  spec.status = "rejected";
  spec.failure_reason = std::move(reason);
  spec.envelope.clear();
  return Answer::Json(200, ProfileJson(spec));
}

Answer ProfileNotFound() { return Answer::Message(404, "Not Found"); }

Answer ProfileEmptyList() { return Answer::Json(200, "[]"); }

ClientRoutes::ClientRoutes(ServiceStandIn& service, ApiRoutes& api) : service_(service), api_(api) {}

void ClientRoutes::SetEnvironments(const std::vector<EnvSpec>& envs) {
  // The body is built once, here, so changing envs afterwards does not change the answer.
  service_.Answer("GET", "/api/v1/collab-tokens", Answer::Json(200, CollabTokensJson(envs)));
}

void ClientRoutes::SetSigning(std::string options, std::map<std::string, std::string> links) {
  // options and links are copied into the handler. api_ is reached through this at request time,
  // so this object must outlive the route.
  service_.Route("POST", "/api/v1/signing", [this, options, links](const Request& r) {
    auto body = ParseJson(r.body);
    std::string ct, slot;
    // A body that does not parse, or is not an object, leaves both values empty for SignatureJson.
    if (body.ok() && body->is_object()) {
      ct = body->value("collabToken", "");
      slot = body->value("profileSlot", "");
    }
    auto doc = ParseJson(api_.SignatureJson(ct, slot));
    // A signature text that does not parse yields 500 instead of a half-built answer.
    if (!doc.ok()) return Answer::Message(500, "bad signature");
    (*doc)["options"] = JsonOf(options);
    (*doc)["_links"] = LinksJson(links);
    return Answer::Json(200, doc->dump());
  });
}

void ClientRoutes::ScriptProfile(std::vector<Answer> answers) {
  service_.Script("GET", "/api/v1/profiles/{id}", std::move(answers));
}

void ClientRoutes::SetAgents(const std::vector<std::pair<std::string, std::string>>& id_token) {
  Json list = Json::array();
  // Each pair becomes {"agentId": id, "agentToken": token}, in the given order.
  for (const auto& [id, token] : id_token) list.push_back({{"agentId", id}, {"agentToken", token}});
  service_.Answer("GET", "/api/v1/agents", Answer::Json(200, Json({{"agents", list}}).dump()));
}

std::vector<std::string> ClientRoutes::Log() const {
  std::vector<std::string> log;
  for (const auto& r : service_.Requests()) {
    // Only paths starting with "/api/" are kept; for example "/agent-api/v1/public-keys" is left
    // out.
    if (r.path.starts_with("/api/")) log.push_back(r.method + " " + r.path);
  }
  return log;
}

}  // namespace moonquill::testing
