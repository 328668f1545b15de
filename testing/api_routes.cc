#include "testing/api_routes.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>

#include "agent/http/gzip_stream.h"
#include "agent/sign/sign.h"
#include "base/json.h"
#include "base/text.h"
#include "url/url.h"

namespace moonquill::testing {

namespace {

Error FormError(std::string_view why) { return Error(fmt::format("multipart: {}", why)); }

// The value of a `name=` parameter in a header value, quoted or not.
std::optional<std::string> Param(std::string_view header, std::string_view name) {
  size_t at = 0;
  while ((at = header.find(';', at)) != std::string_view::npos) {
    ++at;
    std::string_view rest = TrimSpace(header.substr(at));
    if (rest.size() <= name.size() || !EqualFold(rest.substr(0, name.size()), name) ||
        rest[name.size()] != '=') {
      continue;
    }
    rest.remove_prefix(name.size() + 1);
    std::string value;
    if (!rest.empty() && rest[0] == '"') {
      for (size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          value.push_back(rest[++i]);
        } else if (rest[i] == '"') {
          return value;
        } else {
          value.push_back(rest[i]);
        }
      }
      return std::nullopt;  // no closing quote
    }
    return std::string(rest.substr(0, rest.find(';')));
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<FormPart>> DecodeMultipart(std::string_view content_type, std::string_view body) {
  const size_t semi = content_type.find(';');
  if (!EqualFold(TrimSpace(content_type.substr(0, semi)), "multipart/form-data")) {
    return FormError(fmt::format("not a form: {}", Quote(content_type)));
  }
  auto boundary = Param(content_type, "boundary");
  if (!boundary || boundary->empty()) return FormError("no boundary");
  const std::string delimiter = "--" + *boundary;
  const std::string next = "\r\n" + delimiter;

  if (body.substr(0, delimiter.size()) != delimiter) return FormError("no opening boundary");
  size_t pos = delimiter.size();
  std::vector<FormPart> parts;
  for (;;) {
    if (body.substr(pos, 4) == "--\r\n" || body.substr(pos) == "--") return parts;
    if (body.substr(pos, 2) != "\r\n") return FormError("bad boundary line");
    pos += 2;
    if (parts.size() >= kMaxFormParts) return FormError("too many parts");
    const size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return FormError("part headers do not end");
    FormPart part;
    std::string_view heads = body.substr(pos, head_end - pos);
    bool has_disposition = false;
    while (!heads.empty()) {
      const size_t eol = heads.find("\r\n");
      std::string_view line = heads.substr(0, eol);
      heads = eol == std::string_view::npos ? std::string_view() : heads.substr(eol + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return FormError(fmt::format("bad header {}", Quote(line)));
      const std::string_view key = TrimSpace(line.substr(0, colon));
      const std::string_view value = TrimSpace(line.substr(colon + 1));
      if (EqualFold(key, "Content-Disposition")) {
        if (!EqualFold(value.substr(0, value.find(';')), "form-data")) {
          return FormError(fmt::format("bad disposition {}", Quote(value)));
        }
        has_disposition = true;
        auto name = Param(value, "name");
        if (!name) return FormError("part without name");
        part.name = *name;
        if (auto file = Param(value, "filename")) {
          part.is_file = true;
          part.filename = *file;
        }
      } else if (EqualFold(key, "Content-Type")) {
        part.content_type = std::string(value);
      }
    }
    if (!has_disposition) return FormError("part without Content-Disposition");
    pos = head_end + 4;
    const size_t end = body.find(next, pos);
    if (end == std::string_view::npos) return FormError("part does not end");
    part.content = std::string(body.substr(pos, end - pos));
    parts.push_back(std::move(part));
    pos = end + next.size();
  }
}

std::string ReceivedUpload::Field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return "";
}

Result<ReceivedUpload> DecodeUpload(const Request& request) {
  ReceivedUpload up;
  // Read from the raw target: an escaped "/" stays inside the slot.
  constexpr std::string_view kPrefix = "/agent-api/v1/profile-slots/";
  std::string_view raw = request.target;
  raw = raw.substr(0, raw.find('?'));
  if (raw.substr(0, kPrefix.size()) == kPrefix) {
    auto slot = url::PathUnescape(raw.substr(kPrefix.size()));
    if (!slot.ok()) return slot.error();
    up.slot = std::move(*slot);
  }
  up.content_type = request.Header("Content-Type");
  up.content_length = request.body.size();
  auto parts = DecodeMultipart(up.content_type, request.body);
  if (!parts.ok()) return parts.error();
  up.parts = std::move(*parts);
  for (const FormPart& p : up.parts) {
    if (!p.is_file) {
      up.fields.emplace_back(p.name, p.content);
      if (p.name == "agents[]") up.agents.push_back(p.content);
    } else if (p.name == "payload") {
      up.payload_gzip = p.content;
      auto raw = agent::http::Gunzip(p.content, kMaxUploadPayload);
      if (!raw.ok()) return Wrap("payload", raw.error());
      up.payload = std::move(*raw);
    } else if (p.name == "moonquill_yml") {
      auto raw = agent::http::Gunzip(p.content, kMaxUploadPayload);
      if (!raw.ok()) return Wrap("moonquill_yml", raw.error());
      up.yaml = std::move(*raw);
    }
  }
  std::tie(up.username, up.password) = request.BasicAuth();
  up.has_agent_header = request.HasHeader("X-Moonquill-Agent");
  up.agent_header = request.Header("X-Moonquill-Agent");
  return up;
}

ApiRoutes::ApiRoutes(ServiceStandIn& service) : ApiRoutes(service, Options{}) {}

ApiRoutes::ApiRoutes(ServiceStandIn& service, Options options)
    : service_(service),
      options_(std::move(options)),
      master_(agent::sign::testing::GenerateKeyPair(42)),
      api_(agent::sign::testing::GenerateKeyPair(7)) {
  // Tests run with no compiled-in master key: this one vouches for the
  // stand-in's API key.
  if (Error err = agent::sign::UpdateMasterPublicKey(master_.KeyText())) {
    std::fprintf(stderr, "service routes: %s\n", err.message().c_str());
    std::abort();
  }
  Install();
}

std::vector<ReceivedUpload> ApiRoutes::Uploads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return uploads_;
}

size_t ApiRoutes::UploadCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return uploads_.size();
}

std::string ApiRoutes::SignedQuery(std::string_view collab_token, std::string_view profile_slot) const {
  Json doc = Json::parse(SignatureJson(collab_token, profile_slot));
  return doc["query_string"].get<std::string>() + "&signature=" + doc["signature"].get<std::string>();
}

std::string ApiRoutes::SignatureJson(std::string_view collab_token,
                                         std::string_view profile_slot) const {
  static std::atomic<int> counter{0};
  const int n = ++counter;
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() +
                       3600;
  const std::string query = fmt::format(
      "agentIds={}&collabToken={}&expires={}&profileSlot={}&userId=user-1",
      url::QueryEscape(options_.agent_id + ",request-id-" + fmt::format("{:x}", n)),
      url::QueryEscape(collab_token), expires, url::QueryEscape(profile_slot));
  // Links are absolute on the stand-in's own base URL, as the service gives
  // them, so what a client prints from them can be followed.
  const std::string base = service_.url();
  const std::string profile = fmt::format("{}/api/v1/profiles/profile-{}", base, n);
  Json doc = {
      {"signature", api_.SignText(query)},
      {"query_string", query},
      {"options", {{"aggreg_samples", 1}}},
      {"_links",
       {{"profile", {{"href", profile}}},
        {"graph_url", {{"href", fmt::format("{}/profiles/profile-{}/graph", base, n)}}},
        {"store", {{"href", profile + "/store"}}},
        {"promote_reference", {{"href", profile + "/promote-reference"}}}}},
  };
  return doc.dump();
}

std::string ApiRoutes::PublicKeysJson() const {
  const std::string key = api_.KeyText();
  const std::string expires = "20991231";
  Json doc = {{"publicKeys", Json::array({{{"publicKey", key},
                                           {"signature", master_.SignText(key + "," + expires)},
                                           {"expires", expires}}})}};
  return doc.dump();
}

void ApiRoutes::Install() {
  // Agent side.
  service_.Answer("GET", "/agent-api/v1/specs", Answer::Json(200, "{}"));
  service_.Answer("GET", "/agent-api/v1/public-keys", Answer::Json(200, PublicKeysJson()));
  service_.Route("POST", "/agent-api/v1/profile-slots/*", [this](const Request& r) {
    auto up = DecodeUpload(r);
    if (!up.ok()) return Answer::Message(400, up.error().message());
    up->received_at = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    uploads_.push_back(std::move(*up));
    return Answer::Json(200, "{}");
  });

  // Client side.
  service_.Answer("GET", "/api/v1/me", Answer::Json(200, R"({"id":"user-1"})"));
  service_.Route("POST", "/api/v1/signing", [this](const Request& r) {
    auto doc = ParseJson(r.body);
    if (!doc.ok() || !doc->is_object()) return Answer::Message(400, "bad signing request");
    const Json ct = doc->value("collabToken", Json(""));
    const Json slot = doc->value("profileSlot", Json(""));
    if (!ct.is_string() || !slot.is_string()) return Answer::Message(400, "bad signing request");
    return Answer::Json(200, SignatureJson(ct.get<std::string>(), slot.get<std::string>()));
  });
  service_.Answer(
      "GET", "/api/v1/collab-tokens",
      Answer::Json(200, R"({"collabTokens":[{"collabToken":"env-1","name":"","type":"personal",)"
                        R"("search_identifiers":["env-1"],"profileSlots":[)"
                        R"({"id":"00000000-0000-0000-0000-000000000000","number":0,"label":"No reference","empty":false},)"
                        R"({"id":"slot-1","number":1,"label":"Home","empty":false},)"
                        R"({"id":"slot-2","number":2,"label":"","empty":true}]}]})"));
  {
    Json doc = {{"agents", Json::array({{{"agentId", options_.agent_id}, {"agentToken", options_.agent_token}}})}};
    service_.Answer("GET", "/api/v1/agents", Answer::Json(200, doc.dump()));
  }
  service_.Answer("PUT", "/api/v1/profiles/{id}/store", Answer::Json(201, "{}"));
  service_.Route("POST", "/api/v1/profiles/{id}/promote-reference", [this](const Request& r) {
    const std::string id = r.params.at("id");
    Json doc = {{"_links", {{"profile", {{"href", service_.url() + "/api/v1/profiles/" + id}}}}}};
    return Answer::Json(201, doc.dump());
  });
  service_.Answer("PUT", "/api/v1/profile-slots/{id}", Answer::Json(200, "{}"));
  service_.Route("GET", "/api/v1/profiles/{id}", [this](const Request& r) {
    const std::string id = r.params.at("id");
    Json doc = {{"id", id},
                {"label", ""},
                {"status", {{"name", "finished"}, {"failure_reason", ""}}},
                {"envelope", {{"ct", 1}, {"wt", 1200}, {"cpu", 800}, {"io", 400}, {"pmu", 2048}}},
                {"_links", {{"graph_url", {{"href", service_.url() + "/profiles/" + id + "/graph"}}}}}};
    return Answer::Json(200, doc.dump());
  });
  service_.Route("POST", "/api/v1/build/env/{env}/webhook", [this](const Request& r) {
    const std::string uuid = "build-" + r.params.at("env");
    const std::string base = service_.url();
    Json doc = {{"uuid", uuid},
                {"_links",
                 {{"self", {{"href", base + "/api/v1/builds/" + uuid}}},
                  {"report", {{"href", base + "/builds/" + uuid}}}}}};
    return Answer::Json(201, doc.dump());
  });
  service_.Answer("GET", "/api/v1/builds/{uuid}",
                  Answer::Json(200, R"({"status":{"name":"finished"},"report":{"state":"successful"},)"
                                    R"("progression":100})"));
}

}  // namespace moonquill::testing
