/*
 * Checks the configuration built from a specification and project YAML: the specification alone,
 * argument counts, time spans through layers, the joined tagger, the keep list, language case,
 * refused YAML and the transformer chain on a small graph. Build runs NewFromYaml with a capturing
 * logger so each test compares the exact log text, and the expected lines also show the order in
 * which build's passes log.
 */
#include "agent/probe/configuration/configuration.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/graph/profile.h"
#include "agent/log/log.h"

namespace moonquill::agent::probe::configuration {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Parses the specification JSON, reporting a parse failure, and calls buildLanguages before the
// specification is used.
app::SpecConfig Spec(std::string_view json) {
  auto spec = app::SpecConfig::FromJson(json);
  EXPECT_TRUE(spec.ok()) << spec.error().message();
  spec->buildLanguages();
  return *spec;
}

struct Built {
  std::shared_ptr<const Configuration> config;
  Error error;
  std::string log;
};

// Returns the configuration, the error and everything logged; the language defaults to php.
Built Build(std::string_view yaml, const app::SpecConfig* spec, std::string_view language = "php") {
  log::CaptureLogger capture;
  ParsedConfiguration parsed = NewFromYaml(yaml, spec, language, &capture.logger());
  return {parsed.configuration, parsed.error, capture.str()};
}

TEST(ConfigurationTest, SpecificationAlone) {
  app::SpecConfig spec = Spec(R"js({"fn-args": {"php": {"f": 2}}, "timespan": {"php": ["=t"]},
      "tags-rules": {"php": {"sql": ["^PDO"]}}, "pruner": {"keep": ["z", "a"]}})js");
  auto config = New(&spec, "php", nullptr);
  EXPECT_THAT(config->Metrics, IsEmpty());
  // The specification's data is taken as is, and the keep list comes out sorted: a before z.
  EXPECT_THAT(config->InstrumentedFunctions, ElementsAre(Pair("f", 2)));
  EXPECT_THAT(config->TimespanSelectors, ElementsAre("=t"));
  EXPECT_THAT(config->Tagger->Tag("PDO::query"), ElementsAre("sql"));
  EXPECT_THAT(config->keepList(), ElementsAre("a", "z"));
  EXPECT_NE(config->Transformer, nullptr);
}

TEST(ConfigurationTest, WithoutSpecificationOrYaml) {
  // A null specification with empty YAML gives empty products, a tagger that tags nothing, no
  // error and no log.
  Built b = Build("", nullptr);
  EXPECT_TRUE(b.error.ok());
  EXPECT_THAT(b.config->InstrumentedFunctions, IsEmpty());
  EXPECT_THAT(b.config->TimespanSelectors, IsEmpty());
  EXPECT_THAT(b.config->keepList(), IsEmpty());
  EXPECT_THAT(b.config->Tagger->Tag("anything"), IsEmpty());
  EXPECT_EQ(b.log, "");
}

TEST(ConfigurationTest, ArgumentCountTheLargerWins) {
  const char* yaml = R"(metrics:
  sql:
    matching_calls:
      php:
        - callee:
            selector: =PDO::query
            argument: {1: the query}
)";
  app::SpecConfig three = Spec(R"js({"fn-args": {"php": {"PDO::query": 3}}})js");
  app::SpecConfig zero = Spec(R"js({"fn-args": {"php": {"PDO::query": 0}}})js");
  // The larger count wins: 3 beats index 1, index 1 beats 0, and without a specification index 1
  // stands alone.
  EXPECT_THAT(Build(yaml, &three).config->InstrumentedFunctions, ElementsAre(Pair("PDO::query", 3)));
  EXPECT_THAT(Build(yaml, &zero).config->InstrumentedFunctions, ElementsAre(Pair("PDO::query", 1)));
  EXPECT_THAT(Build(yaml, nullptr).config->InstrumentedFunctions, ElementsAre(Pair("PDO::query", 1)));
}

TEST(ConfigurationTest, ArgumentsOnlyForEqualsSelectors) {
  Built b = Build(R"(metrics:
  m:
    matching_calls:
      php:
        - callee: {selector: [^Doctrine, =f], argument: {2: x}}
          caller: {selector: =g, argument: {1: y}}
)",
                  nullptr);
  // Only =f and =g count. ^Doctrine in a matcher with arguments logs the single error; the call
  // has a caller, so each callee selector also gives one warning paired with =g.
  EXPECT_THAT(b.config->InstrumentedFunctions, ElementsAre(Pair("f", 2), Pair("g", 1)));
  EXPECT_EQ(b.log,
            "ERROR: \"Only =-equals selectors are supported in the metrics.m.matching_calls.php...argument "
            "definition.\"\n"
            "WARNING: Encountered a [caller, callee] tagging rules, this is not supported yet: [=g, ^Doctrine] in m\n"
            "WARNING: Encountered a [caller, callee] tagging rules, this is not supported yet: [=g, =f] in m\n");
}

