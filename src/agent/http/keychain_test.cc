/*
 * Tests Keychain verification, the error list it returns and how that list maps to a log severity,
 * plus PublicKey date reading and DecodeKeychain. A suite-wide master key pair is installed in the
 * signature package before any test runs, so records built with Signed() carry a real master
 * signature. Each test then breaks a record in one way (altered field, past date, impossible date,
 * foreign text) and checks which records survive and which errors appear, in order.
 */
#include "agent/http/keychain.h"

#include <gtest/gtest.h>

#include <chrono>

#include "agent/sign/test_keys.h"
#include "testing/fault_answers.h"

namespace moonquill::agent::http {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

class KeychainTest : public ::testing::Test {
 protected:
  // Runs once per suite. Installing the master public key changes global state in the signature
  // package, which every TEST_F here relies on when it calls Verified(). A non-empty Error means
  // the key was refused.
  static void SetUpTestSuite() {
    master_ = sign::testing::GenerateKeyPair(42);
    ASSERT_FALSE(sign::UpdateMasterPublicKey(master_.KeyText()));
  }

  // The signature covers key + "," + expires, the same text Verified() checks, so changing any
  // field afterwards breaks it.
  static PublicKey Signed(std::string expires) {
    const std::string key = sign::testing::GenerateKeyPair(7).KeyText();
    return PublicKey{key, master_.SignText(key + "," + expires), expires};
  }

