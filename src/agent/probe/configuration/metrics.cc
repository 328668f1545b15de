/*
 * Turns the node tree from ReadYamlDocument into Metrics records. DecodeMetrics finds the
 * top-level "metrics" value and hands it to a chain of Decode helpers, one per record level, from
 * the metric map down to selectors and argument indexes. Each record decoder gets its key/value
 * pairs through MappingPairs, which resolves merge keys, and walks them in order, so a later key
 * overwrites an earlier one and unknown keys fall through. Where two shapes are allowed (mapping
 * or list of metrics, mapping or text matcher, list or text selector), the first shape is tried
 * and its error is kept for when the fallback does not fit. Each helper returns on its first
 * error.
 */
#include "agent/probe/configuration/metrics.h"

#include <utility>

#include <fmt/format.h>

#include "agent/probe/configuration/yaml_document.h"
#include "base/text.h"

namespace moonquill::agent::probe::configuration {

// Returned when a record of the sequence form has an empty key; a null record counts too, since
// its key stays empty.
const Error kNoKeyAttributeForMetricError("The attribute \"key\" must be set for path \"metrics\"");

// Any value other than the two single-contribution kinds reads as "count+cost", kCountCost
// included; DecodeContrib matches texts against these names, so they are also the only accepted
// spellings.
std::string_view ContribName(Contrib c) {
  switch (c) {
    case Contrib::kCountOnly:
      return "count-only";
    case Contrib::kCostOnly:
      return "cost-only";
    case Contrib::kCountCost:
      break;
  }
  return "count+cost";
}

namespace {

using Kind = YamlNode::Kind;
using Pairs = std::vector<std::pair<YamlNodePtr, YamlNodePtr>>;

// Full tags as the reader keeps them for explicitly tagged nodes; plain nodes carry "?" instead.
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

// A missing node, a null value, or a node explicitly tagged !!null counts as absent, and each
// decoder then leaves its target untouched.
bool IsNull(const YamlNodePtr& n) { return !n || n->kind == Kind::kNull || n->tag == kNullTag; }

// How an unmarshal error names the value it could not use: its kind, and for
// a scalar the (shortened) text.
std::string Describe(const YamlNode& n) {
  switch (n.kind) {
    case Kind::kNull:
      return "!!null";
    case Kind::kSequence:
      return "!!seq";
    case Kind::kMapping:
      return "!!map";
    case Kind::kScalar:
      break;
  }
  // Only a plain scalar is guessed as int, bool or float, the way an unquoted value would resolve;
  // a quoted scalar always shows as !!str.
  std::string tag = "!!str";
  if (n.IsPlainScalar()) {
    if (ParseInt(n.value, 0).ok()) {
      tag = "!!int";
    } else if (n.value == "true" || n.value == "false" || n.value == "True" || n.value == "False" ||
               n.value == "TRUE" || n.value == "FALSE") {
      tag = "!!bool";
    } else if (!n.value.empty() && ParseFloat(n.value).ok()) {
      tag = "!!float";
    }
  }
  std::string_view v = n.value;
  // Texts over ten bytes are cut to seven plus an ellipsis, e.g. "first-argument" gives
  // `first-a...`; the loop steps back off UTF-8 continuation bytes so a multibyte character is not
  // split.
  if (v.size() > 10) {
    size_t cut = 7;
    while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{} `{}...`", tag, v.substr(0, cut));
  }
  return fmt::format("{} `{}`", tag, v);
}

Error TypeError(const YamlNode& n, std::string_view target) {
  return Error(fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal {} into {}", n.line, Describe(n),
                           target));
}

bool IsMergeKey(const YamlNode& key) {
  // A merge key is a scalar "<<" that is plain or tagged !!merge; a quoted "<<" carries the tag
  // "!" and stays an ordinary key.
  return key.kind == Kind::kScalar && key.value == "<<" && (key.tag == "?" || key.tag == kMergeTag);
}

// The key/value pairs of a mapping in document order, with the pairs that
// merge keys bring in placed where the merge key stands; among the mappings
// of a merged sequence the first one wins, so they are laid down last to first.
Error CollectPairs(const YamlNode& map, Pairs& out) {
  for (size_t i = 0; i + 1 < map.children.size(); i += 2) {
    const YamlNodePtr& key = map.children[i];
    const YamlNodePtr& value = map.children[i + 1];
    if (!IsMergeKey(*key)) {
      out.emplace_back(key, value);
      continue;
    }
    Error not_a_map(
        fmt::format("yaml: line {}: map merge requires map or sequence of maps as the value", value->line));
    // Merged pairs are spliced in where the merge key stands, so keys written after "<<" override
    // them and keys before it are overridden. For [*a, *b] the sources are b then a, so a's pairs
    // come last and win, as the "merge list, first wins" case shows.
    std::vector<const YamlNode*> sources;
    if (value->kind == Kind::kMapping) {
      sources.push_back(value.get());
    } else if (value->kind == Kind::kSequence) {
      for (auto it = value->children.rbegin(); it != value->children.rend(); ++it) {
        // One non-mapping item refuses the whole merge, even after earlier items were accepted.
        if ((*it)->kind != Kind::kMapping) return not_a_map;
        sources.push_back(it->get());
      }
    } else {
      return not_a_map;
    }
    for (const YamlNode* source : sources) {
      // Recursing lets a merged mapping bring its own merge keys along.
      if (Error err = CollectPairs(*source, out)) return err;
    }
  }
  return {};
}

// Every record decoder goes through here, so merge keys are resolved the same way at each level; a
// non-mapping gives the type error naming target.
Result<Pairs> MappingPairs(const YamlNode& n, std::string_view target) {
  if (n.kind != Kind::kMapping) return TypeError(n, target);
  Pairs pairs;
  if (Error err = CollectPairs(n, pairs)) return err;
  return pairs;
}

// Any scalar reads as its text; a null as the empty text.
Result<std::string> DecodeText(const YamlNodePtr& n) {
  if (IsNull(n)) return std::string();
  if (n->kind != Kind::kScalar) return TypeError(*n, "a text");
  return n->value;
}

// The field name a key of a record stands for; keys that are not texts name
// no field.
std::string FieldName(const YamlNode& key) { return key.kind == Kind::kScalar ? key.value : std::string(); }

// Only the exact texts "true" and "false", quoted or not, are accepted, so "True" and "yes" are
// refused; an empty text sets kUnset, and a null leaves out unchanged.
Error DecodeTimeline(const YamlNodePtr& n, Timeline& out) {
  if (IsNull(n)) return {};
  auto text = DecodeText(n);
  if (!text.ok()) return text.error();
  if (*text == "true") {
    out = Timeline::kTrue;
  } else if (*text == "false") {
    out = Timeline::kFalse;
  } else if (text->empty()) {
    out = Timeline::kUnset;
  } else {
    return Error(fmt::format("\"{}\" is not a valid timeline value", *text));
  }
  return {};
}

Error DecodeContrib(const YamlNodePtr& n, Contrib& out) {
  if (IsNull(n)) return {};
  auto text = DecodeText(n);
  if (!text.ok()) return text.error();
  for (Contrib c : {Contrib::kCountCost, Contrib::kCountOnly, Contrib::kCostOnly}) {
    if (*text == ContribName(c)) {
      out = c;
      return {};
    }
  }
  return Error(fmt::format("\"{}\" is not a valid contribution type", *text));
}

// A sequence of texts, else one text; when neither fits, the sequence's error.
Error DecodeSelector(const YamlNodePtr& n, Selector& out) {
  if (IsNull(n)) return {};
  // Keeps the reason the list form failed, reported when the single-text fallback does not apply
  // either.
  Error seq_err;
  if (n->kind == Kind::kSequence) {
    Selector list;
    // A null item reads as an empty selector text rather than failing.
    for (const YamlNodePtr& item : n->children) {
      auto text = DecodeText(item);
      if (!text.ok()) {
        seq_err = text.error();
        break;
      }
      list.push_back(std::move(*text));
    }
    // out is replaced only when every item decoded, so a failed list leaves the earlier selector
    // in place.
    if (!seq_err) {
      out = std::move(list);
      return {};
    }
  } else {
    seq_err = TypeError(*n, "a list of selectors");
  }
  // Any scalar, quoted or tagged, becomes a one-item selector.
  if (n->kind == Kind::kScalar) {
    out = Selector{n->value};
    return {};
  }
  return seq_err;
}

Error DecodeArgument(const YamlNodePtr& n, std::map<int, std::string>& out) {
  if (IsNull(n)) return {};
  auto pairs = MappingPairs(*n, "a mapping of argument indexes");
  if (!pairs.ok()) return pairs.error();
  for (const auto& [key, value] : *pairs) {
    // A key reads as an index only when it is a plain scalar or tagged !!int, so a quoted "1" is
    // refused; base 0 lets a prefixed form such as 0x2 give 2.
    bool integer_form = key->kind == Kind::kScalar && (key->tag == "?" || key->tag == kIntTag);
    auto index = integer_form ? ParseInt(key->value, 0, 32) : Result<int64_t>(Error("not an integer"));
    if (!index.ok()) return TypeError(*key, "an argument index");
    auto text = DecodeText(value);
    if (!text.ok()) return text.error();
    // A repeated index keeps its last description.
    out[static_cast<int>(*index)] = std::move(*text);
  }
  return {};
}

Error DecodeMatcherMapping(const YamlNode& n, Matcher& out) {
  auto pairs = MappingPairs(n, "a matcher");
  if (!pairs.ok()) return pairs.error();
  for (const auto& [key, value] : *pairs) {
    std::string field = FieldName(*key);
    Error err;
    if (field == "selector") {
      err = DecodeSelector(value, out.selector);
    } else if (field == "argument") {
      // Clearing first makes a repeated "argument" key replace the earlier map rather than add to
      // it.
      out.argument.clear();
      err = DecodeArgument(value, out.argument);
    }
    if (err) return err;
  }
  // Checked on the final map, after merges and repeated keys are settled.
  if (out.argument.size() > 1) return Error("Invalid argument selector definition: only one can be used");
  return {};
}

// A mapping, else a plain text (one selector); when neither fits, the
// mapping's error.
Error DecodeMatcher(const YamlNodePtr& n, std::optional<Matcher>& out) {
  if (IsNull(n)) return {};
  Matcher m;
  // The mapping form is tried on every node; for a scalar its type error is dropped in favour of
  // the single-selector form.
  Error map_err = DecodeMatcherMapping(*n, m);
  if (!map_err) {
    out = std::move(m);
    return {};
  }
  if (n->kind == Kind::kScalar) {
    out = Matcher{Selector{n->value}, {}};
    return {};
  }
  return map_err;
}

Error DecodeMatchingCall(const YamlNodePtr& n, MatchingCalls& out) {
  if (IsNull(n)) return {};
  auto pairs = MappingPairs(*n, "a matching call");
  if (!pairs.ok()) return pairs.error();
  for (const auto& [key, value] : *pairs) {
    std::string field = FieldName(*key);
    Error err;
    if (field == "contrib") {
      err = DecodeContrib(value, out.contrib);
    } else if (field == "caller") {
      // Resetting first means a null value clears a caller set by an earlier key.
      out.caller.reset();
      err = DecodeMatcher(value, out.caller);
    } else if (field == "callee") {
      out.callee.reset();
      err = DecodeMatcher(value, out.callee);
    }
    if (err) return err;
  }
  return {};
}

Error DecodeMatchingCallsByLanguage(const YamlNodePtr& n,
                                    std::optional<std::map<std::string, std::vector<MatchingCalls>>>& out) {
  if (IsNull(n)) return {};
  auto pairs = MappingPairs(*n, "a mapping of languages");
  if (!pairs.ok()) return pairs.error();
  std::map<std::string, std::vector<MatchingCalls>> by_language;
  for (const auto& [key, value] : *pairs) {
    // Language names are kept verbatim, so "PHP" and "php" are separate entries; a repeated
    // language keeps its last list.
    auto language = DecodeText(key);
    if (!language.ok()) return language.error();
    std::vector<MatchingCalls> calls;
    // A null list still files the language, with no calls.
    if (!IsNull(value)) {
      if (value->kind != Kind::kSequence) return TypeError(*value, "a list of matching calls");
      for (const YamlNodePtr& item : value->children) {
        MatchingCalls call;
        if (Error err = DecodeMatchingCall(item, call)) return err;
        calls.push_back(std::move(call));
      }
    }
    by_language[std::move(*language)] = std::move(calls);
  }
  out = std::move(by_language);
  return {};
}

Error DecodeMetric(const YamlNodePtr& n, Metric& out) {
  if (IsNull(n)) return {};
  auto pairs = MappingPairs(*n, "a metric");
  if (!pairs.ok()) return pairs.error();
  for (const auto& [key, value] : *pairs) {
    std::string field = FieldName(*key);
    Error err;
    if (field == "key") {
      auto text = DecodeText(value);
      // A null "key" or "layer" reads as the empty text.
      if (text.ok()) out.key = std::move(*text);
      err = text.error();
    } else if (field == "layer") {
      auto text = DecodeText(value);
      if (text.ok()) out.layer = std::move(*text);
      err = text.error();
    } else if (field == "timeline") {
      err = DecodeTimeline(value, out.timeline);
    } else if (field == "matching_calls") {
      // A null value leaves matching_calls absent, while an empty mapping makes it present and
      // empty.
      out.matching_calls.reset();
      err = DecodeMatchingCallsByLanguage(value, out.matching_calls);
    }
    if (err) return err;
  }
  return {};
}

Error DecodeMetricMapping(const YamlNode& n, Metrics& out) {
  auto pairs = MappingPairs(n, "a mapping of metrics");
  if (!pairs.ok()) return pairs.error();
  for (const auto& [key, value] : *pairs) {
    auto name = DecodeText(key);
    if (!name.ok()) return name.error();
    Metric metric;
    if (Error err = DecodeMetric(value, metric)) return err;
    // The record is filed under the mapping key, not its "key" field, which is kept as written; a
    // repeated name keeps the last record.
    out[std::move(*name)] = std::move(metric);
  }
  return {};
}

Error DecodeMetricSequence(const YamlNode& n, std::vector<Metric>& out) {
  if (n.kind != Kind::kSequence) return TypeError(n, "a list of metrics");
  for (const YamlNodePtr& item : n.children) {
    Metric metric;
    if (Error err = DecodeMetric(item, metric)) return err;
    out.push_back(std::move(metric));
  }
  return {};
}

Result<Metrics> DecodeMetricsValue(const YamlNodePtr& n) {
  Metrics metrics;
  if (IsNull(n)) return metrics;
  // Only if the mapping form fails is the sequence form tried; if that fails too, the mapping's
  // error is reported.
  Error map_err = DecodeMetricMapping(*n, metrics);
  if (!map_err) return metrics;
  std::vector<Metric> list;
  if (DecodeMetricSequence(*n, list)) return map_err;
  // Every key is checked before any duplicate, so a missing key is reported even when a duplicate
  // comes earlier.
  for (const Metric& m : list) {
    if (m.key.empty()) return kNoKeyAttributeForMetricError;
  }
  // The failed mapping attempt may have filled metrics partly, so it is emptied before the
  // sequence records are filed.
  metrics.clear();
  for (Metric& m : list) {
    std::string name = m.key;
    // Unlike the mapping form, a second record with the same key refuses the document instead of
    // replacing the first.
    if (metrics.count(name)) return Error(fmt::format("An entry already exists for key {}", Quote(name)));
    metrics.emplace(std::move(name), std::move(m));
  }
  return metrics;
}

}  // namespace

// A null or empty document gives no metrics, while a root that is not a mapping is refused.
Result<Metrics> DecodeMetrics(std::string_view yaml) {
  auto root = ReadYamlDocument(yaml);
  if (!root.ok()) return root.error();
  if (IsNull(*root)) return Metrics{};
  auto pairs = MappingPairs(**root, "the project configuration");
  if (!pairs.ok()) return pairs.error();
  YamlNodePtr metrics;
  for (const auto& [key, value] : *pairs) {
    // A repeated "metrics" key keeps its last value; with none, the null pointer decodes to no
    // metrics.
    if (FieldName(*key) == "metrics") metrics = value;
  }
  return DecodeMetricsValue(metrics);
}

}  // namespace moonquill::agent::probe::configuration
