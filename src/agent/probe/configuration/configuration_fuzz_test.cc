// Seeded mutations of project YAML files, as probes send them: every text
// must give a configuration (the specification's alone when the YAML is
// refused) and an error or none, never a crash, an escaped exception, a
// sanitizer report or an allocation sized from the input.
#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/log/log.h"
#include "agent/probe/configuration/configuration.h"
#include "agent/probe/configuration/yaml_document.h"
#include "base/text.h"
#include "testing/mutation.h"

namespace moonquill::agent::probe::configuration {
namespace {

// Seeds covering =, ^ and / selectors, arguments on callee and caller, layers with time-lines,
// count-only and cost-only contribs, metrics written as a list of keyed entries, an upper-case
// language key, and an anchor with its alias.
const std::vector<std::string> kYamls = {
    R"(metrics:
  sql:
    matching_calls:
      php:
        - callee:
            selector: =PDO::query
            argument: {1: the query}
  m:
    layer: sql
    timeline: true
    matching_calls:
      php:
        - callee: {selector: [^Doctrine, =f], argument: {2: x}}
          caller: {selector: =g, argument: {1: y}}
        - contrib: count-only
          callee: =PDO::exec
)",
    R"(metrics:
  - key: a
    layer: b
    matching_calls: {php: [{callee: {selector: [=a1, /regexp, ^a2]}}]}
  - key: b
    timeline: false
    matching_calls: {php: [{callee: ^Doctrine, contrib: cost-only}], PHP: [{callee: =x}]}
other: &anchor {x: [1, 2]}
again: *anchor
)",
};

// Fragments the mutator inserts: YAML structure, anchors and aliases, tags, directives, block
// scalars, quotes, control and invalid bytes, a UTF-8 byte-order mark, and metric fields with
// overflowing, negative or unreadable values.
const std::vector<std::string> kTokens = {
    "\n", "\n  ", "\n- ", ": ", "- ", "[", "]", "{", "}", ",", "&a ", "*a", "&b [*a, *a] ", "*b", "!!str ", "!!map ",
    "? ", "|\n", ">\n", "'", "\"", "\\", "#", "---\n", "...\n", "%YAML 1.2\n", "\t", "\r", std::string(1, '\0'),
    "\xff", "\xef\xbb\xbf", "key: ", "timeline: yes", "contrib: none", "argument: {1: a, 2: b}",
    "argument: {99999999999999999999: a}", "argument: {-1: a}", "selector: /(", "callee: ~"};

// Applies a random series of edits from kEdits through the shared mutation helper.
std::string Mutate(const std::string& in, std::mt19937& rng) {
  using namespace moonquill::testing;
  static const std::vector<Edit> kEdits = {
      Truncation(), ByteChange(), RangeDeletion(10), LineRepetitionOrDeletion(),
      // A line indented more or less.
      [](std::string& s, std::mt19937& r) {
        if (s.empty()) return;
        // Moves to the start of the line holding a random position, then either indents it by one
        // to four spaces or, if it begins with two spaces, removes them.
        size_t start = s.rfind('\n', Pick(r, s.size()));
        start = start == std::string::npos ? 0 : start + 1;
        if (Pick(r, 2) == 0) {
          s.insert(start, std::string(1 + Pick(r, 4), ' '));
        } else if (s.compare(start, 2, "  ") == 0) {
          s.erase(start, 2);
        }
      },
      TokenInsertion(kTokens)};
  return moonquill::testing::Mutate(in, rng, kEdits);
}

// A php specification with PDO::query at three arguments, the time-span selector =t, a db tag on
// ^PDO and two keep names; buildLanguages runs before use.
app::SpecConfig Spec() {
  auto spec = app::SpecConfig::FromJson(R"js({"fn-args": {"php": {"PDO::query": 3}}, "timespan": {"php": ["=t"]},
      "tags-rules": {"php": {"db": ["^PDO"]}}, "pruner": {"keep": ["z", "a"]}})js");
  EXPECT_TRUE(spec.ok());
  spec->buildLanguages();
  return *spec;
}

