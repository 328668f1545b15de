#include "agent/app/public_keys.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/app/refresh_test_util.h"
#include "agent/log/log.h"
#include "agent/sign/sign.h"
#include "agent/sign/test_keys.h"

namespace moonquill::agent::app {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 2030-01-01T00:00:00Z
const SystemTime kNow = SystemTime(std::chrono::seconds(1893456000));

class PublicKeysTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sign::UpdateMasterPublicKey(master_.KeyText()).ok()); }

  void TearDown() override {
    // The sender task must be done before the refresher goes.
    out_.Close();
    while (refresher_.sending()) std::this_thread::yield();
  }

  // A key record signed by the master key (or by another key when `forged`).
  http::PublicKey Key(std::string expires, bool forged = false) {
    auto api = sign::testing::GenerateKeyPair(++next_number_);
    http::PublicKey k;
    k.Key = api.KeyText();
    k.Expires = std::move(expires);
    k.Signature = (forged ? stranger_ : master_).SignText(k.Key + "," + k.Expires);
    return k;
  }

  http::PublicKeysAnswer Answer(std::vector<http::PublicKey> keys, Duration max_age) {
    http::PublicKeysAnswer a;
    a.keychain.PublicKeys = std::move(keys);
    a.maxAge = max_age;
    return a;
  }

  Error Retrieve() { return refresher_.Retrieve(service_); }

  // Takes the next set handed over on the queue.
  std::shared_ptr<const PublicKeys> Receive() {
    auto keys = out_.Recv();
    return keys ? *keys : nullptr;
  }

  uint64_t next_number_ = 10;
  sign::testing::KeyPair master_ = sign::testing::GenerateKeyPair(1);
  sign::testing::KeyPair stranger_ = sign::testing::GenerateKeyPair(2);
  std::shared_ptr<testing::ScriptedService> service_ = std::make_shared<testing::ScriptedService>();
  Chan<std::shared_ptr<const PublicKeys>> out_{0};
  log::CaptureLogger capture_{moonquill::log::kDebug};
  testing::ManualTimers timers_;
  testing::ManualClock clock_{kNow};
  KeyRefresher refresher_{out_, capture_.logger(), timers_, clock_};
};

TEST_F(PublicKeysTest, NoLifetimeIsAMinuteThenADay) {
  http::PublicKey good = Key("20991231");
  service_->AddKeys(Answer({good}, Duration(0)));
  ASSERT_TRUE(Retrieve().ok());
  auto first = Receive();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->MaxAge, minutes(1));
  EXPECT_EQ(first->FetchedAt, kNow);
  ASSERT_EQ(first->Keys.size(), 1u);
  EXPECT_EQ(first->Keys[0].Key, good.Key);
  EXPECT_EQ(capture_.str(),
            "DEBUG: Retrieving public keys from API\n"
            "DEBUG: Started verification of '1' public keys\n"
            "DEBUG: API did not send a max-age value. Automatically setting max age to 1m0s\n");
  EXPECT_THAT(timers_.armed(), ElementsAre(minutes(1)));

  capture_.clear();
  clock_.Set(kNow + minutes(1));
  ASSERT_TRUE(timers_.Fire());
  auto second = Receive();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->MaxAge, hours(24));
  EXPECT_EQ(second->FetchedAt, kNow + minutes(1));
  EXPECT_THAT(capture_.str(), ::testing::HasSubstr("Automatically setting max age to 24h0m0s\n"));
  EXPECT_THAT(timers_.armed(), ElementsAre(minutes(1), hours(24)));
  EXPECT_EQ(refresher_.Current(), second);
}

TEST_F(PublicKeysTest, ServiceLifetimeIsKept) {
  service_->AddKeys(Answer({Key("20991231")}, seconds(600)));
  ASSERT_TRUE(Retrieve().ok());
  EXPECT_EQ(Receive()->MaxAge, seconds(600));
  EXPECT_THAT(timers_.armed(), ElementsAre(seconds(600)));
}

TEST_F(PublicKeysTest, AllKeysExpired) {
  http::PublicKey a = Key("20200101");
  http::PublicKey b = Key("20291231");
  service_->AddKeys(Answer({a, b}, seconds(60)));
  ASSERT_TRUE(Retrieve().ok());
  auto keys = Receive();
  ASSERT_NE(keys, nullptr);
  EXPECT_THAT(keys->Keys, IsEmpty());
  EXPECT_EQ(capture_.str(),
            "DEBUG: Retrieving public keys from API\n"
            "DEBUG: Started verification of '2' public keys\n"
            "ERROR: While verifying public keys:\n"
            "ERROR: #1: Public key expired " + a.Key + "\n"
            "ERROR: #2: Public key expired " + b.Key + "\n"
            "ERROR: #3: No valid public key found\n");
}

TEST_F(PublicKeysTest, OneBadSignatureAmongGoodKeys) {
  http::PublicKey good1 = Key("20991231");
  http::PublicKey bad = Key("20991231", /*forged=*/true);
  http::PublicKey good2 = Key("20991231");
  service_->AddKeys(Answer({good1, bad, good2}, seconds(60)));
  ASSERT_TRUE(Retrieve().ok());
  auto keys = Receive();
  ASSERT_EQ(keys->Keys.size(), 2u);
  EXPECT_EQ(keys->Keys[0].Key, good1.Key);
  EXPECT_EQ(keys->Keys[1].Key, good2.Key);
  EXPECT_THAT(capture_.str(), ::testing::EndsWith("WARNING: While verifying public keys:\n"
                                                  "WARNING: #1: Failed to verify signature=" +
                                                  bad.Signature + "\n"));
}

