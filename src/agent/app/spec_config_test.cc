/*
 * Checks SpecConfig end to end: defaults, case-insensitive keys, nulls, refusals with their exact
 * messages, Merge and Sync, building taggers, the file-reading errors and installing the master
 * key. Most cases decode through Decode, which also runs buildLanguages, so Languages() can be
 * checked as ReadSpecFromFile fills it. LocalSpec holds repeated entries, so the merge tests can
 * show which lists keep repeats.
 */
#include "agent/app/spec_config.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/graph/tagger.h"
#include "agent/graph/transformer.h"
#include "agent/sign/sign.h"
#include "agent/sign/test_keys.h"
#include "testing/temp_dir.h"

namespace moonquill::agent::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// On a failure the EXPECT records it and a default instance comes back, so the calling test goes
// on and fails on its own checks.
SpecConfig Decode(std::string_view json) {
  auto spec = SpecConfig::FromJson(json);
  EXPECT_TRUE(spec.ok()) << spec.error().message();
  if (!spec.ok()) return {};
  spec->buildLanguages();
  return *spec;
}

TEST(SpecConfigTest, Defaults) {
  SpecConfig spec;
  EXPECT_EQ(spec.MasterPublicKey, "");
  EXPECT_THAT(spec.Pruner.Keep, IsEmpty());
  EXPECT_EQ(spec.Pruner.Ratio, 0);
  EXPECT_EQ(spec.Pruner.MaxEventsPerMetric, 100);
  EXPECT_TRUE(spec.IsEmpty());
  EXPECT_EQ(spec.lastMaxAge(), Duration(0));
}

// Languages come from fn-args and then tags-rules, each in key order, so the list is php then js.
// The timespan language go is not a language, and the unknown key is skipped.
TEST(SpecConfigTest, DecodesEveryField) {
  SpecConfig spec = Decode(R"js({
    "master-public-key": "key",
    "pruner": {"keep": ["main()", "^App"], "Ratio": 2.5, "MaxEventsPerMetric": 7},
    "fn-args": {"php": {"PDO::query": 1, "curl_exec": 2}},
    "timespan": {"php": ["=a", "^b"], "go": ["=c"]},
    "tags-rules": {"js": {"http": ["^fetch", "=xhr"]}},
    "unknown": {"ignored": true}
  })js");
  EXPECT_EQ(spec.MasterPublicKey, "key");
  EXPECT_THAT(spec.Pruner.Keep, ElementsAre("main()", "^App"));
  EXPECT_EQ(spec.Pruner.Ratio, 2.5);
  EXPECT_EQ(spec.Pruner.MaxEventsPerMetric, 7);
  EXPECT_THAT(spec.InstrumentedFunctions["php"], UnorderedElementsAre(Pair("PDO::query", 1), Pair("curl_exec", 2)));
  EXPECT_THAT(spec.TimespanSelectors["php"], ElementsAre("=a", "^b"));
  EXPECT_THAT(spec.Tags["js"]["http"], ElementsAre("^fetch", "=xhr"));
  // Time-span languages are not languages of the specification.
  EXPECT_THAT(spec.Languages(), ElementsAre("php", "js"));
}

// Inside pruner, "ratio": 1 is followed by "RATIO": 3, so the later key wins and Ratio is 3. The
// two spellings of the master key likewise leave "y".
TEST(SpecConfigTest, KeysInAnyCaseLastMatchWins) {
  SpecConfig spec = Decode(R"js({"PRUNER": {"ratio": 1, "RATIO": 3, "maxeventspermetric": 5, "Keep": ["a"]},
                               "Master-Public-Key": "x", "master-public-key": "y", "Fn-Args": {"PHP": {"F": 1}}})js");
  EXPECT_EQ(spec.Pruner.Ratio, 3);
  EXPECT_EQ(spec.Pruner.MaxEventsPerMetric, 5);
  EXPECT_THAT(spec.Pruner.Keep, ElementsAre("a"));
  EXPECT_EQ(spec.MasterPublicKey, "y");
  // Map keys are data: kept as written.
  EXPECT_THAT(spec.InstrumentedFunctions, ElementsAre(Pair("PHP", ElementsAre(Pair("F", 1)))));
}