void Check(const std::string& yaml, const app::SpecConfig& spec) {
  // Only errors are captured, so warnings from mutated texts are not recorded.
  log::CaptureLogger capture(moonquill::log::kError);
  ParsedConfiguration parsed = NewFromYaml(yaml, &spec, "php", &capture.logger());
  ASSERT_NE(parsed.configuration, nullptr) << Quote(yaml);
  const Configuration& c = *parsed.configuration;
  ASSERT_NE(c.Tagger, nullptr);
  ASSERT_NE(c.Transformer, nullptr);
  (void)c.Tagger->Tag("PDO::query");
  (void)c.String();
  // A refused YAML leaves exactly the specification's configuration: no metrics and its single
  // time-span =t.
  if (parsed.error) {
    // Nothing of a refused YAML counts.
    EXPECT_TRUE(c.Metrics.empty()) << Quote(yaml);
    EXPECT_EQ(c.TimespanSelectors, std::vector<std::string>{"=t"}) << Quote(yaml);
    EXPECT_FALSE(parsed.error.message().empty());
  }
  // What is built comes from the text: never more selectors than it holds.
  EXPECT_LE(c.TimespanSelectors.size(), yaml.size() + 1) << Quote(yaml);
  EXPECT_LE(c.InstrumentedFunctions.size(), yaml.size() + 1) << Quote(yaml);
}

TEST(ConfigurationFuzzTest, MutatedYamlGivesAConfiguration) {
  const app::SpecConfig spec = Spec();
  // Fixed seeds make every run produce the same texts, so a failure repeats.
  std::mt19937 rng(5112);
  for (const std::string& yaml : kYamls) {
    // Each of the 3000 mutants starts again from the seed text, not from the previous mutant.
    for (int i = 0; i < 3000; ++i) Check(Mutate(yaml, rng), spec);
  }
}

TEST(ConfigurationFuzzTest, RandomBytes) {
  const app::SpecConfig spec = Spec();
  std::mt19937 rng(5113);
  for (int i = 0; i < 2000; ++i) {
    // Lengths 0 to 79; the literal has 23 characters, so index 23 picks its terminating NUL and
    // the texts can hold NUL bytes.
    std::string yaml(rng() % 80, '\0');
    for (char& c : yaml) c = "abc:-[]{},&*!?|>'\"\n #%="[rng() % 24];
    Check(yaml, spec);
  }
}

// Nesting, aliases that multiply and overlong texts, read on a thread as the
// connection tasks do.
TEST(ConfigurationFuzzTest, HostileShapes) {
  const app::SpecConfig spec = Spec();
  std::vector<std::string> yamls;
  // Each depth gives nested flow sequences, nested flow maps and a block sequence indented two
  // more spaces per line, that last capped at 3000 lines.
  for (size_t depth : {100, 1000, 1999, 2001, 5000, 100000}) {
    yamls.push_back("metrics: " + std::string(depth, '[') + std::string(depth, ']'));
    yamls.push_back("metrics: " + std::string(depth, '{') + std::string(depth, '}'));
    std::string block = "metrics:\n";
    for (size_t i = 0; i < std::min<size_t>(depth, 3000); ++i) block += std::string(i * 2 + 2, ' ') + "- \n";
    yamls.push_back(block);
  }
  // a holds 10 scalars and b through j each alias the previous one ten times, so *j would expand
  // to 10^10 values.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 0; i < 9; ++i) {
    bomb += fmt::format("{}: &{} [*{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}]\n", char('b' + i), char('b' + i),
                        char('a' + i), char('a' + i), char('a' + i), char('a' + i), char('a' + i), char('a' + i),
                        char('a' + i), char('a' + i), char('a' + i), char('a' + i));
  }
  yamls.push_back(bomb + "metrics: *j\n");
  // A key of kMaxYamlBytes bytes makes the whole text longer than that limit.
  yamls.push_back("metrics:\n  " + std::string(kMaxYamlBytes, 'k') + ":\n    timeline: true\n");
  yamls.push_back("metrics:\n  m:\n    matching_calls: {php: [{callee: =" + std::string(500000, 'f') + "}]}\n");
  for (const std::string& yaml : yamls) {
    // Each check runs on its own thread, joined before the next starts.
    std::thread t([&] { Check(yaml, spec); });
    t.join();
  }
}

}  // namespace
}  // namespace moonquill::agent::probe::configuration
