// The agent specification: what probes must instrument, which tagging rules
// apply, how hard to prune, and which master key vouches for the service's
// keys; read from a local JSON file and from the service.
//
// JSON keys match the fields without regard to letter case, in document
// order, the last match winning; unknown keys are ignored and absent keys
// keep the defaults. Integers refuse fractions.
//
// Thread safety: a SpecConfig is a plain value. The program-wide instance is
// published as an immutable snapshot (default_spec.h); change a copy, never
// an instance that other tasks may read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace moonquill::agent::graph {
class Tagger;
class Transformer;
}  // namespace moonquill::agent::graph

namespace moonquill::agent::app {

// Function name -> number of arguments the probe records.
using InstrumentedFunctionsList = std::map<std::string, int>;
// Call selectors that mark time spans.
using TimespanSelectorList = std::vector<std::string>;
// Tag name -> call-name patterns.
using TaggingRules = std::map<std::string, std::vector<std::string>>;

struct PrunerConfig {
  std::vector<std::string> Keep;  // "keep"
  double Ratio = 0;               // "Ratio"
  int64_t MaxEventsPerMetric = 100;  // "MaxEventsPerMetric"
};

// MaxEventsPerMetric in the range of the limiter's count (a larger value
// keeps every pair anyway).
int MaxEventsOf(const PrunerConfig& pruner);

// Largest local specification file read, in bytes.
inline constexpr size_t kMaxSpecFileBytes = 16 << 20;

class SpecConfig {
 public:
  std::string MasterPublicKey;  // "master-public-key"
  PrunerConfig Pruner;          // "pruner"
  // Per language: "fn-args", "timespan", "tags-rules".
  std::map<std::string, InstrumentedFunctionsList> InstrumentedFunctions;
  std::map<std::string, TimespanSelectorList> TimespanSelectors;
  std::map<std::string, TaggingRules> Tags;

  // Decodes the JSON text into a new instance with the defaults; languages
  // are not completed (callers run buildLanguages). Errors are the
  // decoder's, e.g. "json: cannot unmarshal string into field pruner.Ratio
  // of type float".
  static Result<SpecConfig> FromJson(std::string_view json);

  const std::vector<std::string>& Languages() const { return languages_; }
  bool IsEmpty() const { return languages_.empty(); }

  // The tagger of one language from its tagging rules; a language without
  // rules tags nothing. A refused pattern gives "Error while processing tag
  // patterns: [<patterns>] - <pattern>: <reason>".
  Result<std::shared_ptr<const graph::Tagger>> Tagger(std::string_view language) const;

  // The standard chain for this instance: anonymiser, threshold-header
  // limiter (MaxEventsPerMetric), pruner (Ratio, Keep, 100 nodes).
  std::shared_ptr<const graph::Transformer> Transformer() const;

  // Lays the local specification `other` into this one: master key taken
  // (even empty), functions set, selectors appended, new patterns and keep
  // entries appended, languages joined. Ratio, MaxEventsPerMetric and the
  // lifetime stay.
  void Merge(const SpecConfig& other);

  // Copies this instance's non-empty values over `target`: master key, keep
  // list, and each non-empty per-language map as a whole.
  void Sync(SpecConfig& target) const;

  // Adds every language of "fn-args" and "tags-rules" not listed yet.
  void buildLanguages();

  Duration lastMaxAge() const { return last_max_age_; }
  void setLastMaxAge(Duration d) { last_max_age_ = d; }

 private:
  std::vector<std::string> languages_;
  Duration last_max_age_{0};
};

// The local specification file: "File '<path>' does not exist", "Unable to
// read spec file: <reason>", "Unable to decode spec file: <reason>".
Result<SpecConfig> ReadSpecFromFile(const std::string& path);

// Installs spec.MasterPublicKey, when not empty, as the master public key.
// Error: "Error while replacing default master public key with '<key>':
// <reason>"; the previous key then stays.
Error UpdateMasterPublicKey(const SpecConfig& spec);

}  // namespace moonquill::agent::app
