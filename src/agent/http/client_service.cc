#include "agent/http/client_service.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "url/url.h"

namespace moonquill::agent::http {

namespace {

constexpr std::string_view kMePath = "/api/v1/me";
constexpr std::string_view kSigningPath = "/api/v1/signing";
constexpr std::string_view kCollabTokensPath = "/api/v1/collab-tokens";
constexpr std::string_view kAgentsPath = "/api/v1/agents";
constexpr std::string_view kStoreFormat = "/api/v1/profiles/%s/store";
constexpr std::string_view kPromoteFormat = "/api/v1/profiles/%s/promote-reference";
constexpr std::string_view kProfileFormat = "/api/v1/profiles/%s";
constexpr std::string_view kSlotFormat = "/api/v1/profile-slots/%s";
constexpr std::string_view kWebhookFormat = "/api/v1/build/env/%s/webhook";

Error InvalidStatus(int status) {
  return Error(fmt::format("Invalid response status code: {}", status));
}

// Request bodies are objects with their keys in sorted order.
std::string JsonBody(const nlohmann::json& doc) { return doc.dump(); }

Request NewRequest(std::string method, std::string url) {
  Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  return req;
}

Request JsonRequest(std::string method, std::string url, const nlohmann::json& doc) {
  Request req = NewRequest(std::move(method), std::move(url));
  req.body = JsonBody(doc);
  return req;
}

// The "_links" of an answer, none when absent.
Error DecodeLinksAnswer(std::string_view body, std::optional<LinksMap>* links) {
  auto doc = ParseJson(body, kAnswerLimits);
  if (!doc.ok()) return doc.error();
  return JsonRecord()
      .Field("_links",
             [&](const Json& v, const std::string& p) { return DecodeOptional<LinksMap>(v, links, p, ReadLinksMap); })
      .Decode(*doc);
}

bool IsFinal(std::string_view status) {
  return status == "cancelled" || status == "errored" || status == "finished";
}

}  // namespace

ClientService::ClientService(std::string_view endpoint, std::shared_ptr<Client> client)
    : endpoint_(endpoint), client_(std::move(client)) {}

Result<bool> ClientService::Me() const {
  auto res = client_->Do(NewRequest("GET", endpoint_.Join(kMePath)));
  if (!res.ok()) return res.error();
  return res->status == 200;
}

Result<http::Signature> ClientService::Sign(std::string_view collabToken,
                                            std::string_view profileSlot) const {
  const nlohmann::json doc = {{"collabToken", collabToken}, {"profileSlot", profileSlot}};
  auto res = client_->Do(JsonRequest("POST", endpoint_.Join(kSigningPath), doc));
  if (!res.ok()) return res.error();
  return DecodeSignature(res->body);
}

Result<http::CollabTokens> ClientService::CollabTokens() const {
  auto res = client_->Do(NewRequest("GET", endpoint_.Join(kCollabTokensPath)));
  if (!res.ok()) return res.error();
  http::CollabTokens tokens;
  if (Error err = DecodeCollabTokens(res->body, &tokens)) return err;
  return tokens;
}

Result<bool> ClientService::UpdateProfileMetadata(
    std::string_view profile, const std::map<std::string, std::string>& metadata) const {
  auto target = fixUrl(profile, kStoreFormat);
  if (!target.ok()) return target.error();
  const nlohmann::json doc(metadata);
  auto res = client_->Do(JsonRequest("PUT", std::move(*target), doc));
  if (!res.ok()) return res.error();
  if (res->status != 201 && res->status != 202) return InvalidStatus(res->status);
  return true;
}

Result<std::optional<LinksMap>> ClientService::PromoteProfileAsReference(
    std::string_view profile, std::string_view requestID, std::string_view slotID) const {
  auto target = fixUrl(profile, kPromoteFormat);
  if (!target.ok()) return target.error();
  const nlohmann::json doc = {{"request_id", requestID}, {"slot_id", slotID}};
  auto res = client_->Do(JsonRequest("POST", std::move(*target), doc));
  if (!res.ok()) return res.error();
  if (res->status != 201) return InvalidStatus(res->status);
  std::optional<LinksMap> links;
  if (Error err = DecodeLinksAnswer(res->body, &links)) return err;
  return links;
}

Result<bool> ClientService::UpdateProfileSlotLabel(std::string_view slotID,
                                                   std::string_view label) const {
  auto target = endpoint_.JoinSegment(kSlotFormat, slotID);
  if (!target.ok()) return target.error();
  const nlohmann::json doc = {{"label", label}};
  auto res = client_->Do(JsonRequest("PUT", std::move(*target), doc));
  if (!res.ok()) return res.error();
  return true;
}

Result<ProfileAnswer> ClientService::Profile(std::string_view profile, bool raw,
                                             std::string* failed_body) const {
  auto target = fixUrl(profile, kProfileFormat);
  if (!target.ok()) return target.error();
  ProfileAnswer out;
  auto res = client_->Do(NewRequest("GET", std::move(*target)));
  if (!res.ok()) {
    if (!Is(res.error(), ErrNotFound)) return res.error();
    out.profile.Status.Name = "empty";
    return out;
  }
  if (res->body.empty() || res->body == "[]") {
    out.profile.Status.Name = "empty";
  } else if (Error err = DecodeProfile(res->body, &out.profile)) {
    if (failed_body != nullptr) *failed_body = std::move(res->body);
    return err;
  }
  if (raw) out.body = std::move(res->body);
  return out;
}

std::string BuildForm(const Build& build) {
  url::Values form;
  form.Set("endpoint", build.Endpoint);
  form.Set("title", build.Title);
  form.Set("external_id", build.ExternalID);
  form.Set("external_parent_id", build.ExternalParentID);
  form.Set("external_url", build.ExternalUrl);
  form.Set("http_username", build.HttpUsername);
  form.Set("http_password", build.HttpPassword);
  form.Set("ip", build.Ip);
  if (build.SslNoVerify) form.Set("ssl_no_verify", "1");
  for (const auto& [key, value] : build.Metadata) form.Set("metadata[" + key + "]", value);
  return form.Encode();
}

Error ClientService::TriggerBuild(Build& build) const {
  auto target = fixUrl(build.Env, kWebhookFormat);
  if (!target.ok()) return target.error();
  Request req = NewRequest("POST", std::move(*target));
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = BuildForm(build);
  // A build trigger must not be sent twice by a silent transport retry.
  req.fresh_connection = true;
  auto res = client_->Do(req);
  if (!res.ok()) return res.error();
  Build answer;
  if (Error err = DecodeBuild(res->body, &answer)) return err;
  build.UUID = std::move(answer.UUID);
  build.Links = std::move(answer.Links);
  return {};
}

Result<std::string> ClientService::WaitForBuildStatus(Build& build, BuildWatch* watch) const {
  for (;;) {
    // The link is read again on every poll: an answer may move it.
    const std::string self = GetLink(build.Links, "self");
    if (self.empty()) return Error("The build has no \"self\" link");
    auto target = endpoint_.Link(self);
    if (!target.ok()) return target.error();
    auto res = client_->Do(NewRequest("GET", std::move(*target)));
    if (!res.ok()) return res.error();
    if (Error err = DecodeBuild(res->body, &build)) return err;
    if (watch != nullptr) {
      BuildWatch::Progress p;
      p.has_status = build.Status.has_value();
      if (build.Status) p.status = build.Status->Name;
      p.progression = build.Progression;
      watch->Set(std::move(p));
    }
    // An answer without a status is a build not yet under way.
    if (build.Status && IsFinal(build.Status->Name)) return std::move(res->body);
    std::this_thread::sleep_for(kBuildPollInterval);
  }
}

Result<http::Agents> ClientService::Agents() const {
  auto res = client_->Do(NewRequest("GET", endpoint_.Join(kAgentsPath)));
  if (!res.ok()) return res.error();
  http::Agents agents;
  if (Error err = DecodeAgents(res->body, &agents)) return err;
  return agents;
}

}  // namespace moonquill::agent::http
