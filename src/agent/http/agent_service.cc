#include "agent/http/agent_service.h"

#include <fmt/format.h>

#include "agent/http/gzip_stream.h"
#include "agent/http/multipart_form.h"
#include "agent/http/records.h"
#include "agent/http/service_endpoint.h"
#include "agent/log/log.h"
#include "base/text.h"

namespace moonquill::agent::http {

namespace {

constexpr std::string_view kSpecsPath = "/agent-api/v1/specs";
constexpr std::string_view kPublicKeysPath = "/agent-api/v1/public-keys";
constexpr std::string_view kProfileSlotPath = "/agent-api/v1/profile-slots/%s";
// Room for the part headers of an upload form, the boundaries and the
// gzip wrappers; the fields' own bytes are counted apart.
constexpr size_t kFormHeadroom = 4u << 10;

class RealAgentService final : public AgentService {
 public:
  RealAgentService(std::string_view endpoint, std::string serverID, std::string serverToken,
                   std::shared_ptr<Client> client)
      : endpoint_(endpoint),
        serverID_(std::move(serverID)),
        serverToken_(std::move(serverToken)),
        client_(std::move(client)) {}

  Result<SpecsAnswer> GetSpecs() override {
    auto got = Fetch(kSpecsPath, "specs");
    if (!got.ok()) return got.error();
    return SpecsAnswer{std::move(got->body), got->maxAge};
  }

  Result<PublicKeysAnswer> GetPublicKeys() override {
    auto got = Fetch(kPublicKeysPath, "public keys");
    if (!got.ok()) return got.error();
    auto chain = DecodeKeychain(got->body);
    if (!chain.ok()) return chain.error();
    logger().DebugFn([&] { return "Unmarshalled json result: " + chain->String(); });
    return PublicKeysAnswer{std::move(*chain), got->maxAge};
  }

  Error PostProfile(ProfileRequest& request) override;

 private:
  struct Fetched {
    std::string body;
    Duration maxAge{};
  };

  log::Logger& logger() const { return client_->logger(); }

  Result<Fetched> Fetch(std::string_view path, std::string_view name);

  const Endpoint endpoint_;
  const std::string serverID_;
  const std::string serverToken_;
  const std::shared_ptr<Client> client_;
};

Result<RealAgentService::Fetched> RealAgentService::Fetch(std::string_view path, std::string_view name) {
  logger().Debugf("Fetching {} from API\n", name);
  Request req;
  req.method = "GET";
  req.url = endpoint_.Join(path);
  auto res = client_->Do(req);
  if (!res.ok()) return res.error();
  logger().Debugln("API answered with status code:", res->status);
  if (res->status == 200) {
    const std::string type = res->Header("Content-Type");
    if (type != "application/json") {
      return Error(fmt::format(
          "API answered with wrong Content-Type. Got '{}'. Expected 'application/json'", ForTerminal(type)));
    }
    logger().TraceFn([&] { return "API answered with response body: " + res->body; });
    return Fetched{std::move(res->body), extractMaxAge(res->headers)};
  }
  return Error(fmt::format("Can not fetch {}, response status code: {}", name, res->status));
}

Error RealAgentService::PostProfile(ProfileRequest& request) {
  logger().Debugf("Posting profile '{}' to Moonquill API\n", request.signature);

  // The slot comes from the probe's query: it must stay one path segment.
  auto target = endpoint_.JoinSegment(kProfileSlotPath, request.slot);
  if (!target.ok()) return target.error();

  const std::string_view body = request.Unread();
  MultipartForm form;
  // Reserve the whole form once: growing it later would copy the
  // compressed payload. No more than it may hold, though: a small
  // profile's form takes a few KiB, where a large reservation would be
  // faulted in and handed back to the system on every upload.
  size_t fields = request.expires.size() + request.userID.size() + request.collabToken.size() +
                  request.slot.size() + request.queryString.size() + request.signature.size();
  for (const std::string& id : request.serverIDs) fields += id.size() + 128;
  form.Reserve(kFormHeadroom + fields + body.size() + body.size() / 1000 + request.yaml.size() +
               request.yaml.size() / 1000);
  form.AddField("expires", request.expires);
  form.AddField("userId", request.userID);
  form.AddField("collabToken", request.collabToken);
  form.AddField("profileSlot", request.slot);
  form.AddField("query_string", request.queryString);
  form.AddField("signature", request.signature);
  for (const std::string& id : request.serverIDs) form.AddField("agents[]", id);

  int level = kGzipDefaultLevel;
  if (body.size() >= kBestCompressionFrom) {
    logger().Debugf("Profile payload size is {}, increasing compression level.\n",
                    ByteSize(static_cast<double>(body.size())).String());
    level = kGzipBestCompression;
  } else {
    logger().Debugf("Profile payload size is {}.\n", ByteSize(static_cast<double>(body.size())).String());
  }
  size_t compressed = 0;
  if (Error err = form.AddGzipFile("payload", "graph.dat", body, level, &compressed)) return err;
  logger().Debugf("Compressed profile payload size is {}.\n",
                  ByteSize(static_cast<double>(compressed)).String());
  request.Drain();

  if (!request.yaml.empty()) {
    if (Error err = form.AddGzipFile("moonquill_yml", ".moonquill.yml", request.yaml, kGzipDefaultLevel)) {
      return err;
    }
  }

  Request req;
  req.method = "POST";
  req.url = std::move(*target);
  req.headers.emplace_back("Content-Type", form.ContentType());
  req.body = form.Finish();
  // An upload must not be sent twice, but under load a new connection for
  // each would cost a handshake per profile and leave the closed ones
  // waiting out their time on this host: a connection kept from a recent
  // exchange serves, and the transport never sends the form again once the
  // service may have had all of it.
  req.sent_once = true;
  // A large body on a slow line may take long; only a stall ends it.
  req.timeout = Duration(0);
  if (!request.probeID.empty() && !request.probeSecret.empty()) {
    req.SetBasicAuth(request.probeID, request.probeSecret);
    req.headers.emplace_back("X-Moonquill-Agent", serverID_ + ":" + serverToken_);
  }
  auto res = client_->Do(req);
  if (!res.ok()) return res.error();
  return {};
}

}  // namespace

std::shared_ptr<AgentService> NewAgentService(std::string_view endpoint, std::string serverID,
                                              std::string serverToken, std::shared_ptr<Client> client) {
  return std::make_shared<RealAgentService>(endpoint, std::move(serverID), std::move(serverToken),
                                            std::move(client));
}

}  // namespace moonquill::agent::http
