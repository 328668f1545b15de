#include "agent/http/client_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/http/api_test_util.h"
#include "testing/api_routes.h"

namespace moonquill::agent::http {
namespace {

using moonquill::testing::Answer;
using moonquill::testing::ApiRoutes;
using moonquill::testing::Request;
using moonquill::testing::ServiceStandIn;

class ClientServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(service_.Start());
    routes_ = std::make_unique<ApiRoutes>(service_);
  }
  // The stand-in stops before its routes go: a request still in flight
  // would otherwise run a route that is being destroyed.
  void TearDown() override { service_.Stop(); }

  ClientService Service(const std::string& suffix = "") {
    return ClientService(service_.url() + suffix, TestClient("client-id", "client-token", log_.logger()));
  }

  Request Last() {
    auto reqs = service_.Requests();
    EXPECT_FALSE(reqs.empty());
    return reqs.empty() ? Request{} : reqs.back();
  }

  ServiceStandIn service_;
  std::unique_ptr<ApiRoutes> routes_;
  agent::log::CaptureLogger log_;
};

TEST_F(ClientServiceTest, MeHasThreeOutcomes) {
  auto ok = Service().Me();
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);
  EXPECT_EQ(Last().BasicAuth(), std::make_pair(std::string("client-id"), std::string("client-token")));

  service_.Answer("GET", "/api/v1/me", Answer::Json(202, "{}"));
  auto other = Service().Me();
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);

  service_.Answer("GET", "/api/v1/me", Answer::Message(403, "no"));
  auto refused = Service().Me();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), ErrCredentialsRejected));
}

TEST_F(ClientServiceTest, SignSendsSortedJsonAndDecodesTheSignature) {
  auto sig = Service().Sign("env-1", "slot-1");
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  EXPECT_EQ(Last().body, R"({"collabToken":"env-1","profileSlot":"slot-1"})");
  EXPECT_EQ(Last().Header("Content-Type"), "application/json");
  const std::vector<std::string> ids = sig->AgentIDs();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], routes_->options().agent_id);
  EXPECT_FALSE(sig->RequestID().empty());
  // The query is signed by the stand-in's API key.
  EXPECT_TRUE(sign::VerifyWithPublicKeyBase64(routes_->api_key().KeyText(), sig->signature, sig->QueryString));
  EXPECT_EQ(sig->String().find(sig->QueryString + "&signature=" + sig->signature), 0u);
}

TEST_F(ClientServiceTest, CollabTokensAndAgents) {
  auto tokens = Service().CollabTokens();
  ASSERT_TRUE(tokens.ok()) << tokens.error().message();
  ASSERT_EQ(tokens->CollabTokens.size(), 1u);
  EXPECT_EQ(tokens->CollabTokens[0].CollabToken, "env-1");
  EXPECT_EQ(tokens->CollabTokens[0].ProfileSlots.size(), 3u);

  auto agents = Service().Agents();
  ASSERT_TRUE(agents.ok()) << agents.error().message();
  ASSERT_EQ(agents->Agents.size(), 1u);
  EXPECT_EQ(agents->Agents[0].Id, "agent-id-1");
  EXPECT_EQ(agents->Agents[0].Token, "agent-token-1");
}

TEST_F(ClientServiceTest, ProfileOfAnEndpointWithABasePath) {
  service_.Route("GET", "/base/api/v1/profiles/{id}", [](const Request& r) {
    return Answer::Json(200, R"({"id":")" + r.params.at("id") + R"(","status":{"name":"finished"}})");
  });
  ClientService svc = Service("/base/");
  EXPECT_EQ(*svc.fixUrl("abc", "/api/v1/profiles/%s"), service_.url() + "/base/api/v1/profiles/abc");
  for (const std::string& link : {std::string("abc"), std::string("/api/v1/profiles/abc"),
                                 std::string("https://elsewhere.example/base/api/v1/profiles/abc")}) {
    auto got = svc.Profile(link, false);
    ASSERT_TRUE(got.ok()) << link << ": " << got.error().message();
    EXPECT_EQ(got->profile.ID, "abc");
    EXPECT_EQ(got->profile.Status.Name, "finished");
    EXPECT_TRUE(got->body.empty());
    EXPECT_EQ(Last().target, "/base/api/v1/profiles/abc");
  }
}