TEST(ConfigurationTest, TimespansFromTimelineMetrics) {
  app::SpecConfig spec = Spec(R"js({"timespan": {"php": ["=spec"]}})js");
  Built b = Build(R"(metrics:
  a:
    layer: b
    matching_calls: {php: [{callee: {selector: [=a1, /regexp, ^a2]}}]}
  b:
    timeline: true
    matching_calls: {php: [{callee: ^Doctrine}]}
  c:
    timeline: false
    layer: b
    matching_calls: {php: [{callee: =c}]}
  d:
    matching_calls: {php: [{callee: =d}]}
)",
                  &spec);
  ASSERT_TRUE(b.error.ok()) << b.error.message();
  // =spec comes first. a sets no time-line and inherits b's true, giving =a1 and ^a2 but not
  // /regexp; b gives ^Doctrine; c's own false beats its layer; d resolves to unset.
  EXPECT_THAT(b.config->TimespanSelectors, ElementsAre("=spec", "=a1", "^a2", "^Doctrine"));
}

TEST(ConfigurationTest, LayerRingsEndUnset) {
  Built b = Build(R"(metrics:
  a: {layer: b, matching_calls: {php: [{callee: =a}]}}
  b: {layer: a, matching_calls: {php: [{callee: =b}]}}
  c: {layer: c, matching_calls: {php: [{callee: =c}]}}
  d: {layer: nowhere, matching_calls: {php: [{callee: =d}]}}
)",
                  nullptr);
  ASSERT_TRUE(b.error.ok()) << b.error.message();
  // The a–b ring, self-naming c and missing layer nowhere all end unset, so nothing is added.
  EXPECT_THAT(b.config->TimespanSelectors, IsEmpty());
}

TEST(ConfigurationTest, TaggerJoinsSpecificationAndMetrics) {
  app::SpecConfig spec = Spec(R"js({"tags-rules": {"php": {"db": ["^PDO"]}}})js");
  Built b = Build(R"(metrics:
  sql:
    matching_calls:
      php:
        - callee: {selector: [=PDO::query, "~bad"]}
        - contrib: count-only
          callee: =PDO::exec
)",
                  &spec);
  ASSERT_TRUE(b.error.ok()) << b.error.message();
  // Specification tag db first, then sql. ~bad is logged and skipped while =PDO::query still tags;
  // PDO::exec is count-only, so it gets no metric tag.
  EXPECT_THAT(b.config->Tagger->Tag("PDO::query"), ElementsAre("db", "sql"));
  EXPECT_THAT(b.config->Tagger->Tag("PDO::exec"), ElementsAre("db"));
  EXPECT_EQ(b.log,
            "ERROR: Error while processing tag patterns: sql - ~bad: Unrecognized pattern matching function: bad\n");
}

TEST(ConfigurationTest, KeepList) {
  app::SpecConfig spec = Spec(R"js({"pruner": {"keep": ["main()"]}})js");
  Built b = Build(R"(metrics:
  count:
    matching_calls: {php: [{contrib: count-only, callee: =foo}]}
  pair:
    matching_calls: {php: [{caller: {selector: [=bar, /x]}, callee: {selector: [=foo2, ^Pre]}}]}
  plain:
    matching_calls: {php: [{callee: =tagged}]}
  callers-only:
    matching_calls: {php: [{contrib: cost-only, caller: =lonely}]}
)",
                  &spec);
  ASSERT_TRUE(b.error.ok()) << b.error.message();
  // foo comes from a count-only call, Pre, bar and foo2 from the call with callers (/x dropped),
  // and main() from the specification. tagged is a count-cost call without callers, and lonely has
  // no callee selector, so neither is kept.
  EXPECT_THAT(b.config->keepList(), ElementsAre("Pre", "bar", "foo", "foo2", "main()"));
  // Count-only calls are kept but not tagged; count-cost calls without callers are tagged but not
  // kept.
  EXPECT_THAT(b.config->Tagger->Tag("foo"), IsEmpty());
  EXPECT_THAT(b.config->Tagger->Tag("tagged"), ElementsAre("plain"));
  EXPECT_EQ(b.log,
            "WARNING: Encountered a [caller, callee] tagging rules, this is not supported yet: [=bar, =foo2] in pair\n"
            "WARNING: Encountered a [caller, callee] tagging rules, this is not supported yet: [/x, =foo2] in pair\n"
            "WARNING: Encountered a [caller, callee] tagging rules, this is not supported yet: [=bar, ^Pre] in pair\n"
            "WARNING: Encountered a [caller, callee] tagging rules, this is not supported yet: [/x, ^Pre] in pair\n");
}

