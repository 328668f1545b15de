/*
 * Decodes the agent specification from JSON into a SpecConfig, builds per-language taggers and the
 * standard transformer from it, and combines instances. Merge lays a local file over the current
 * instance, and Sync copies non-empty values over a target. Decoding does not fill the language
 * list: ReadSpecFromFile and Merge run buildLanguages after the maps change, and Sync leaves that
 * to the caller. UpdateMasterPublicKey passes a non-empty key to the signing package.
 */
#include "agent/app/spec_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "agent/graph/anonymizer.h"
#include "agent/graph/tagger.h"
#include "agent/sign/sign.h"
#include "base/file.h"
#include "base/json.h"

namespace moonquill::agent::app {

namespace {

// n starts at the current value, so a value that the integer decoder leaves untouched (a null, in
// the tests) writes back what was there. A value that fits int64 but not int, such as 3000000000,
// is refused with the same type error as a fraction.
Error DecodeCount(const Json& v, int* out, const std::string& path) {
  int64_t n = *out;
  if (Error err = DecodeInt(v, &n, path)) return err;
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
    return JsonTypeError(v, path, "int");
  }
  *out = static_cast<int>(n);
  return {};
}

Error DecodeTextList(const Json& v, std::vector<std::string>* out, const std::string& path) {
  return DecodeList<std::string>(v, out, path, DecodeText);
}

// Each count goes through DecodeCount, so an error names the path down to the function, e.g.
// fn-args.php.f.
Error DecodeFunctions(const Json& v, InstrumentedFunctionsList* out, const std::string& path) {
  return DecodeMap<int>(v, out, path, DecodeCount);
}

Error DecodeTaggingRules(const Json& v, TaggingRules* out, const std::string& path) {
  return DecodeMap<std::vector<std::string>>(v, out, path, DecodeTextList);
}

Error DecodePruner(const Json& v, PrunerConfig* p, const std::string& path) {
  return JsonRecord()
      .Field("keep", [p](const Json& j, const std::string& at) { return DecodeTextList(j, &p->Keep, at); })
      .Field("Ratio", [p](const Json& j, const std::string& at) { return DecodeFloat(j, &p->Ratio, at); })
      .Field("MaxEventsPerMetric",
             [p](const Json& j, const std::string& at) { return DecodeInt(j, &p->MaxEventsPerMetric, at); })
      .Decode(v, path);
}

// The root is decoded with no path, so a document that is not an object is reported at "(value)".
// Each per-language map is a DecodeMap whose element decoder extends the path with the language
// and the key.
Error DecodeSpec(const Json& v, SpecConfig* s) {
  return JsonRecord()
      .Field("master-public-key",
             [s](const Json& j, const std::string& at) { return DecodeText(j, &s->MasterPublicKey, at); })
      .Field("pruner", [s](const Json& j, const std::string& at) { return DecodePruner(j, &s->Pruner, at); })
      .Field("fn-args",
             [s](const Json& j, const std::string& at) {
               return DecodeMap<InstrumentedFunctionsList>(j, &s->InstrumentedFunctions, at, DecodeFunctions);
             })
      .Field("timespan",
             [s](const Json& j, const std::string& at) {
               return DecodeMap<TimespanSelectorList>(j, &s->TimespanSelectors, at, DecodeTextList);
             })
      .Field("tags-rules",
             [s](const Json& j, const std::string& at) {
               return DecodeMap<TaggingRules>(j, &s->Tags, at, DecodeTaggingRules);
             })
      .Decode(v);
}

// Appends the items not yet in list and keeps their order. Each appended item is found by the next
// search, so repeats inside items are dropped too: ["=mysqli_query"] plus ["^PDO",
// "=mysqli_query", "^PDO"] gives ["=mysqli_query", "^PDO"].
void AppendMissing(std::vector<std::string>& list, const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
  }
}

std::string BracketList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace

// Clamps the 64-bit setting into int range, so 5000000000 becomes 2147483647.
int MaxEventsOf(const PrunerConfig& pruner) {
  return static_cast<int>(std::clamp<int64_t>(pruner.MaxEventsPerMetric, std::numeric_limits<int>::min(),
                                              std::numeric_limits<int>::max()));
}

Result<SpecConfig> SpecConfig::FromJson(std::string_view json) {
  auto doc = ParseJson(json, kAnswerLimits);
  if (!doc.ok()) return doc.error();
  SpecConfig spec;
  if (Error err = DecodeSpec(*doc, &spec)) return err;
  return spec;
}

