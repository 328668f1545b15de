// The project's own metrics as its YAML file describes them, and their
// decoding.
//
// Only the top-level key "metrics" is read. It is either a mapping from
// metric name to metric record or a sequence of records that each carry
// their name under "key". Decoding is all or nothing: any error refuses the
// whole document. Unknown keys are ignored; a key given twice keeps its last
// value; merge keys ("<<") are honoured.
//
// Thread safety: the records are plain values; DecodeMetrics may be called
// concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace moonquill::agent::probe::configuration {

// How a matching call contributes to its metric.
enum class Contrib : int {
  kCountCost = 0,  // "count+cost", also when absent
  kCountOnly = 1,  // "count-only"
  kCostOnly = 2,   // "cost-only"
};
std::string_view ContribName(Contrib c);

// Whether the calls of a metric mark time spans.
enum class Timeline : int {
  kUnset = 0,
  kTrue = 1,
  kFalse = 2,
};

// Call-name patterns ("=", "^", "/", "!" prefixes).
using Selector = std::vector<std::string>;

struct Matcher {
  Selector selector;
  // Argument index -> description; at most one entry. The agent only uses
  // the index: the probe records at least that many arguments.
  std::map<int, std::string> argument;
};

struct MatchingCalls {
  Contrib contrib = Contrib::kCountCost;
  std::optional<Matcher> caller;
  std::optional<Matcher> callee;
};

struct Metric {
  std::string key;
  std::string layer;
  Timeline timeline = Timeline::kUnset;
  // Language -> matching calls; absent when the record has no
  // "matching_calls". Language keys are kept as written.
  std::optional<std::map<std::string, std::vector<MatchingCalls>>> matching_calls;
};

// Metric name -> record.
using Metrics = std::map<std::string, Metric>;

// A sequence of metrics with a record whose "key" is missing or empty.
extern const Error kNoKeyAttributeForMetricError;

// The metrics of a project YAML text; an empty document (or one without
// "metrics") gives none. Bounded as ReadYamlDocument is.
Result<Metrics> DecodeMetrics(std::string_view yaml);

}  // namespace moonquill::agent::probe::configuration