// Null leaves the text and the numbers at their defaults, but it turns php's function map into an
// empty map, and php still counts as a language.
TEST(SpecConfigTest, NullKeepsTextsAndNumbersAndEmptiesLists) {
  SpecConfig spec = Decode(R"js({"master-public-key": null, "pruner": {"Ratio": null, "MaxEventsPerMetric": null,
                               "keep": null}, "fn-args": {"php": null}})js");
  EXPECT_EQ(spec.MasterPublicKey, "");
  EXPECT_EQ(spec.Pruner.MaxEventsPerMetric, 100);
  EXPECT_THAT(spec.InstrumentedFunctions, ElementsAre(Pair("php", IsEmpty())));
  EXPECT_THAT(spec.Languages(), ElementsAre("php"));
}

TEST(SpecConfigTest, DecodeRefusals) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Integer fields refuse 1.5, the exponent form 1e2, a value beyond int64 and, for function
  // counts, 3000000000, which is above the int maximum 2147483647. Each message names the nested
  // field path.
  const Case cases[] = {
      {R"js({"pruner": {"MaxEventsPerMetric": 1.5}})js",
       "json: cannot unmarshal number into field pruner.MaxEventsPerMetric of type int"},
      {R"js({"pruner": {"MaxEventsPerMetric": 1e2}})js",
       "json: cannot unmarshal number into field pruner.MaxEventsPerMetric of type int"},
      {R"js({"pruner": {"maxeventspermetric": 18446744073709551615}})js",
       "json: cannot unmarshal number into field pruner.MaxEventsPerMetric of type int"},
      {R"js({"fn-args": {"php": {"f": 0.5}}})js", "json: cannot unmarshal number into field fn-args.php.f of type int"},
      {R"js({"fn-args": {"php": {"f": 3000000000}}})js",
       "json: cannot unmarshal number into field fn-args.php.f of type int"},
      {R"js({"pruner": {"Ratio": "3"}})js", "json: cannot unmarshal string into field pruner.Ratio of type float"},
      {R"js({"pruner": []})js", "json: cannot unmarshal array into field pruner of type object"},
      {R"js({"timespan": {"php": "=a"}})js", "json: cannot unmarshal string into field timespan.php of type list"},
      {R"js({"tags-rules": {"php": {"sql": [1]}}})js",
       "json: cannot unmarshal number into field tags-rules.php.sql of type string"},
      {R"js({"master-public-key": true})js",
       "json: cannot unmarshal bool into field master-public-key of type string"},
      {R"js([1])js", "json: cannot unmarshal array into field (value) of type object"},
      {R"js({"a": )js", "unexpected end of JSON input"},
  };
  // FromJson is called directly, so the messages are the decoder's own, with no file prefix.
  for (const Case& c : cases) {
    auto spec = SpecConfig::FromJson(c.json);
    ASSERT_FALSE(spec.ok()) << c.json;
    EXPECT_EQ(spec.error().message(), c.error) << c.json;
  }
}

// A JSON null document decodes without error and keeps every default.
TEST(SpecConfigTest, NullDocumentGivesDefaults) {
  SpecConfig spec = Decode("null");
  EXPECT_EQ(spec.Pruner.MaxEventsPerMetric, 100);
}

// The selector "=t" and the pattern "^PDO" each appear twice, so the merge shows whether repeats
// survive.
SpecConfig LocalSpec() {
  return Decode(R"js({
    "master-public-key": "local-key",
    "pruner": {"keep": ["b", "a"], "Ratio": 9, "MaxEventsPerMetric": 9},
    "fn-args": {"php": {"f": 1, "g": 2}},
    "timespan": {"php": ["=t", "=t"]},
    "tags-rules": {"php": {"sql": ["^PDO", "=mysqli_query", "^PDO"], "http": ["^curl"]}}
  })js");
}