TEST_F(PublicKeysTest, OnlyExpiredAmongGoodKeysLogsAtDebug) {
  http::PublicKey good = Key("20991231");
  http::PublicKey old = Key("20200101");
  service_->AddKeys(Answer({good, old}, seconds(60)));
  ASSERT_TRUE(Retrieve().ok());
  EXPECT_EQ(Receive()->Keys.size(), 1u);
  EXPECT_THAT(capture_.str(), ::testing::EndsWith("DEBUG: While verifying public keys:\n"
                                                  "DEBUG: #1: Public key expired " +
                                                  old.Key + "\n"));
}

TEST_F(PublicKeysTest, NoValidKeyWithoutLifetimeRetriesAfterAMinute) {
  service_->AddKeys(Answer({Key("20200101")}, Duration(0)));
  ASSERT_TRUE(Retrieve().ok());
  EXPECT_EQ(Receive()->MaxAge, minutes(1));
  ASSERT_TRUE(timers_.Fire());
  // Still no key held: a minute again.
  EXPECT_EQ(Receive()->MaxAge, minutes(1));
}

TEST_F(PublicKeysTest, FailingRefreshKeepsTheKeysAndReArms) {
  service_->AddKeys(Answer({Key("20991231")}, seconds(300)));
  service_->AddKeys(Error("Moonquill API is unavailable"));
  ASSERT_TRUE(Retrieve().ok());
  auto first = Receive();
  capture_.clear();
  ASSERT_TRUE(timers_.Fire());
  EXPECT_EQ(capture_.str(),
            "DEBUG: Retrieving public keys from API\n"
            "ERROR: Error while retrieving public keys from API: Moonquill API is unavailable\n");
  EXPECT_EQ(refresher_.Current(), first);
  EXPECT_THAT(timers_.armed(), ElementsAre(seconds(300), seconds(300)));
  bool timed_out = false;
  EXPECT_FALSE(out_.RecvFor(std::chrono::milliseconds(50), &timed_out));
  EXPECT_TRUE(timed_out);
}

TEST_F(PublicKeysTest, FailedFirstFetchArmsNothingAndPublishesNothing) {
  service_->AddKeys(Error("Moonquill API is unavailable"));
  EXPECT_EQ(Retrieve().message(), "Moonquill API is unavailable");
  EXPECT_EQ(timers_.pending(), 0u);
  EXPECT_THAT(refresher_.Current()->Keys, IsEmpty());
  EXPECT_EQ(refresher_.Current()->MaxAge, Duration(0));
  EXPECT_FALSE(refresher_.sending());
}

// A receiver takes every set while refreshes succeed and fail: it gets
// exactly the successful ones, in order. Run under the tsan preset.
TEST_F(PublicKeysTest, QueueDeliversExactlyTheSuccessfulSets) {
  std::vector<std::string> keys;
  for (int i = 0; i < 3; ++i) keys.push_back(Key("20991231").Key);
  service_->AddKeys(Answer({Key("20991231")}, seconds(5)));
  service_->AddKeys(Error("Moonquill API is unavailable"));
  service_->AddKeys(Answer({Key("20991231"), Key("20991231")}, seconds(6)));
  service_->AddKeys(Error("Moonquill API is unavailable"));
  service_->AddKeys(Answer({Key("20991231"), Key("20991231"), Key("20991231")}, seconds(7)));
  std::vector<std::shared_ptr<const PublicKeys>> received;
  std::thread receiver([&] {
    for (int i = 0; i < 3; ++i) received.push_back(Receive());
  });
  ASSERT_TRUE(Retrieve().ok());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(timers_.Fire());
    // Each set is taken before the next fetch, as a running service loop does.
    while (refresher_.sending()) std::this_thread::yield();
  }
  receiver.join();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0]->Keys.size(), 1u);
  EXPECT_EQ(received[1]->Keys.size(), 2u);
  EXPECT_EQ(received[2]->Keys.size(), 3u);
  EXPECT_EQ(received[2], refresher_.Current());
  EXPECT_EQ(service_->keys_calls(), 5);
}

// Nobody receives while three sets are fetched: one sender task waits, and
// the receiver ends with the latest set, never an older one after it.
TEST_F(PublicKeysTest, UntakenSetsGiveWayToNewerOnes) {
  service_->AddKeys(Answer({Key("20991231")}, seconds(5)));
  service_->AddKeys(Answer({Key("20991231"), Key("20991231")}, seconds(5)));
  service_->AddKeys(Answer({Key("20991231"), Key("20991231"), Key("20991231")}, seconds(5)));
  ASSERT_TRUE(Retrieve().ok());
  ASSERT_TRUE(timers_.Fire());
  ASSERT_TRUE(timers_.Fire());
  std::vector<std::shared_ptr<const PublicKeys>> received;
  while (true) {
    received.push_back(Receive());
    if (received.back() == refresher_.Current()) break;
  }
  EXPECT_LE(received.size(), 2u);
  EXPECT_EQ(received.back()->Keys.size(), 3u);
}

TEST(VerifyPublicKeysTest, MissingKeychainGivesNoKeys) {
  log::CaptureLogger capture(moonquill::log::kDebug);
  PublicKeys keys = verifyPublicKeys(nullptr, capture.logger(), kNow);
  EXPECT_THAT(keys.Keys, IsEmpty());
  EXPECT_EQ(capture.str(), "");
}

}  // namespace
}  // namespace moonquill::agent::app