  static sign::testing::KeyPair master_;
};
sign::testing::KeyPair KeychainTest::master_;

TEST_F(KeychainTest, GoodBadAndExpiredKeys) {
  PublicKey bad = Signed("20990101");
  bad.Expires = "20990102";  // the signature no longer covers the record
  const PublicKey expired = Signed("20000101");
  const PublicKey good = Signed("20990101");
  const Keychain chain{{bad, expired, good}};

  // Records are checked in order. The bad one yields kErrInvalidKey, the expired one
  // kErrExpiredKey, and the good one is kept unchanged.
  auto [kept, errors] = chain.Verified();
  ASSERT_EQ(kept.PublicKeys.size(), 1u);
  EXPECT_EQ(kept.PublicKeys[0].Key, good.Key);
  ASSERT_EQ(errors.Len(), 2);
  EXPECT_TRUE(Is(errors.Errors[0], kErrInvalidKey));
  EXPECT_EQ(errors.Errors[0].message(), "Failed to verify signature=" + bad.Signature);
  EXPECT_TRUE(Is(errors.Errors[1], kErrExpiredKey));
  EXPECT_EQ(errors.Errors[1].message(), "Public key expired " + expired.Key);
  // One record was kept, so no kErrNoValidKey is added. The bad signature lifts the severity to
  // WARNING.
  EXPECT_EQ(errors.GetLogSeverity(), moonquill::log::kWarning);
}

TEST_F(KeychainTest, TheServicesSignatureTextIsShownWithItsControlsVisible) {
  struct Case {
    std::string signature;
    std::string shown;
  };
  const Case cases[] = {
      {moonquill::testing::kHostileText, moonquill::testing::kHostileShown},
      {"abc\tdef\xC2\x9B", R"(abc\tdef\u009b)"},
      {"not-a-signature_", "not-a-signature_"},
  };
  for (const Case& c : cases) {
    PublicKey key = Signed("20990101");
    key.Signature = c.signature;
    // A replaced signature never verifies. The lone record fails, so the list is two long: the
    // invalid-key error, then kErrNoValidKey.
    auto [kept, errors] = Keychain{{key}}.Verified();
    EXPECT_TRUE(kept.PublicKeys.empty());
    ASSERT_EQ(errors.Len(), 2);
    EXPECT_TRUE(Is(errors.Errors[0], kErrInvalidKey));
    EXPECT_EQ(errors.Errors[0].message(), "Failed to verify signature=" + c.shown);
  }
}

TEST_F(KeychainTest, AnExpiredKeysTextIsShownWithItsControlsVisible) {
  struct Case {
    std::string key;
    std::string shown;
  };
  const Case cases[] = {
      {moonquill::testing::kHostileText, moonquill::testing::kHostileShown},
      {"A\x1b[31mB\x1b[2J", R"(A\x1b[31mB\x1b[2J)"},
      {"key\xC2\x9B\xFF", R"(key\u009b\xff)"},
      {"ordinary-key+/= \xE2\x98\x83", "ordinary-key+/= \xE2\x98\x83"},
  };
  for (const Case& c : cases) {
    // A key the master signed, so that its text is what the error shows.
    const PublicKey key{c.key, master_.SignText(c.key + ",20000101"), "20000101"};
    // The signature holds but 20000101 is past, so the failure is the expired kind, followed by
    // kErrNoValidKey.
    auto [kept, errors] = Keychain{{key}}.Verified();
    EXPECT_TRUE(kept.PublicKeys.empty());
    ASSERT_EQ(errors.Len(), 2);
    EXPECT_TRUE(Is(errors.Errors[0], kErrExpiredKey));
    EXPECT_EQ(errors.Errors[0].message(), "Public key expired " + c.shown);
  }
}

// February 30th does not read as a date. The record still carries a good signature, so it fails as
// expired, not as invalid. With nothing kept, the severity is ERROR.
TEST_F(KeychainTest, ImpossibleDateCountsAsExpired) {
  const Keychain chain{{Signed("20170230")}};
  EXPECT_FALSE(chain.PublicKeys[0].ExpiresAt().ok());
  auto [kept, errors] = chain.Verified();
  EXPECT_TRUE(kept.PublicKeys.empty());
  ASSERT_EQ(errors.Len(), 2);
  EXPECT_TRUE(Is(errors.Errors[0], kErrExpiredKey));
  EXPECT_TRUE(Is(errors.Errors[1], kErrNoValidKey));
  EXPECT_EQ(errors.GetLogSeverity(), moonquill::log::kError);
}

// With no records at all, the no-valid-key error is the only entry.
TEST_F(KeychainTest, EmptyKeychain) {
  auto [kept, errors] = Keychain{}.Verified();
  EXPECT_TRUE(kept.PublicKeys.empty());
  ASSERT_EQ(errors.Len(), 1);
  EXPECT_EQ(errors.Errors[0].message(), "No valid public key found");
  EXPECT_EQ(errors.GetLogSeverity(), moonquill::log::kError);
}

// Expired keys alone never raise the severity above DEBUG, and neither does an empty list.
TEST(VerificationErrorsTest, SeverityOfOnlyExpiredKeysAndOfNone) {
  VerificationErrors errors;
  EXPECT_EQ(errors.GetLogSeverity(), moonquill::log::kDebug);
  errors.Append(ExpiredKeyError("k"));
  EXPECT_EQ(errors.GetLogSeverity(), moonquill::log::kDebug);
}

// 2024 is a leap year, so 20240229 is valid and maps to that day's midnight UTC. The key is not
// expired at exactly midnight but is one second later.
TEST(PublicKeyTest, ExpiresAtMidnightUtc) {
  const PublicKey key{"k", "s", "20240229"};
  auto at = key.ExpiresAt();
  ASSERT_TRUE(at.ok());
  const Clock::time_point midnight = sys_days(std::chrono::year(2024) / 2 / 29);
  EXPECT_EQ(*at, midnight);
  // Dated today: expired from the start of the day on.
  EXPECT_FALSE(key.Expired(midnight));
  EXPECT_TRUE(key.Expired(midnight + 1s));
  // Wrong length, separators, month 13, month 0, a non-leap February 29th and the empty string all
  // fail to parse. The check time is well before any of these dates, so only the parse failure can
  // make them expired.
  for (const char* bad : {"2024229", "202402290", "2024-2-2", "20241301", "20240001", "20230229", ""}) {
    EXPECT_TRUE((PublicKey{"k", "s", bad}.Expired(midnight - 1000h))) << bad;
  }
}

// The clock holds about 292 years each way of 1970; dates beyond once
// overflowed the conversion to it.
TEST(PublicKeyTest, DatesBeyondTheClockRange) {
  const PublicKey never{"k", "s", "99991231"};
  auto at = never.ExpiresAt();
  ASSERT_TRUE(at.ok());
  // A date past the clock's upper end is clamped to time_point::max(), so the key never expires.
  EXPECT_EQ(*at, Clock::time_point::max());
  EXPECT_FALSE(never.Expired(Clock::now()));
  const PublicKey ancient{"k", "s", "00010101"};
  ASSERT_TRUE(ancient.ExpiresAt().ok());
  // A date before the clock's lower end is clamped to time_point::min() and counts as expired.
  EXPECT_EQ(*ancient.ExpiresAt(), Clock::time_point::min());
  EXPECT_TRUE(ancient.Expired(Clock::now()));
  // The last and first days the clock can hold are read as they are.
  const PublicKey late{"k", "s", "22620410"};
  EXPECT_EQ(*late.ExpiresAt(), Clock::time_point(sys_days(std::chrono::year(2262) / 4 / 10)));
}

// Outer and inner keys match in any case, and "other" and "x" are ignored. String() prints each
// record as {key signature expires} inside {[...]}.
TEST(DecodeKeychainTest, KeysInAnyCase) {
  auto chain = DecodeKeychain(
      R"({"PUBLICKEYS":[{"publickey":"K","Signature":"S","expires":"20990101","other":1}],"x":2})");
  ASSERT_TRUE(chain.ok()) << chain.error().message();
  ASSERT_EQ(chain->PublicKeys.size(), 1u);
  EXPECT_EQ(chain->PublicKeys[0].Key, "K");
  EXPECT_EQ(chain->PublicKeys[0].Signature, "S");
  EXPECT_EQ(chain->PublicKeys[0].Expires, "20990101");
  EXPECT_EQ(chain->String(), "{[{K S 20990101}]}");
}

TEST(DecodeKeychainTest, AnAnswerThatDoesNotDecodeIsAnError) {
  // An empty body, non-JSON text, a non-object, a publicKeys that is not an array, a non-string
  // field and a non-object element each must fail.
  for (const char* body : {"", "<html>", "null", "[]", R"({"publicKeys":{}})",
                           R"({"publicKeys":[{"publicKey":5}]})", R"({"publicKeys":[1]})"}) {
    EXPECT_FALSE(DecodeKeychain(body).ok()) << body;
  }
  // An object without publicKeys decodes to an empty chain rather than failing.
  auto empty = DecodeKeychain("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->PublicKeys.empty());
}

}  // namespace
}  // namespace moonquill::agent::http
