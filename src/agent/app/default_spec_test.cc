/*
 * Tests RetrieveSpecs against a scripted service that answers from a queue, with manual timers
 * that record each armed lifetime and fire on demand, and with a capturing logger. The tests cover
 * which side wins in the merge, the default lifetime, the refresh chain and its failures, a race
 * between a refresh, readers and writers, SpecHolder's copy-on-change and the system timers.
 */
#include "agent/app/default_spec.h"

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/app/refresh_test_util.h"
#include "agent/log/log.h"
#include "base/chan.h"

namespace moonquill::agent::app {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Builds a local specification the way the programs do: decode, then buildLanguages.
SpecConfig Local(std::string_view json) {
  auto spec = SpecConfig::FromJson(json);
  EXPECT_TRUE(spec.ok()) << spec.error().message();
  spec->buildLanguages();
  return *spec;
}

http::SpecsAnswer Answer(std::string body, Duration max_age) { return http::SpecsAnswer{std::move(body), max_age}; }

constexpr std::string_view kServiceSpec = R"js({
  "master-public-key": "service-key",
  "pruner": {"keep": ["service-keep"], "Ratio": 4, "MaxEventsPerMetric": 20},
  "fn-args": {"php": {"PDO::query": 1}, "js": {"fetch": 1}},
  "timespan": {"php": ["=service"]},
  "tags-rules": {"js": {"http": ["^fetch"]}}
})js";

class RetrieveSpecsTest : public ::testing::Test {
 protected:
  Error Retrieve() { return RetrieveSpecs(service_, holder_, capture_.logger(), timers_); }

  std::shared_ptr<testing::ScriptedService> service_ = std::make_shared<testing::ScriptedService>();
  SpecHolder holder_;
  log::CaptureLogger capture_{moonquill::log::kDebug};
  testing::ManualTimers timers_;
};

// The local php fn-args replace the service's whole map, so "js": fetch is gone. The local keep
// list wins, but the ratio stays the service's 4, not the local 9.
TEST_F(RetrieveSpecsTest, LocalValuesWinOverTheService) {
  holder_.Merge(Local(R"js({"fn-args": {"php": {"local_fn": 2}}, "pruner": {"keep": ["local-keep"], "Ratio": 9}})js"));
  service_->AddSpecs(Answer(std::string(kServiceSpec), seconds(30)));
  ASSERT_TRUE(Retrieve().ok());
  auto spec = holder_.Load();
  EXPECT_EQ(spec->MasterPublicKey, "service-key");
  // A non-empty local map replaces the service's whole.
  EXPECT_THAT(spec->InstrumentedFunctions, ElementsAre(Pair("php", ElementsAre(Pair("local_fn", 2)))));
  EXPECT_THAT(spec->TimespanSelectors.at("php"), ElementsAre("=service"));
  EXPECT_THAT(spec->Pruner.Keep, ElementsAre("local-keep"));
  // The local file's ratio is never used; the service's is.
  EXPECT_EQ(spec->Pruner.Ratio, 4);
  EXPECT_EQ(spec->Pruner.MaxEventsPerMetric, 20);
  // "js" stays a language through the service's tagging rules.
  EXPECT_THAT(spec->Languages(), ElementsAre("php", "js"));
  EXPECT_EQ(spec->lastMaxAge(), seconds(30));
  // The lifetime line has two blanks after the colon, matching the label in Fetch.
  EXPECT_EQ(capture_.str(),
            "DEBUG: Retrieving specs from the API\n"
            "DEBUG: Merging spec from the API and local spec\n"
            "DEBUG: New value of DefaultSpec.LastMaxAge:  30s\n");
}

