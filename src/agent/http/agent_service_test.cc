#include "agent/http/agent_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/http/api_test_util.h"
#include "agent/http/service_endpoint.h"
#include "testing/api_routes.h"

namespace moonquill::agent::http {
namespace {

using moonquill::testing::Answer;
using moonquill::testing::ApiRoutes;
using moonquill::testing::ReceivedUpload;
using moonquill::testing::ServiceStandIn;

class AgentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(service_.Start());
    routes_ = std::make_unique<ApiRoutes>(service_);
  }
  // The stand-in stops before its routes go: a request still in flight
  // would otherwise run a route that is being destroyed.
  void TearDown() override { service_.Stop(); }

  std::shared_ptr<AgentService> Service(std::string endpoint = "") {
    return NewAgentService(endpoint.empty() ? service_.url() : endpoint, "server-id", "server-token",
                           TestClient("server-id", "server-token", log_.logger()));
  }

  // A request with every plain field set, two server ids and neither probe credentials nor YAML,
  // so the upload goes under the server credentials and has no YAML part.
  static ProfileRequest Upload(std::string body) {
    ProfileRequest r;
    r.slot = "slot-1";
    r.collabToken = "env-1";
    r.signature = "SIG";
    r.userID = "user-1";
    r.expires = "1700000000";
    r.queryString = "agentIds=a1%2Ca2&collabToken=env-1";
    r.serverIDs = {"a1", "a2"};
    r.body = std::move(body);
    return r;
  }

  // EXPECT rather than ASSERT, so a wrong count still returns: with no upload a default record
  // comes back and the later checks fail instead of indexing an empty vector.
  ReceivedUpload OnlyUpload() {
    auto ups = routes_->Uploads();
    EXPECT_EQ(ups.size(), 1u);
    return ups.empty() ? ReceivedUpload{} : ups[0];
  }

  ServiceStandIn service_;
  std::unique_ptr<ApiRoutes> routes_;
  agent::log::CaptureLogger log_;
};

TEST_F(AgentServiceTest, GetSpecsReturnsTheBodyAndMaxAge) {
  service_.Answer("GET", "/agent-api/v1/specs",
                  Answer::Json(200, R"({"pruner":{"ratio":1}})").WithCacheControl("max-age=60"));
  // Two trailing slashes show that each one is stripped, not only the last.
  auto got = Service(service_.url() + "//")->GetSpecs();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->body, R"({"pruner":{"ratio":1}})");
  EXPECT_EQ(got->maxAge, std::chrono::seconds(60));
  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Trailing slashes of the endpoint give no doubled slash.
  EXPECT_EQ(reqs[0].target, "/agent-api/v1/specs");
  EXPECT_EQ(reqs[0].BasicAuth(), std::make_pair(std::string("server-id"), std::string("server-token")));
  EXPECT_NE(log_.str().find("Fetching specs from API"), std::string::npos);
  EXPECT_NE(log_.str().find("API answered with status code: 200"), std::string::npos);
}

TEST_F(AgentServiceTest, ContentTypeMustBeExactlyJson) {
  service_.Answer("GET", "/agent-api/v1/public-keys",
                  Answer::Status(200).WithHeader("Content-Type", "application/json; charset=utf-8"));
  auto got = Service()->GetPublicKeys();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "API answered with wrong Content-Type. Got 'application/json; charset=utf-8'. "
            "Expected 'application/json'");
  // With no Content-Type at all, Header gives an empty string, which the message shows as ''.
  service_.Answer("GET", "/agent-api/v1/specs", Answer::Status(200));
  EXPECT_EQ(Service()->GetSpecs().error().message(),
            "API answered with wrong Content-Type. Got ''. Expected 'application/json'");
}