// Keep ["a", "c"] merged with ["b", "a"] gives a, c, b. f becomes 1, g is added and h stays, and
// sql gains ^PDO only once. Ratio, MaxEventsPerMetric and the 30-second max age stay as they were.
TEST(SpecConfigTest, MergeLaysLocalValuesIn) {
  SpecConfig spec = Decode(R"js({
    "master-public-key": "built-in",
    "pruner": {"keep": ["a", "c"], "Ratio": 1, "MaxEventsPerMetric": 50},
    "fn-args": {"php": {"f": 5, "h": 3}, "js": {"x": 1}},
    "timespan": {"php": ["=t"]},
    "tags-rules": {"php": {"sql": ["=mysqli_query"]}}
  })js");
  spec.setLastMaxAge(std::chrono::seconds(30));
  spec.Merge(LocalSpec());
  EXPECT_EQ(spec.MasterPublicKey, "local-key");
  EXPECT_THAT(spec.Pruner.Keep, ElementsAre("a", "c", "b"));
  EXPECT_EQ(spec.Pruner.Ratio, 1);
  EXPECT_EQ(spec.Pruner.MaxEventsPerMetric, 50);
  EXPECT_EQ(spec.lastMaxAge(), std::chrono::seconds(30));
  EXPECT_THAT(spec.InstrumentedFunctions["php"], ElementsAre(Pair("f", 1), Pair("g", 2), Pair("h", 3)));
  EXPECT_THAT(spec.InstrumentedFunctions["js"], ElementsAre(Pair("x", 1)));
  // Selectors repeat; patterns do not.
  EXPECT_THAT(spec.TimespanSelectors["php"], ElementsAre("=t", "=t", "=t"));
  EXPECT_THAT(spec.Tags["php"]["sql"], ElementsAre("=mysqli_query", "^PDO"));
  EXPECT_THAT(spec.Tags["php"]["http"], ElementsAre("^curl"));
  EXPECT_THAT(spec.Languages(), ElementsAre("js", "php"));
}

// A local specification without a key still replaces the built-in key.
TEST(SpecConfigTest, MergeTakesAnEmptyMasterKey) {
  SpecConfig spec;
  spec.MasterPublicKey = "built-in";
  spec.Merge(SpecConfig());
  EXPECT_EQ(spec.MasterPublicKey, "");
}

// local's empty key and empty keep list leave the service's values, but its non-empty fn-args map
// replaces the service's, so js's function entry is gone. The second Sync shows a non-empty key
// and keep list being copied.
TEST(SpecConfigTest, SyncCopiesNonEmptyValuesWhole) {
  SpecConfig service = Decode(R"js({
    "master-public-key": "service-key",
    "pruner": {"keep": ["s"], "Ratio": 4},
    "fn-args": {"php": {"f": 9}, "js": {"y": 1}},
    "timespan": {"php": ["=s"]},
    "tags-rules": {"js": {"http": ["^fetch"]}}
  })js");
  SpecConfig local = Decode(R"js({"fn-args": {"php": {"f": 1}}, "pruner": {"keep": []}})js");
  local.Sync(service);
  service.buildLanguages();
  EXPECT_EQ(service.MasterPublicKey, "service-key");
  EXPECT_THAT(service.Pruner.Keep, ElementsAre("s"));
  EXPECT_EQ(service.Pruner.Ratio, 4);
  EXPECT_THAT(service.InstrumentedFunctions, ElementsAre(Pair("php", ElementsAre(Pair("f", 1)))));
  EXPECT_THAT(service.TimespanSelectors["php"], ElementsAre("=s"));
  // "js" is still a language through the service's tagging rules.
  EXPECT_THAT(service.Languages(), ElementsAre("js", "php"));

  local.MasterPublicKey = "local-key";
  local.Pruner.Keep = {"l"};
  local.Sync(service);
  EXPECT_EQ(service.MasterPublicKey, "local-key");
  EXPECT_THAT(service.Pruner.Keep, ElementsAre("l"));
}

// PDO::query gets sql twice because ^PDO is listed twice under sql. LocalSpec has no js rules, so
// that tagger tags nothing.
TEST(SpecConfigTest, TaggerOfOneLanguage) {
  SpecConfig spec = LocalSpec();
  auto tagger = spec.Tagger("php");
  ASSERT_TRUE(tagger.ok()) << tagger.error().message();
  EXPECT_THAT((*tagger)->Tag("PDO::query"), ElementsAre("sql", "sql"));
  EXPECT_THAT((*tagger)->Tag("curl_exec"), ElementsAre("http"));
  auto none = spec.Tagger("js");
  ASSERT_TRUE(none.ok());
  EXPECT_THAT((*none)->Tag("PDO::query"), IsEmpty());
}