// Rules follow the map order of tag names, then each tag's pattern order. The first pattern that
// NewTaggerFunc refuses ends the build, and the error shows that tag's whole list, e.g. "[^PDO ~x
// =y] - ~x: ...". A language with no rules gets a tagger built from an empty rule list.
Result<std::shared_ptr<const graph::Tagger>> SpecConfig::Tagger(std::string_view language) const {
  std::vector<graph::TaggerFunc> rules;
  auto it = Tags.find(std::string(language));
  if (it != Tags.end()) {
    for (const auto& [tag, patterns] : it->second) {
      for (const std::string& pattern : patterns) {
        auto rule = graph::NewTaggerFunc(tag, pattern);
        if (!rule.ok()) {
          return Error(fmt::format("Error while processing tag patterns: {} - {}: {}", BracketList(patterns), pattern,
                                   rule.error().message()));
        }
        rules.push_back(std::move(*rule));
      }
    }
  }
  return graph::NewTagger(std::move(rules));
}

std::shared_ptr<const graph::Transformer> SpecConfig::Transformer() const {
  return graph::NewStandardTransformer(MaxEventsOf(Pruner), Pruner.Ratio, Pruner.Keep);
}

// Function counts from other overwrite the ones here, and selector lists are appended with repeats
// kept: ["=t"] plus ["=t", "=t"] gives three. A tag new here takes other's list as it is, and an
// existing tag gains only its missing patterns. The language list is rebuilt because the maps may
// have gained new keys.
void SpecConfig::Merge(const SpecConfig& other) {
  MasterPublicKey = other.MasterPublicKey;
  for (const auto& [language, functions] : other.InstrumentedFunctions) {
    InstrumentedFunctionsList& mine = InstrumentedFunctions[language];
    for (const auto& [function, count] : functions) mine[function] = count;
  }
  for (const auto& [language, selectors] : other.TimespanSelectors) {
    TimespanSelectorList& mine = TimespanSelectors[language];
    mine.insert(mine.end(), selectors.begin(), selectors.end());
  }
  for (const auto& [language, rules] : other.Tags) {
    TaggingRules& mine = Tags[language];
    for (const auto& [tag, patterns] : rules) {
      auto it = mine.find(tag);
      if (it == mine.end()) {
        mine.emplace(tag, patterns);
      } else {
        AppendMissing(it->second, patterns);
      }
    }
  }
  AppendMissing(Pruner.Keep, other.Pruner.Keep);
  AppendMissing(languages_, other.languages_);
  buildLanguages();
}

// A non-empty map replaces the target's map whole, so entries that only the target had are lost.
// The target's language list is not touched.
void SpecConfig::Sync(SpecConfig& target) const {
  if (!MasterPublicKey.empty()) target.MasterPublicKey = MasterPublicKey;
  if (!Pruner.Keep.empty()) target.Pruner.Keep = Pruner.Keep;
  if (!InstrumentedFunctions.empty()) target.InstrumentedFunctions = InstrumentedFunctions;
  if (!TimespanSelectors.empty()) target.TimespanSelectors = TimespanSelectors;
  if (!Tags.empty()) target.Tags = Tags;
}

// Only adds, in order of first appearance: fn-args languages in key order, then tag languages.
// Listed languages whose maps are gone stay in the list.
void SpecConfig::buildLanguages() {
  auto add = [this](const std::string& language) {
    if (std::find(languages_.begin(), languages_.end(), language) == languages_.end()) languages_.push_back(language);
  };
  for (const auto& entry : InstrumentedFunctions) add(entry.first);
  for (const auto& entry : Tags) add(entry.first);
}

// stat is used only to single out a missing file. Any other failure falls through to
// ReadFileAtMost, which reports it, e.g. a directory or a file over 16 << 20 = 16777216 bytes.
Result<SpecConfig> ReadSpecFromFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Error(fmt::format("File '{}' does not exist", path));
  }
  auto data = ReadFileAtMost(path, kMaxSpecFileBytes);
  if (!data.ok()) return Error(fmt::format("Unable to read spec file: {}", data.error().message()), data.error());
  auto spec = SpecConfig::FromJson(*data);
  if (!spec.ok()) return Error(fmt::format("Unable to decode spec file: {}", spec.error().message()), spec.error());
  spec->buildLanguages();
  return spec;
}

// An empty key returns success without any call, so the installed key stays.
Error UpdateMasterPublicKey(const SpecConfig& spec) {
  if (spec.MasterPublicKey.empty()) return {};
  Error err = sign::UpdateMasterPublicKey(spec.MasterPublicKey);
  if (!err) return {};
  return Error(fmt::format("Error while replacing default master public key with '{}': {}", spec.MasterPublicKey,
                           err.message()),
               err);
}

}  // namespace moonquill::agent::app
