/*
 * Table-driven check of DecodeMetrics: each Case gives a YAML text and either the expected Dump of
 * the result or the exact error message. Dump flattens the decoded maps, in their sorted key
 * order, into one line, so a whole result becomes a single string comparison.
 */
#include "agent/probe/configuration/metrics.h"

#include <string>

#include <gtest/gtest.h>

namespace moonquill::agent::probe::configuration {
namespace {

// A compact text of decoded metrics, so that a table can state results:
//   name{key layer timeline [lang:(contrib caller callee)...]}
std::string DumpMatcher(const std::optional<Matcher>& m) {
  // An absent matcher prints as "-", which keeps the caller and callee positions apart.
  if (!m) return "-";
  std::string out = "[";
  // Selectors are joined by spaces inside brackets, e.g. [=a ^b].
  for (size_t i = 0; i < m->selector.size(); ++i) out += (i ? " " : "") + m->selector[i];
  out += "]";
  // Each argument entry follows as {index:description}.
  for (const auto& [index, text] : m->argument) out += "{" + std::to_string(index) + ":" + text + "}";
  return out;
}

std::string Dump(const Metrics& metrics) {
  std::string out;
  for (const auto& [name, m] : metrics) {
    // Key and layer are printed even when empty, so an unset record shows as name{  0}: two spaces
    // around the empty fields, then the timeline's enum number (0 unset, 1 true, 2 false).
    out += name + "{" + m.key + " " + m.layer + " " + std::to_string(static_cast<int>(m.timeline));
    // Absent matching_calls prints nothing, while a present language with no calls still prints,
    // e.g. js:.
    if (m.matching_calls) {
      out += " ";
      for (const auto& [language, calls] : *m.matching_calls) {
        out += language + ":";
        for (const MatchingCalls& c : calls) {
          out += "(" + std::string(ContribName(c.contrib)) + " " + DumpMatcher(c.caller) + " " +
                 DumpMatcher(c.callee) + ")";
        }
      }
    }
    out += "}";
  }
  return out;
}

// A case expects a refusal exactly when error is non-empty; result is then not compared.
struct Case {
  std::string name;
  std::string yaml;
  std::string result;  // Dump() on success
  std::string error;   // the error text on failure
};

// Lets gtest name a failing case by its name instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DecodeMetricsTest : public testing::TestWithParam<Case> {};

TEST_P(DecodeMetricsTest, ResultOrRefusal) {
  const Case& c = GetParam();
  auto metrics = DecodeMetrics(c.yaml);
  // An expected error must match the message text in full.
  if (!c.error.empty()) {
    ASSERT_FALSE(metrics.ok()) << Dump(*metrics);
    EXPECT_EQ(metrics.error().message(), c.error);
    return;
  }
  // On an unexpected failure, the message is printed to show why.
  ASSERT_TRUE(metrics.ok()) << metrics.error().message();
  EXPECT_EQ(Dump(*metrics), c.result);
}

// Cases before the blank line decode and those after are refused. Results list metrics by name
// because Metrics is an ordered map, so in the sequence form case b is written first but a prints
// first.
const Case kCases[] = {
    {"empty document", "", "", ""},
    {"no metrics", "other: 1\n", "", ""},
    {"null metrics", "metrics:\n", "", ""},
    {"mapping form",
     R"(metrics:
  sql:
    key: ignored
    timeline: true
    matching_calls:
      php:
        - callee: =PDO::query
        - contrib: count-only
          caller: ^App
          callee:
            selector: [=a, ^b]
            argument: {1: the query}
)",
     "sql{ignored  1 php:(count+cost - [=PDO::query])(count-only [^App] [=a ^b]{1:the query})}", ""},
    {"sequence form",
     R"(metrics:
  - key: b
    layer: a
  - key: a
    timeline: false
    matching_calls: {js: []}
)",
     "a{a  2 js:}b{b a 0}", ""},
    {"selector as one text", "metrics:\n  m:\n    matching_calls:\n      php:\n        - callee: {selector: =x}\n",
     "m{  0 php:(count+cost - [=x])}", ""},
    {"null entries", "metrics:\n  m:\n    matching_calls:\n      php:\n        -\n  n:\n", "m{  0 php:(count+cost - -)}n{  0}",
     ""},
    {"quoted true timeline", "metrics:\n  m:\n    timeline: 'true'\n", "m{  1}", ""},
    {"empty timeline", "metrics:\n  m:\n    timeline: ''\n", "m{  0}", ""},
    {"cost-only", "metrics:\n  m:\n    matching_calls: {php: [{contrib: cost-only, callee: =f}]}\n",
     "m{  0 php:(cost-only - [=f])}", ""},
    {"argument index forms", "metrics:\n  m:\n    matching_calls: {php: [{callee: {selector: =f, argument: {0x2: x}}}]}\n",
     "m{  0 php:(count+cost - [=f]{2:x})}", ""},
    {"last key wins", "metrics:\n  m:\n    layer: a\n    layer: b\n", "m{ b 0}", ""},
    {"unknown keys ignored", "version: 2\nmetrics:\n  m:\n    color: red\n    matching_calls:\n      php:\n        - weight: 3\n",
     "m{  0 php:(count+cost - -)}", ""},
    {"language case kept", "metrics:\n  m:\n    matching_calls:\n      PHP: [{callee: =f}]\n",
     "m{  0 PHP:(count+cost - [=f])}", ""},
    {"merge keys",
     "base: &base\n  timeline: true\n  layer: x\nmetrics:\n  m:\n    <<: *base\n    layer: y\n",
     "m{ y 1}", ""},
    {"merge list, first wins",
     "a: &a {layer: a}\nb: &b {layer: b, timeline: true}\nmetrics:\n  m:\n    <<: [*a, *b]\n", "m{ a 1}", ""},