TEST(ConfigurationTest, LanguageKeysAreLowerCase) {
  Built b = Build("metrics:\n  m:\n    timeline: true\n    matching_calls: {PHP: [{callee: {selector: =f, argument: {1: "
                  "x}}}]}\n",
                  nullptr, "PHP");
  ASSERT_TRUE(b.error.ok());
  // The YAML key PHP never matches, since matching_calls are looked up as php. One warning comes
  // from the argument pass and one error each from the tagger and keep-list passes; the time-span
  // pass logs nothing.
  EXPECT_THAT(b.config->InstrumentedFunctions, IsEmpty());
  EXPECT_THAT(b.config->TimespanSelectors, IsEmpty());
  EXPECT_THAT(b.config->keepList(), IsEmpty());
  EXPECT_EQ(b.log,
            "WARNING: No matching calls definition found for m with language \"php\"\n"
            "ERROR: No matching calls definition found for m with language \"php\"\n"
            "ERROR: No matching calls definition found for m with language \"php\"\n");
}

TEST(ConfigurationTest, RefusedYamlGivesTheSpecificationConfiguration) {
  app::SpecConfig spec = Spec(R"js({"fn-args": {"php": {"f": 2}}})js");
  Built b = Build("metrics:\n  m:\n    timeline: yes\n    matching_calls: {php: [{callee: {selector: =g, argument: {1: "
                  "x}}}]}\n",
                  &spec);
  // A timeline must be true or false, so yes refuses the whole YAML: f:2 from the specification
  // remains and g is not added.
  EXPECT_EQ(b.error.message(), "\"yes\" is not a valid timeline value");
  ASSERT_NE(b.config, nullptr);
  EXPECT_THAT(b.config->Metrics, IsEmpty());
  EXPECT_THAT(b.config->InstrumentedFunctions, ElementsAre(Pair("f", 2)));
}

TEST(ConfigurationTest, AliasBombIsRefusedWithTheSpecificationConfiguration) {
  std::string yaml = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'z'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    yaml += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  yaml += "metrics: *z\n";
  Built b = Build(yaml, nullptr);
  EXPECT_EQ(b.error.message(), "yaml: line 8: document holds more than 100000 values once aliases are expanded");
  ASSERT_NE(b.config, nullptr);
}

// A cost on the graph's dimensions with the first value 1, the second wt and the rest 0.
graph::Cost WallTime(const graph::Graph& g, int64_t wt) {
  std::vector<int64_t> values(g.dimensions()->size(), 0);
  values[0] = 1;
  values[1] = wt;
  return graph::Cost(g.dimensions(), values);
}

// The profile's tagger and chain at work: literals leave the names, small
// nodes are pruned unless a metric keeps them, tagged ones join their tag.
TEST(ConfigurationTest, ChainAnonymisesAndPrunesWithTheKeepList) {
  app::SpecConfig spec = Spec(R"js({"pruner": {"Ratio": 1}})js");
  Built b = Build(R"(metrics:
  kept:
    matching_calls: {php: [{contrib: count-only, callee: =Cache::get}]}
  sql:
    matching_calls: {php: [{callee: '^PDO::'}]}
)",
                  &spec);
  ASSERT_TRUE(b.error.ok()) << b.error.message();
  graph::Profile profile = graph::NewProfile(b.config->Transformer, b.config->Tagger);
  graph::Graph& g = profile.graph;
  ASSERT_TRUE(g.AddCall("", "main()", WallTime(g, 1000000), false).ok());
  // 120 small siblings of main(), none kept: f1 is pruned.
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(g.AddCall("main()", "f" + std::to_string(i), WallTime(g, 10), false).ok());
  // As small as the f nodes, but on the keep list through the count-only metric kept.
  ASSERT_TRUE(g.AddCall("main()", "Cache::get", WallTime(g, 10), false).ok());
  ASSERT_TRUE(g.AddCall("main()", "PDO::query?1=SELECT 'secret'", WallTime(g, 10), false).ok());
  ASSERT_TRUE(g.AddCall("main()", "PDO::exec", WallTime(g, 10), false).ok());
  ASSERT_TRUE(profile.Transform().ok());
  EXPECT_TRUE(g.FindNode("f1")->deleted);
  EXPECT_FALSE(g.FindNode("Cache::get")->deleted);
  // The literal in the call name is replaced and the text lower-cased, and the node carries the
  // sql tag from ^PDO::.
  graph::Node* query = g.FindNode("PDO::query?1=select ?");
  ASSERT_NE(query, nullptr);
  EXPECT_THAT(query->tags, ElementsAre("sql"));
  // PDO::exec matches ^PDO:: too, so it is tagged and not kept, and is pruned; the @sql node
  // exists after the transform.
  EXPECT_TRUE(g.FindNode("PDO::exec")->deleted);
  EXPECT_NE(g.FindNode("@sql"), nullptr);
}

TEST(ConfigurationTest, StringForTraces) {
  Built b = Build("metrics:\n  m:\n    timeline: true\n    matching_calls: {php: [{contrib: count-only, callee: "
                  "{selector: =f, argument: {1: x}}}]}\n",
                  nullptr);
  // f gets one argument, is a time span because m's timeline is true, and is kept because
  // count-only calls do not become tag rules.
  EXPECT_EQ(b.config->String(), "{Metrics:[m] InstrumentedFunctions:map[f:1] TimespanSelectors:[=f] keepList:[f]}");
}

}  // namespace
}  // namespace moonquill::agent::probe::configuration