TEST_F(RetrieveSpecsTest, EmptyLocalKeepUsesTheService) {
  // An empty local keep list counts as unset, so the service's list is used.
  holder_.Merge(Local(R"js({"pruner": {"keep": []}})js"));
  service_->AddSpecs(Answer(std::string(kServiceSpec), seconds(30)));
  ASSERT_TRUE(Retrieve().ok());
  EXPECT_THAT(holder_.Load()->Pruner.Keep, ElementsAre("service-keep"));
  EXPECT_THAT(holder_.Load()->InstrumentedFunctions.at("js"), ElementsAre(Pair("fetch", 1)));
}

TEST_F(RetrieveSpecsTest, NoLifetimeMeansADay) {
  service_->AddSpecs(Answer("{}", Duration(0)));
  ASSERT_TRUE(Retrieve().ok());
  EXPECT_EQ(holder_.Load()->lastMaxAge(), hours(24));
  // The default lifetime is also what gets armed.
  EXPECT_THAT(timers_.armed(), ElementsAre(hours(24)));
  EXPECT_THAT(capture_.str(), ::testing::EndsWith("DEBUG: New value of DefaultSpec.LastMaxAge:  24h0m0s\n"));
}

// The first answer has ratio 1 and lives 30s. The second, served by the refresh, has ratio 2, keep
// "later" and a php map that the local one overrides.
TEST_F(RetrieveSpecsTest, RefreshReplacesTheInstanceAndReArms) {
  holder_.Merge(Local(R"js({"fn-args": {"php": {"local_fn": 2}}})js"));
  service_->AddSpecs(Answer(R"js({"pruner": {"Ratio": 1}})js", seconds(30)));
  service_->AddSpecs(Answer(R"js({"pruner": {"Ratio": 2, "keep": ["later"]}, "fn-args": {"php": {"x": 1}}})js",
                            seconds(60)));
  ASSERT_TRUE(Retrieve().ok());
  auto first = holder_.Load();  // what an agent built now keeps
  ASSERT_EQ(timers_.pending(), 1u);
  ASSERT_TRUE(timers_.Fire());
  auto second = holder_.Load();
  // The refresh publishes a new instance; the one loaded before it is unchanged.
  EXPECT_NE(first, second);
  EXPECT_EQ(first->Pruner.Ratio, 1);
  EXPECT_THAT(first->Pruner.Keep, IsEmpty());
  EXPECT_EQ(second->Pruner.Ratio, 2);
  // Values that were empty take the service's; the rest stays.
  EXPECT_THAT(second->Pruner.Keep, ElementsAre("later"));
  EXPECT_THAT(second->InstrumentedFunctions.at("php"), ElementsAre(Pair("local_fn", 2)));
  // Each fetch re-arms with its own lifetime, so the first arm is 30s and the next is 60s, and one
  // timer stays pending.
  EXPECT_THAT(timers_.armed(), ElementsAre(seconds(30), seconds(60)));
  EXPECT_EQ(timers_.pending(), 1u);
  EXPECT_EQ(service_->specs_calls(), 2);
}

TEST_F(RetrieveSpecsTest, FailingRefreshKeepsTheInstanceAndReArms) {
  service_->AddSpecs(Answer(R"js({"pruner": {"Ratio": 1}})js", seconds(30)));
  service_->AddSpecs(Error("Moonquill API is unavailable"));
  ASSERT_TRUE(Retrieve().ok());
  auto before = holder_.Load();
  capture_.clear();
  ASSERT_TRUE(timers_.Fire());
  // The failed refresh publishes nothing and logs the error without returning it.
  EXPECT_EQ(holder_.Load(), before);
  EXPECT_EQ(capture_.str(),
            "DEBUG: Retrieving specs from the API\n"
            "ERROR: Error while retrieving specs from API: Moonquill API is unavailable\n");
  // The re-arm reuses the published 30s, because the failure left the lifetime as it was.
  EXPECT_THAT(timers_.armed(), ElementsAre(seconds(30), seconds(30)));
  ASSERT_TRUE(timers_.Fire());
  EXPECT_EQ(timers_.pending(), 1u);
}

