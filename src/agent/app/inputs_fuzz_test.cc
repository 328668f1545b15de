// Seeded mutations of what the package reads from outside: specification
// files and public-key answers must decode or fail, never crash, throw or
// trip a sanitizer; whatever decodes must build its taggers and chain and
// merge into the program's instance; only keys the master key vouches for
// may survive verification; every value the configuration writer accepts
// must read back the same.
#include <algorithm>
#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/app/flag_set.h"
#include "agent/app/public_keys.h"
#include "agent/app/spec_config.h"
#include "agent/app/test_util.h"
#include "agent/http/keychain.h"
#include "agent/log/log.h"
#include "agent/sign/sign.h"
#include "agent/sign/test_keys.h"
#include "base/text.h"
#include "testing/mutation.h"

namespace moonquill::agent::app {
namespace {

const std::vector<std::string> kSpecs = {
    R"js({
    "master-public-key": "key",
    "pruner": {"keep": ["main()", "^App"], "Ratio": 2.5, "MaxEventsPerMetric": 7},
    "fn-args": {"php": {"PDO::query": 1, "curl_exec": 2}},
    "timespan": {"php": ["=a", "^b"], "go": ["=c"]},
    "tags-rules": {"js": {"http": ["^fetch", "=xhr"]}, "php": {"sql": ["^PDO", "=mysqli_query", "/^mysql_.*$/"],
                   "not": ["!=x"]}},
    "unknown": {"ignored": true}
  })js",
    R"js({"fn-args": {"php": {"f": 5, "h": 3}, "js": {"x": 1}}, "pruner": {"ratio": 3, "keep": null},
          "tags-rules": {"php": {"sql": ["=mysqli_query"]}}, "timespan": {"php": null}})js",
};

const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", ",", ":", "\"", "null", "true", "[]", "{}", "0", "-1", "0.5", "1e999", "1e308", "-1e308",
    "3000000000", "99999999999999999999", "-9223372036854775809", "\"/(\"", "\"/a{1000}{1000}/\"", "\"!\"", "\"=\"",
    "\"^\"", "\"\"", "\"\\u0000\"", "\"\\ud800\"", std::string(1, '\0'), "\xff", "\"RWQ\""};

// `values_only`: every edit replaces a value, so most copies stay JSON.
std::string Mutate(const std::string& in, std::mt19937& rng, bool values_only = false) {
  using namespace moonquill::testing;
  static const std::vector<Edit> kValues = {JsonValueReplacement(kTokens)};
  static const std::vector<Edit> kEdits = {Truncation(), ByteChange(), RangeDeletion(10), JsonValueReplacement(kTokens),
                                           TokenInsertion(kTokens)};
  return moonquill::testing::Mutate(in, rng, values_only ? kValues : kEdits);
}

TEST(SpecConfigFuzzTest, MutatedSpecificationsDecodeOrFail) {
  std::mt19937 rng(5110);
  const std::string master_before = sign::testing::GenerateKeyPair(1).KeyText();
  ASSERT_TRUE(sign::UpdateMasterPublicKey(master_before).ok());
  for (const std::string& text : kSpecs) {
    for (int i = 0; i < 2000; ++i) {
      const std::string data = Mutate(text, rng, i % 2 == 0);
      auto spec = SpecConfig::FromJson(data);
      if (!spec.ok()) {
        EXPECT_FALSE(spec.error().message().empty()) << Quote(data);
        continue;
      }
      spec->buildLanguages();
      for (const std::string& language : spec->Languages()) {
        auto tagger = spec->Tagger(language);
        if (!tagger.ok()) {
          EXPECT_TRUE(tagger.error().message().starts_with("Error while processing tag patterns: ")) << Quote(data);
        }
      }
      EXPECT_NE(spec->Transformer(), nullptr);
      // Laid into the program's instance and back over a fresh answer.
      SpecConfig program;
      program.Merge(*spec);
      SpecConfig answer;
      program.Sync(answer);
      answer.buildLanguages();
      for (const std::string& language : spec->Languages()) {
        EXPECT_NE(std::find(program.Languages().begin(), program.Languages().end(), language),
                  program.Languages().end());
      }
      // A master key that does not read leaves the one in force.
      if (Error err = UpdateMasterPublicKey(*spec)) {
        EXPECT_TRUE(err.message().starts_with("Error while replacing default master public key with '"));
      }
      ASSERT_TRUE(sign::UpdateMasterPublicKey(master_before).ok());
    }
  }
}