TEST_F(AgentServiceTest, OtherSuccessStatusesAreRefused) {
  // Only 200 passes Fetch; other success codes fall through to the status error, which names the
  // fetch.
  service_.Answer("GET", "/agent-api/v1/specs", Answer::Json(204, ""));
  EXPECT_EQ(Service()->GetSpecs().error().message(), "Can not fetch specs, response status code: 204");
  service_.Answer("GET", "/agent-api/v1/public-keys", Answer::Json(201, "{}"));
  EXPECT_EQ(Service()->GetPublicKeys().error().message(),
            "Can not fetch public keys, response status code: 201");
}

TEST_F(AgentServiceTest, PublicKeysOfTheStandInVerify) {
  auto got = Service()->GetPublicKeys();
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->keychain.PublicKeys.size(), 1u);
  EXPECT_EQ(got->keychain.PublicKeys[0].Key, routes_->api_key().KeyText());
  auto [kept, errors] = got->keychain.Verified();
  EXPECT_EQ(kept.PublicKeys.size(), 1u);
  EXPECT_EQ(errors.Len(), 0);
}

TEST_F(AgentServiceTest, PublicKeysThatDoNotDecodeAreAnError) {
  service_.Answer("GET", "/agent-api/v1/public-keys", Answer::Json(200, "<html>maintenance</html>"));
  EXPECT_FALSE(Service()->GetPublicKeys().ok());
  service_.Answer("GET", "/agent-api/v1/public-keys", Answer::Json(200, R"({"publicKeys":"none"})"));
  EXPECT_FALSE(Service()->GetPublicKeys().ok());
}

TEST_F(AgentServiceTest, RejectedCredentialsKeepTheirIdentity) {
  // The client's status table turns 401 into ErrCredentialsRejected, and PostProfile and Fetch
  // return that error unchanged.
  service_.Answer("GET", "/agent-api/v1/public-keys", Answer::Message(401, "bad token"));
  auto got = Service()->GetPublicKeys();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrCredentialsRejected));
}

TEST_F(AgentServiceTest, UploadFormFieldByField) {
  ProfileRequest req = Upload("file-format: MoonquillProbe\n\nmain()//1 2 3 4 5\n");
  ASSERT_FALSE(Service()->PostProfile(req));
  EXPECT_TRUE(req.Unread().empty());  // drained

  const ReceivedUpload up = OnlyUpload();
  EXPECT_EQ(up.slot, "slot-1");
  // Order follows the AddField calls in PostProfile, with one "agents[]" field per server id in
  // the request's order.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"expires", "1700000000"},      {"userId", "user-1"},
      {"collabToken", "env-1"},       {"profileSlot", "slot-1"},
      {"query_string", "agentIds=a1%2Ca2&collabToken=env-1"},
      {"signature", "SIG"},           {"agents[]", "a1"},
      {"agents[]", "a2"}};
  EXPECT_EQ(up.fields, want);
  // Without YAML: the plain fields, then "payload" and nothing else.
  ASSERT_EQ(up.parts.size(), want.size() + 1);
  const auto& payload = up.parts.back();
  EXPECT_EQ(payload.name, "payload");
  EXPECT_EQ(payload.filename, "graph.dat");
  EXPECT_EQ(payload.content_type, "application/octet-stream");
  EXPECT_EQ(up.payload, "file-format: MoonquillProbe\n\nmain()//1 2 3 4 5\n");
  EXPECT_FALSE(up.yaml.has_value());
  EXPECT_EQ(up.content_type.rfind("multipart/form-data; boundary=", 0), 0u);
  // The server credentials, no agent header.
  EXPECT_EQ(up.username, "server-id");
  EXPECT_EQ(up.password, "server-token");
  EXPECT_FALSE(up.has_agent_header);
  const auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The Content-Length header matches the body received, so the form went out whole in one body.
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(reqs[0].body.size()));
  EXPECT_NE(log_.str().find("Posting profile 'SIG' to Moonquill API"), std::string::npos);
  EXPECT_NE(log_.str().find("Compressed profile payload size is "), std::string::npos);
}