TEST_F(ClientServiceTest, ProfileNotFoundAndEmptyAnswersAreTheEmptyProfile) {
  service_.Script("GET", "/api/v1/profiles/{id}",
                  {Answer::Message(404, "gone"), Answer::Json(200, "[]"), Answer::Json(200, "")});
  auto missing = Service().Profile("p1", true);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->profile.Status.Name, "empty");
  EXPECT_EQ(missing->body, "");
  auto empty_list = Service().Profile("p1", true);
  ASSERT_TRUE(empty_list.ok());
  EXPECT_EQ(empty_list->profile.Status.Name, "empty");
  EXPECT_EQ(empty_list->body, "[]");
  auto empty = Service().Profile("p1", false);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->profile.Status.Name, "empty");
}

TEST_F(ClientServiceTest, ProfileThatDoesNotDecodeGivesTheErrorAndTheBody) {
  service_.Answer("GET", "/api/v1/profiles/{id}", Answer::Json(200, R"({"status":"no"})"));
  std::string body;
  auto got = Service().Profile("p1", false, &body);
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(body, R"({"status":"no"})");
}

TEST_F(ClientServiceTest, UpdateProfileMetadataWantsCreatedOrAccepted) {
  auto ok = Service().UpdateProfileMetadata("/api/v1/profiles/p1/store", {{"b", "2"}, {"a", "1"}});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(Last().method, "PUT");
  EXPECT_EQ(Last().target, "/api/v1/profiles/p1/store");
  EXPECT_EQ(Last().body, R"({"a":"1","b":"2"})");

  service_.Answer("PUT", "/api/v1/profiles/{id}/store", Answer::Json(200, "{}"));
  auto wrong = Service().UpdateProfileMetadata("p1", {});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "Invalid response status code: 200");
}

TEST_F(ClientServiceTest, PromoteProfileAsReference) {
  auto links = Service().PromoteProfileAsReference("/api/v1/profiles/p1/promote-reference", "r1", "slot-2");
  ASSERT_TRUE(links.ok()) << links.error().message();
  ASSERT_TRUE(links->has_value());
  EXPECT_EQ(GetLink(**links, "profile"), service_.url() + "/api/v1/profiles/p1");
  EXPECT_EQ(Last().body, R"({"request_id":"r1","slot_id":"slot-2"})");

  service_.Answer("POST", "/api/v1/profiles/{id}/promote-reference", Answer::Json(200, "{}"));
  EXPECT_EQ(Service().PromoteProfileAsReference("p1", "r", "s").error().message(),
            "Invalid response status code: 200");
}

TEST_F(ClientServiceTest, SlotLabelTargetIsOneSegment) {
  ASSERT_TRUE(Service().UpdateProfileSlotLabel("slot-1", "Nightly build").ok());
  EXPECT_EQ(Last().target, "/api/v1/profile-slots/slot-1");
  EXPECT_EQ(Last().body, R"({"label":"Nightly build"})");

  service_.Answer("PUT", "/api/v1/profile-slots/*", Answer::Json(200, "{}"));
  ASSERT_TRUE(Service().UpdateProfileSlotLabel("../me", "x").ok());
  EXPECT_EQ(Last().target, "/api/v1/profile-slots/..%2Fme");
  const size_t before = service_.RequestCount();
  EXPECT_TRUE(Is(Service().UpdateProfileSlotLabel("..", "x").error(), kErrPathSegment));
  EXPECT_EQ(service_.RequestCount(), before);
}