TEST(SpecConfigFuzzTest, OnlyVouchedKeysSurvive) {
  std::mt19937 rng(5111);
  const auto master = sign::testing::GenerateKeyPair(1);
  ASSERT_TRUE(sign::UpdateMasterPublicKey(master.KeyText()).ok());
  const auto now = std::chrono::system_clock::now();
  std::vector<http::PublicKey> good;
  for (const char* expires : {"20991231", "99991231", "21000229", "20000101"}) {
    const std::string key = sign::testing::GenerateKeyPair(7).KeyText();
    good.push_back({key, master.SignText(key + "," + expires), expires});
  }
  log::CaptureLogger capture(moonquill::log::kError);
  for (int i = 0; i < 1000; ++i) {
    http::Keychain chain;
    for (size_t n = rng() % 5; n > 0; --n) {
      http::PublicKey k = good[rng() % good.size()];
      switch (rng() % 4) {
        case 0:
          k.Key = Mutate(k.Key, rng);
          break;
        case 1:
          k.Signature = Mutate(k.Signature, rng);
          break;
        case 2:
          k.Expires = Mutate(k.Expires, rng);
          break;
        default:
          break;
      }
      chain.PublicKeys.push_back(k);
    }
    PublicKeys kept = verifyPublicKeys(&chain, capture.logger(), now);
    capture.clear();
    for (const http::PublicKey& k : kept.Keys) {
      EXPECT_TRUE(sign::VerifyBase64(k.Signature, k.Key + "," + k.Expires)) << Quote(k.Key);
      EXPECT_FALSE(k.Expired(now)) << Quote(k.Expires);
    }
    EXPECT_LE(kept.Keys.size(), chain.PublicKeys.size());
  }
}

TEST(FlagSetFuzzTest, WrittenValuesReadBack) {
  std::mt19937 rng(1104);
  // Whole characters only: the reader reports invalid UTF-8 on standard error.
  const std::vector<std::string> pieces = {"a", "z", "0", " ", "=", ";", "#", "[", "]", "\\", "'", "\"", "$", "{",
                                           "}", "${", "\t", "\r", "\n", "é", "日", "\\n", "\\\""};
  for (int i = 0; i < 3000; ++i) {
    std::string value;
    for (size_t n = rng() % 24; n > 0; --n) value += pieces[rng() % pieces.size()];
    std::string token;
    FlagSet set;
    set.Fs().StringVar(&token, "server-token", "", "Sets the server token");
    set.AddWriteInclude("server-token");
    token = value;
    std::ostringstream out;
    auto [n, err] = set.WriteTo(out);
    if (err) {
      EXPECT_TRUE(err.message().starts_with("Cannot write server-token to the configuration file: its value "));
      EXPECT_EQ(out.str(), "");
      continue;
    }
    std::string back_token;
    FlagSet back;
    back.Fs().StringVar(&back_token, "server-token", "", "Sets the server token");
    ASSERT_TRUE(back.ReadFromText(out.str(), "the file").ok()) << Quote(out.str());
    EXPECT_EQ(back_token, value) << Quote(out.str());
  }
}

// Configuration files as users edit them, mutated, through the flags of
// every kind: a value either sets its flag or is ignored with a warning.
TEST(FlagSetFuzzTest, MutatedConfigurationFiles) {
  using namespace moonquill::testing;
  // No double quote and whole characters only: the reader reports broken
  // quotes and invalid UTF-8 on standard error (its own test covers them).
  static const std::vector<Edit> kEdits = {
      Truncation(), CharChange("az09 =[]#;\t\r\n.-+:/"), RangeDeletion(8), LineRepetitionOrDeletion(),
      TokenInsertion({"\n", "\r\n", "=", "[", "]", "#", ";", "\t", " ", "-", "+", "0x", "1e309", "NaN", "Inf",
                      "99999999999999999999", "-9223372036854775809", "h", "ms", "µs", ".", "${HOME}", "~/"})};
  const std::string text =
      "[moonquill]\r\n; setting: timeout\r\ntimeout=15s\r\nverbose=3\r\nratio=0.5\r\njson=true\r\n"
      "endpoint=https://moonquill.example/\r\n\r\n[other]\r\nx=1\r\n";
  std::mt19937 rng(1105);
  app::testing::LogCapture warnings;
  for (int i = 0; i < 1500; ++i) {
    const std::string data = moonquill::testing::Mutate(text, rng, kEdits, 4);
    FlagSet set;
    Duration timeout{};
    int64_t verbose = 0;
    double ratio = 0;
    bool json = false;
    std::string endpoint;
    set.Fs().DurationVar(&timeout, "timeout", std::chrono::seconds(15), "t");
    set.Fs().IntVar(&verbose, "verbose", 1, "v");
    set.Fs().FloatVar(&ratio, "ratio", 0, "r");
    set.Fs().BoolVar(&json, "json", false, "j");
    set.Fs().StringVar(&endpoint, "endpoint", "", "e");
    Error err = set.ReadFromText(data, "the file");
    if (err) {
      EXPECT_FALSE(err.message().empty());
    }
  }
  // A value that does not read is ignored with a warning naming its flag.
  std::istringstream lines(warnings.str());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("WARNING: Ignoring '")) << line;
    EXPECT_NE(line.find("' configuration entry of the file: "), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace moonquill::agent::app