TEST_F(AgentServiceTest, YamlFollowsThePayloadAndEmptyFieldsAreWritten) {
  ProfileRequest req = Upload("x");
  // With the server ids cleared, no "agents[]" parts remain: six plain fields, then payload, then
  // YAML. The cleared userId is still written as an empty field.
  req.serverIDs.clear();
  req.userID.clear();
  req.yaml = "metrics: []\n";
  ASSERT_FALSE(Service()->PostProfile(req));
  const ReceivedUpload up = OnlyUpload();
  EXPECT_EQ(up.Field("userId"), "");
  EXPECT_TRUE(up.agents.empty());
  ASSERT_EQ(up.parts.size(), 8u);  // six fields, payload, YAML
  EXPECT_EQ(up.parts[5].name, "signature");
  EXPECT_EQ(up.parts[6].name, "payload");
  EXPECT_EQ(up.parts[7].name, "moonquill_yml");
  EXPECT_EQ(up.parts[7].filename, ".moonquill.yml");
  EXPECT_EQ(up.yaml, std::optional<std::string>("metrics: []\n"));
}

TEST_F(AgentServiceTest, ProbeCredentialsTravelWithTheServerCredentialsInAHeader) {
  ProfileRequest req = Upload("x");
  req.probeID = "probe-id";
  req.probeSecret = "probe-secret";
  ASSERT_FALSE(Service()->PostProfile(req));
  ReceivedUpload up = OnlyUpload();
  EXPECT_EQ(up.username, "probe-id");
  EXPECT_EQ(up.password, "probe-secret");
  EXPECT_TRUE(up.has_agent_header);
  EXPECT_EQ(up.agent_header, "server-id:server-token");
}

// The probe credentials replace the server ones only when both id and secret are non-empty; an id
// alone changes nothing.
TEST_F(AgentServiceTest, ProbeIDWithoutSecretUsesTheServerCredentials) {
  ProfileRequest req = Upload("x");
  req.probeID = "probe-id";
  ASSERT_FALSE(Service()->PostProfile(req));
  ReceivedUpload up = OnlyUpload();
  EXPECT_EQ(up.username, "server-id");
  EXPECT_FALSE(up.has_agent_header);
}