TEST_F(RetrieveSpecsTest, FailedFirstFetchArmsNothing) {
  holder_.Merge(Local(R"js({"fn-args": {"php": {"f": 1}}})js"));
  auto local = holder_.Load();
  service_->AddSpecs(Error("Moonquill API is unavailable"));
  // The error text is returned as is. Only a local merge has been published, so no lifetime is set
  // and no timer is armed.
  EXPECT_EQ(Retrieve().message(), "Moonquill API is unavailable");
  EXPECT_EQ(holder_.Load(), local);
  EXPECT_EQ(timers_.pending(), 0u);
}

TEST_F(RetrieveSpecsTest, UndecodableAnswerIsReturned) {
  service_->AddSpecs(Answer(R"js({"pruner": {"Ratio": "high"}})js", seconds(30)));
  // A decoding error is returned, and the answer's 30s is never published, so nothing is armed.
  EXPECT_EQ(Retrieve().message(), "json: cannot unmarshal string into field pruner.Ratio of type float");
  EXPECT_EQ(timers_.pending(), 0u);
}

TEST(SpecHolderTest, SettingTheRatioPublishesACopy) {
  SpecHolder holder;
  holder.Update([](const SpecConfig&) {
    SpecConfig s;
    s.Pruner.Ratio = 4;
    return s;
  });
  auto agent_view = holder.Load();
  holder.SetPrunerRatio(1.5);
  // The instance loaded before the change keeps its ratio of 4.
  EXPECT_EQ(agent_view->Pruner.Ratio, 4);
  EXPECT_EQ(holder.Load()->Pruner.Ratio, 1.5);
}

// Readers load the specification while a refresh publishes a new one and
// the program sets its ratio: run under the tsan preset.
TEST_F(RetrieveSpecsTest, RefreshRacesWithReadersAndUpdates) {
  // The 1s lifetime does not matter, since the manual timers fire only on demand.
  service_->AddSpecs(Answer(std::string(kServiceSpec), seconds(1)));
  ASSERT_TRUE(Retrieve().ok());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      auto spec = holder_.Load();
      // Every loaded instance must carry the merged maps, so a reader never sees a half-built or
      // default instance.
      EXPECT_FALSE(spec->Languages().empty());
      EXPECT_FALSE(spec->InstrumentedFunctions.empty());
    }
  });
  std::thread setter([&] {
    for (int i = 0; i < 50; ++i) holder_.SetPrunerRatio(1);
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(timers_.Fire());
  setter.join();
  done = true;
  reader.join();
  // The count is one initial fetch plus 20 fired refreshes.
  EXPECT_EQ(service_->specs_calls(), 21);
}

TEST(DefaultSpecTest, StartsWithTheDefaults) {
  auto spec = DefaultSpec().Load();
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->Pruner.MaxEventsPerMetric, 100);
}

}  // namespace
}  // namespace moonquill::agent::app

namespace moonquill::agent::app {
namespace {

// A slow refresh must not hold the shared timer thread: the first expiry
// waits for the second one.
TEST(SystemRefreshTimersTest, EachExpiryRunsInATaskOfItsOwn) {
  // The gate holds one value, so the second task's Send does not block. The first task waits up to
  // 60s for the gate; if both expiries ran on one thread in turn, it would time out and send
  // false.
  auto gate = std::make_shared<Chan<int>>(1);
  auto done = std::make_shared<Chan<bool>>(1);
  SystemRefreshTimers().After(std::chrono::milliseconds(1), [gate, done] {
    done->Send(gate->RecvFor(std::chrono::seconds(60)).has_value());
  });
  SystemRefreshTimers().After(std::chrono::milliseconds(2), [gate] { gate->Send(1); });
  // Blocks until the first task reports.
  auto released = done->Recv();
  ASSERT_TRUE(released.has_value());
  EXPECT_TRUE(*released);
}

}  // namespace
}  // namespace moonquill::agent::app
