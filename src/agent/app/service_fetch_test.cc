// The specification and the keys fetched from the service stand-in over
// HTTP, with the lifetimes its "Cache-Control" headers give.
#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/app/default_spec.h"
#include "agent/app/public_keys.h"
#include "agent/app/refresh_test_util.h"
#include "agent/http/agent_service.h"
#include "agent/http/client.h"
#include "agent/log/log.h"
#include "testing/api_routes.h"

namespace moonquill::agent::app {
namespace {

using moonquill::testing::Answer;
using std::chrono::seconds;
using ::testing::ElementsAre;

TEST(ServiceFetchTest, SpecificationAndKeysWithTheirMaxAge) {
  moonquill::testing::ServiceStandIn service;
  ASSERT_FALSE(service.Start());
  moonquill::testing::ApiRoutes routes(service);
  service.Answer("GET", "/agent-api/v1/specs",
                 Answer::Json(200, R"js({"fn-args": {"php": {"PDO::query": 1}}, "pruner": {"Ratio": 2}})js")
                     .WithCacheControl("public, max-age=120"));
  log::CaptureLogger capture(moonquill::log::kDebug);
  // The routes answer the keys with their own lifetime header; give one.
  {
    const std::string key = routes.api_key().KeyText();
    const std::string expires = "20991231";
    std::string body = R"js({"publicKeys": [{"publicKey": ")js" + key + R"js(", "signature": ")js" +
                       routes.master_key().SignText(key + "," + expires) + R"js(", "expires": ")js" + expires +
                       R"js("}]})js";
    service.Answer("GET", "/agent-api/v1/public-keys", Answer::Json(200, body).WithCacheControl("max-age=300"));
  }
  auto api = http::NewAgentService(service.url(), "server-id", "server-token",
                                   http::NewClient("server-id", "server-token", seconds(15), capture.logger()));

  testing::ManualTimers timers;
  SpecHolder holder;
  ASSERT_TRUE(RetrieveSpecs(api, holder, capture.logger(), timers).ok()) << capture.str();
  EXPECT_EQ(holder.Load()->lastMaxAge(), seconds(120));
  EXPECT_THAT(holder.Load()->Languages(), ElementsAre("php"));
  EXPECT_EQ(holder.Load()->Pruner.Ratio, 2);

  Chan<std::shared_ptr<const PublicKeys>> out(0);
  KeyRefresher refresher(out, capture.logger(), timers, SystemClock());
  ASSERT_TRUE(refresher.Retrieve(api).ok()) << capture.str();
  auto keys = out.Recv();
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ((*keys)->MaxAge, seconds(300));
  ASSERT_EQ((*keys)->Keys.size(), 1u);
  EXPECT_EQ((*keys)->Keys[0].Key, routes.api_key().KeyText());
  EXPECT_THAT(timers.armed(), ElementsAre(seconds(120), seconds(300)));
  while (refresher.sending()) std::this_thread::yield();
  // The stand-in stops before its routes go, which were declared after it.
  service.Stop();
}

}  // namespace
}  // namespace moonquill::agent::app