    {"record without key", "metrics:\n  - key: a\n  - layer: a\n", "",
     "The attribute \"key\" must be set for path \"metrics\""},
    {"record with empty key", "metrics:\n  - key: ''\n", "",
     "The attribute \"key\" must be set for path \"metrics\""},
    {"null record", "metrics:\n  - key: a\n  -\n", "", "The attribute \"key\" must be set for path \"metrics\""},
    {"duplicate key", "metrics:\n  - key: sql\n  - key: sql\n", "", "An entry already exists for key \"sql\""},
    {"timeline yes", "metrics:\n  m:\n    timeline: yes\n", "", "\"yes\" is not a valid timeline value"},
    {"timeline True", "metrics:\n  m:\n    timeline: True\n", "", "\"True\" is not a valid timeline value"},
    {"bad contrib", "metrics:\n  m:\n    matching_calls: {php: [{contrib: count}]}\n", "",
     "\"count\" is not a valid contribution type"},
    {"two arguments", "metrics:\n  m:\n    matching_calls: {php: [{callee: {selector: =f, argument: {1: a, 2: b}}}]}\n",
     "", "Invalid argument selector definition: only one can be used"},
    {"sequence failure reports the mapping error", "metrics:\n  - key: a\n    timeline: yes\n", "",
     "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into a mapping of metrics"},
    {"metrics scalar", "metrics: many\n", "",
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `many` into a mapping of metrics"},
    {"document not a mapping", "- a\n", "",
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into the project configuration"},
    {"matcher sequence", "metrics:\n  m:\n    matching_calls: {php: [{callee: [=f]}]}\n", "",
     "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into a matcher"},
    {"selector mapping", "metrics:\n  m:\n    matching_calls: {php: [{callee: {selector: {a: b}}}]}\n", "",
     "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!map into a list of selectors"},
    {"argument index not a number",
     "metrics:\n  m:\n    matching_calls: {php: [{callee: {selector: =f, argument: {first-argument: a}}}]}\n", "",
     "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `first-a...` into an argument index"},
    {"matching calls not a list", "metrics:\n  m:\n    matching_calls: {php: 3}\n", "",
     "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!int `3` into a list of matching calls"},
    {"bad merge", "metrics:\n  m:\n    <<: 3\n", "", "yaml: line 3: map merge requires map or sequence of maps as the value"},
    {"syntax error", "metrics: [\n", "", "yaml: line 2: end of sequence flow not found"},
};

INSTANTIATE_TEST_SUITE_P(Table, DecodeMetricsTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name;
                           // gtest parameter names may hold only letters, digits and underscores,
                           // so every other character of the case name becomes '_'.
                           for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

}  // namespace
}  // namespace moonquill::agent::probe::configuration