// The gzip header's extra-flags byte tells the level: 2 for the best
// compression, 0 for the default.
TEST_F(AgentServiceTest, BestCompressionFromTwentyMebibytes) {
  // Sizes one byte below the threshold and at it: the first keeps kGzipDefaultLevel, the second
  // switches to kGzipBestCompression.
  for (size_t size : {kBestCompressionFrom - 1, kBestCompressionFrom}) {
    log_.clear();
    std::string body(size, 'a');
    // Every 4096th byte is set to a letter cycling through the 26 lowercase ones, so the payload
    // is not a single run of 'a'.
    for (size_t i = 0; i < size; i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
    ProfileRequest req = Upload(std::move(body));
    ASSERT_FALSE(Service()->PostProfile(req));
    const auto ups = routes_->Uploads();
    ASSERT_FALSE(ups.empty());
    const ReceivedUpload& up = ups.back();
    ASSERT_EQ(up.payload.size(), size);
    ASSERT_GT(up.payload_gzip.size(), 9u);
    const bool best = size >= kBestCompressionFrom;
    // Byte 8 of a gzip member header is its extra-flags byte (RFC 1952).
    EXPECT_EQ(static_cast<unsigned char>(up.payload_gzip[8]), best ? 2 : 0) << size;
    // Both sizes appear as "20MB" in the log; only the "increasing compression level" text tells
    // them apart.
    EXPECT_NE(log_.str().find(best ? "Profile payload size is 20MB, increasing compression level."
                                   : "Profile payload size is 20MB."),
              std::string::npos)
        << log_.str();
  }
}

TEST_F(AgentServiceTest, SlotIsOnePathSegment) {
  ProfileRequest req = Upload("x");
  // Slashes and the question mark are percent-encoded, so the slot stays one segment under
  // profile-slots and adds no query.
  req.slot = "../../api/v1/agents?x";
  ASSERT_FALSE(Service()->PostProfile(req));
  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/agent-api/v1/profile-slots/..%2F..%2Fapi%2Fv1%2Fagents%3Fx");
  for (const char* dots : {".", ".."}) {
    ProfileRequest bad = Upload("x");
    // "." and ".." are refused by JoinSegment before any request is built.
    bad.slot = dots;
    Error err = Service()->PostProfile(bad);
    EXPECT_TRUE(Is(err, kErrPathSegment)) << dots;
  }
  EXPECT_EQ(service_.RequestCount(), 1u);  // nothing more was sent
}

TEST_F(AgentServiceTest, StatusErrorsOfTheUpload) {
  // The client's status table turns a 413 upload into ErrPayloadTooBig.
  service_.Answer("POST", "/agent-api/v1/profile-slots/{slot}", Answer::Message(413, "too big"));
  ProfileRequest req = Upload("x");
  EXPECT_TRUE(Is(Service()->PostProfile(req), ErrPayloadTooBig));
}

// Uploads posted one after another from two tasks, as two upload workers
// do, go on the connection the first exchange opened.
TEST_F(AgentServiceTest, UploadsFromTwoTasksReuseTheKeptConnection) {
  auto svc = Service();
  // The GET opens the connection that the later uploads are expected to reuse.
  ASSERT_TRUE(svc->GetSpecs().ok());
  for (const char* body : {"a", "b"}) {
    // Each worker is joined before the next starts, so the two uploads run one after another from
    // different threads.
    std::thread worker([&] {
      ProfileRequest req = Upload(body);
      EXPECT_FALSE(svc->PostProfile(req));
    });
    worker.join();
  }
  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The same client port on all three requests means one connection carried them all.
  EXPECT_EQ(reqs[1].remote_port, reqs[0].remote_port);
  EXPECT_EQ(reqs[2].remote_port, reqs[1].remote_port);
  EXPECT_EQ(routes_->Uploads().size(), 2u);
}

TEST(AgentServiceDropTest, AnUploadWhoseConnectionDropsIsSentOnce) {
  // The GET succeeds, so a connection is kept alive when the upload starts; the POST on it is then
  // dropped.
  DroppingServer server;  // answers GETs, drops every POST unanswered
  agent::log::CaptureLogger log;
  auto svc = NewAgentService(server.url(), "id", "token", TestClient("id", "token", log.logger()));
  // A kept-alive connection exists when the upload starts.
  ASSERT_TRUE(svc->GetSpecs().ok());
  ProfileRequest req;
  req.slot = "s";
  req.body = "x";
  Error err = svc->PostProfile(req);
  // Because the request is marked sent_once, the transport does not retry a POST whose connection
  // dropped. The failure says so, and the server counts a single POST.
  EXPECT_NE(err.message().find("not sent again"), std::string::npos) << err.message();
  EXPECT_EQ(server.posts(), 1);
}

TEST(AgentServiceDropTest, AnUploadAfterTheServiceClosedTheKeptConnectionGoesOnANewOne) {
  // In this mode the server closes the connection after answering, so the upload finds its kept
  // connection gone.
  DroppingServer server(DroppingServer::Mode::kAnswerThenClose);
  agent::log::CaptureLogger log;
  auto svc = NewAgentService(server.url(), "id", "token", TestClient("id", "token", log.logger()));
  ASSERT_TRUE(svc->GetSpecs().ok());
  // Waits up to about three seconds, in 1 ms steps, for the server to see the close.
  for (int i = 0; i < 3000 && server.closed() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(server.closed(), 1);
  ProfileRequest req;
  req.slot = "s";
  req.body = "x";
  EXPECT_FALSE(svc->PostProfile(req));
  EXPECT_EQ(server.posts(), 1);
  // Because the kept connection was gone, the upload opened a new one and was sent on it only: one
  // POST over two connections.
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace
}  // namespace moonquill::agent::http