// The message shows the whole sql list and then the refused ~x; =y is never reached.
TEST(SpecConfigTest, TaggerRefusesABadPattern) {
  SpecConfig spec = Decode(R"js({"tags-rules": {"php": {"sql": ["^PDO", "~x", "=y"]}}})js");
  auto tagger = spec.Tagger("php");
  ASSERT_FALSE(tagger.ok());
  EXPECT_EQ(tagger.error().message(),
            "Error while processing tag patterns: [^PDO ~x =y] - ~x: Unrecognized pattern matching function: x");
}

// ReadSpecFromFile fills the languages itself, and it accepts the lower-case ratio key.
TEST(ReadSpecFromFileTest, ReadsAndCompletesLanguages) {
  moonquill::testing::TempDir dir;
  auto spec = ReadSpecFromFile(dir.WriteFile("spec.json", R"js({"fn-args": {"php": {"f": 1}}, "pruner": {"ratio": 3}})js"));
  ASSERT_TRUE(spec.ok()) << spec.error().message();
  EXPECT_THAT(spec->Languages(), ElementsAre("php"));
  EXPECT_EQ(spec->Pruner.Ratio, 3);
}

// Covers each error path: a missing file caught by stat, a number where an object is expected, a
// directory as the path, and a file one byte over the 16777216-byte limit.
TEST(ReadSpecFromFileTest, Refusals) {
  moonquill::testing::TempDir dir;
  std::string missing = dir.path() + "/missing.json";
  std::string bad = dir.WriteFile("bad.json", "{\"pruner\": 1}");
  std::string big = dir.WriteFile("big.json", std::string(kMaxSpecFileBytes + 1, ' '));
  EXPECT_EQ(ReadSpecFromFile(missing).error().message(), "File '" + missing + "' does not exist");
  EXPECT_EQ(ReadSpecFromFile(bad).error().message(),
            "Unable to decode spec file: json: cannot unmarshal number into field pruner of type object");
  EXPECT_EQ(ReadSpecFromFile(dir.path()).error().message(),
            "Unable to read spec file: read " + dir.path() + ": is a directory");
  EXPECT_EQ(ReadSpecFromFile(big).error().message(),
            "Unable to read spec file: " + big + " is larger than 16777216 bytes");
}

// Each check verifies a signature of "m" made by the first pair against the installed key. The
// empty key and the refused text both leave that key in place, and only the second pair's key
// makes the check fail.
TEST(UpdateMasterPublicKeyTest, InstallsTheKeyOfTheSpecification) {
  auto first = sign::testing::GenerateKeyPair(1);
  auto second = sign::testing::GenerateKeyPair(2);
  SpecConfig spec;
  spec.MasterPublicKey = first.KeyText();
  ASSERT_TRUE(UpdateMasterPublicKey(spec).ok());
  EXPECT_TRUE(sign::VerifyBase64(first.SignText("m"), "m"));

  // An empty key changes nothing.
  EXPECT_TRUE(UpdateMasterPublicKey(SpecConfig()).ok());
  EXPECT_TRUE(sign::VerifyBase64(first.SignText("m"), "m"));

  spec.MasterPublicKey = "not a key";
  EXPECT_EQ(UpdateMasterPublicKey(spec).message(),
            "Error while replacing default master public key with 'not a key': " +
                sign::UpdateMasterPublicKey("not a key").message());
  EXPECT_TRUE(sign::VerifyBase64(first.SignText("m"), "m"));

  spec.MasterPublicKey = second.KeyText();
  ASSERT_TRUE(UpdateMasterPublicKey(spec).ok());
  EXPECT_FALSE(sign::VerifyBase64(first.SignText("m"), "m"));
}

// Only checks that a chain is built.
TEST(SpecConfigTest, TransformerIsTheStandardChain) {
  EXPECT_NE(LocalSpec().Transformer(), nullptr);
}

}  // namespace
}  // namespace moonquill::agent::app