TEST_F(ClientServiceTest, TriggerBuildSendsTheFormAndKeepsTheAnswer) {
  Build build;
  build.Env = "env 1";
  build.Endpoint = "https://shop.example/";
  build.Title = "Nightly";
  build.HttpPassword = "p&w";
  build.SslNoVerify = true;
  build.Metadata = {{"branch", "main"}, {"a b", "c"}};
  ASSERT_FALSE(Service().TriggerBuild(build));
  const Request req = Last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/v1/build/env/env%201/webhook");
  EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.body,
            "endpoint=https%3A%2F%2Fshop.example%2F&external_id=&external_parent_id=&external_url="
            "&http_password=p%26w&http_username=&ip=&metadata%5Ba+b%5D=c&metadata%5Bbranch%5D=main"
            "&ssl_no_verify=1&title=Nightly");
  EXPECT_EQ(build.UUID, "build-env 1");
  EXPECT_EQ(GetLink(build.Links, "self"), service_.url() + "/api/v1/builds/build-env 1");

  Build plain;
  plain.Env = "e";
  EXPECT_EQ(BuildForm(plain),
            "endpoint=&external_id=&external_parent_id=&external_url=&http_password=&http_username=&ip=&title=");
}

TEST_F(ClientServiceTest, TriggerIsSentOnceWhenItsConnectionDrops) {
  DroppingServer server;
  ClientService svc(server.url(), TestClient("c", "t", log_.logger()));
  ASSERT_TRUE(svc.Me().ok());  // a kept-alive connection exists
  Build build;
  build.Env = "e";
  EXPECT_TRUE(svc.TriggerBuild(build));
  EXPECT_EQ(server.posts(), 1);
}

TEST_F(ClientServiceTest, WaitForBuildStatusFollowsAChangedLinkOnTheEndpoint) {
  service_.Answer("GET", "/api/v1/builds/b1",
                  Answer::Json(200, R"({"status":{"name":"running"},"progression":40,)"
                                    R"("_links":{"self":{"href":"https://elsewhere.example/api/v1/builds/b2"}}})"));
  service_.Script("GET", "/api/v1/builds/b2",
                  {Answer::Json(200, R"({"progression":60})"),
                   Answer::Json(200, R"({"status":{"name":"finished"},"report":{"state":"failed"},"progression":100})")});
  Build build;
  build.Links["self"]["href"] = "/api/v1/builds/b1";
  BuildWatch watch;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      auto p = watch.Get();  // reads while the poller writes
      if (p.has_status) {
        EXPECT_FALSE(p.status.empty());
      }
      std::this_thread::yield();
    }
  });
  auto body = Service().WaitForBuildStatus(build, &watch);
  done = true;
  reader.join();
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body, R"({"status":{"name":"finished"},"report":{"state":"failed"},"progression":100})");
  ASSERT_TRUE(build.Status.has_value());
  EXPECT_EQ(build.Status->Name, "finished");
  ASSERT_TRUE(build.Report.has_value());
  EXPECT_EQ(build.Report->State, "failed");
  EXPECT_EQ(build.Progression, 100);
  EXPECT_EQ(watch.Get().status, "finished");
  EXPECT_EQ(watch.Get().progression, 100);
  const auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/v1/builds/b1");
  EXPECT_EQ(reqs[1].target, "/api/v1/builds/b2");  // another host's link stays on the endpoint
  EXPECT_EQ(reqs[2].target, "/api/v1/builds/b2");
}

TEST_F(ClientServiceTest, WaitForBuildStatusEndsOnAFailure) {
  service_.Answer("GET", "/api/v1/builds/b1", Answer::Message(500, "boom"));
  Build build;
  build.Links["self"]["href"] = "/api/v1/builds/b1";
  EXPECT_TRUE(Is(Service().WaitForBuildStatus(build).error(), ErrServerError));
  Build no_link;
  EXPECT_FALSE(Service().WaitForBuildStatus(no_link).ok());
}

}  // namespace
}  // namespace moonquill::agent::http
