/*
 * Turns a profile's specification and its decoded project metrics into the probe's settings: the
 * functions whose arguments are recorded, the time-span selectors, the call-name tagger, the
 * pruner's keep list and the transformer chain. Configuration::build makes a Builder over the
 * metrics, the specification and the language, then asks it for each product in turn. Each Builder
 * method walks every metric's matching calls for the lower-cased language on its own, so several
 * passes can report the same metric that lacks that language. The keep list is stored before the
 * transformer is made, since the transformer is given it. NewFromYaml decodes first and falls back
 * to New, the specification alone, when decoding fails.
 */
#include "agent/probe/configuration/configuration.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "agent/graph/anonymizer.h"
#include "agent/log/log.h"
#include "base/text.h"

namespace moonquill::agent::probe::configuration {

namespace {

// Events per metric the transformer gets when there is no specification; with one,
// app::MaxEventsOf of its pruner decides.
constexpr int kDefaultMaxEventsPerMetric = 100;

// A leading '=' names one function exactly; only such selectors can ask for arguments, and the
// rest of the string is the function name.
bool IsEquals(std::string_view selector) { return !selector.empty() && selector[0] == '='; }
// Selectors with '=' or '^' keep that first character in the time-span list but lose it in the
// keep list.
bool IsEqualsOrPrefix(std::string_view selector) {
  return !selector.empty() && (selector[0] == '=' || selector[0] == '^');
}

// An absent matcher gives an empty list, so the loops need no check; the empty Selector is
// allocated once and never freed, so the returned reference stays valid for the rest of the
// program.
const Selector& SelectorsOf(const std::optional<Matcher>& m) {
  static const Selector* const kNone = new Selector();
  return m ? m->selector : *kNone;
}

// The specification's tagger and the metrics' tagger, asked in that order.
class ProfileTagger final : public graph::Tagger {
 public:
  ProfileTagger(std::shared_ptr<const graph::Tagger> original, std::shared_ptr<const graph::Tagger> custom)
      : original_(std::move(original)), custom_(std::move(custom)) {}

  // Tags from the specification's tagger come first, when there is one, then the metrics' tags,
  // duplicates kept. custom_ is called without a null check, so it must be set; Builder::Tagger
  // always passes one. Example: db on ^PDO plus a metric sql on =PDO::query gives PDO::query [db,
  // sql].
  graph::Tags Tag(std::string_view name) const override {
    graph::Tags tags;
    if (original_) tags = original_->Tag(name);
    graph::Tags more = custom_->Tag(name);
    tags.insert(tags.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return tags;
  }

 private:
  std::shared_ptr<const graph::Tagger> original_;
  std::shared_ptr<const graph::Tagger> custom_;
};

// The logger's operations, skipped when there is none. What they name
// comes from the project's YAML, which the probe sent: it is logged with
// its control characters shown.
struct BuildLog {
  log::Logger* logger;

  template <typename... Args>
  void Warning(fmt::format_string<Args...> format, Args&&... args) const {
    // The message is formatted only when there is a logger, and is passed as the argument of "{}"
    // so braces in YAML text are not read as format fields.
    if (logger) logger->Warningf("{}", log::Visible(fmt::format(format, std::forward<Args>(args)...)));
  }
  template <typename... Args>
  void Error(fmt::format_string<Args...> format, Args&&... args) const {
    if (logger) logger->Errorf("{}", log::Visible(fmt::format(format, std::forward<Args>(args)...)));
  }
};

class Builder {
 public:
  // metrics is held by reference and must outlive the builder. The specification's maps are looked
  // up with the language as given, but matching_calls keys only with its lower-cased form.
  Builder(const configuration::Metrics& metrics, const app::SpecConfig* spec, std::string_view language,
          log::Logger* logger)
      : metrics_(metrics), spec_(spec), language_(language), yaml_language_(ToLower(language)), log_{logger} {}

  // Starts from a copy of the specification's argument counts for the language, then raises each
  // function to the highest argument index any =-selector of a callee or caller asks for; a count
  // never falls. Example: specification PDO::query:3 with YAML argument {1: ...} stays 3; with 0
  // it becomes 1. A =-selector with no arguments adds nothing.
  app::InstrumentedFunctionsList InstrumentedFunctions() const {
    app::InstrumentedFunctionsList functions;
    if (spec_) {
      auto it = spec_->InstrumentedFunctions.find(language_);
      if (it != spec_->InstrumentedFunctions.end()) functions = it->second;
    }
    for (const auto& [name, metric] : metrics_) {
      if (!metric.matching_calls) continue;
      const std::vector<MatchingCalls>* calls = CallsOf(metric);
      if (!calls) {
        log_.Warning("No matching calls definition found for {} with language {}", name, Quote(yaml_language_));
        continue;
      }
      for (const MatchingCalls& call : *calls) {
        for (const std::optional<Matcher>* matcher : {&call.callee, &call.caller}) {
          if (!*matcher) continue;
          for (const std::string& selector : (*matcher)->selector) {
            // The error is logged once per non-= selector of a matcher that has arguments; that
            // selector is skipped either way.
            if (!IsEquals(selector)) {
              if (!(*matcher)->argument.empty()) {
                log_.Error(
                    "\"Only =-equals selectors are supported in the metrics.{}.matching_calls.{}...argument "
                    "definition.\"",
                    name, yaml_language_);
              }
              continue;
            }
            std::string function = selector.substr(1);
            for (const auto& entry : (*matcher)->argument) {
              int index = entry.first;
              auto found = functions.find(function);
              // Keeps the larger index; a function first seen here takes the index itself.
              if (found == functions.end() || found->second < index) functions[function] = index;
            }
          }
        }
      }
    }
    return functions;
  }

  // The specification's selectors for the language come first, then the '='/'^' callee selectors
  // of metrics whose resolved time-line is true, prefix kept and nothing deduplicated. Callers are
  // ignored, and a missing language is passed over without a log.
  std::vector<std::string> TimespanSelectors() const {
    std::vector<std::string> selectors;
    if (spec_) {
      auto it = spec_->TimespanSelectors.find(language_);
      if (it != spec_->TimespanSelectors.end()) selectors = it->second;
    }
    for (const auto& [name, metric] : metrics_) {
      if (!metric.matching_calls || ResolvedTimeline(name) != Timeline::kTrue) continue;
      const std::vector<MatchingCalls>* calls = CallsOf(metric);
      if (!calls) continue;
      for (const MatchingCalls& call : *calls) {
        for (const std::string& selector : SelectorsOf(call.callee)) {
          if (IsEqualsOrPrefix(selector)) selectors.push_back(selector);
        }
      }
    }
    return selectors;
  }

  // A specification tagger that fails to build is dropped without a log. Only count-cost calls
  // give rules, one per callee selector, named after the metric; a call with callers gives none
  // and instead a warning per pair, callee outer and caller inner.
  std::shared_ptr<const graph::Tagger> Tagger() const {
    std::shared_ptr<const graph::Tagger> original;
    if (spec_) {
      auto tagger = spec_->Tagger(language_);
      if (tagger.ok()) original = std::move(*tagger);
    }
    std::vector<graph::TaggerFunc> rules;
    for (const auto& [name, metric] : metrics_) {
      if (!metric.matching_calls) continue;
      const std::vector<MatchingCalls>* calls = CallsOf(metric);
      if (!calls) {
        log_.Error("No matching calls definition found for {} with language {}", name, Quote(yaml_language_));
        continue;
      }
      for (const MatchingCalls& call : *calls) {
        if (call.contrib != Contrib::kCountCost) continue;
        const Selector& callers = SelectorsOf(call.caller);
        for (const std::string& callee : SelectorsOf(call.callee)) {
          if (callers.empty()) {
            // An unreadable pattern is logged and skipped; the call's other selectors still give
            // rules.
            auto rule = graph::NewTaggerFunc(name, callee);
            if (!rule.ok()) {
              log_.Error("Error while processing tag patterns: {} - {}: {}", name, callee, rule.error().message());
              continue;
            }
            rules.push_back(std::move(*rule));
            continue;
          }
          for (const std::string& caller : callers) {
            log_.Warning("Encountered a [caller, callee] tagging rules, this is not supported yet: [{}, {}] in {}",
                         caller, callee, name);
          }
        }
      }
    }
    return std::make_shared<ProfileTagger>(std::move(original), graph::NewTagger(std::move(rules)));
  }

  // The set sorts and deduplicates: the specification's keep names plus the '='/'^' selectors,
  // without their first character, of every call not turned into a tag rule. A count-cost call
  // without callers goes to the tagger instead, so its names are not kept.
  std::vector<std::string> KeepList() const {
    std::set<std::string> keep;
    if (spec_) keep.insert(spec_->Pruner.Keep.begin(), spec_->Pruner.Keep.end());
    for (const auto& [name, metric] : metrics_) {
      if (!metric.matching_calls) continue;
      const std::vector<MatchingCalls>* calls = CallsOf(metric);
      if (!calls) {
        log_.Error("No matching calls definition found for {} with language {}", name, Quote(yaml_language_));
        continue;
      }
      for (const MatchingCalls& call : *calls) {
        const Selector& callers = SelectorsOf(call.caller);
        if (callers.empty() && call.contrib == Contrib::kCountCost) continue;
        for (const std::string& callee : SelectorsOf(call.callee)) {
          if (IsEqualsOrPrefix(callee)) keep.insert(callee.substr(1));
          // Callers are visited inside the callee loop, so a call without callee selectors adds
          // none of its callers, as with caller =lonely in the tests.
          for (const std::string& caller : callers) {
            if (IsEqualsOrPrefix(caller)) keep.insert(caller.substr(1));
          }
        }
      }
    }
    // Byte order, so upper case sorts first: Pre before bar.
    return {keep.begin(), keep.end()};
  }

 private:
  // Requires matching_calls to be set, which every caller checks first; null when there is no
  // entry for the lower-cased language.
  const std::vector<MatchingCalls>* CallsOf(const Metric& metric) const {
    auto it = metric.matching_calls->find(yaml_language_);
    return it == metric.matching_calls->end() ? nullptr : &it->second;
  }

  // A metric's own time-line, else the one of the metric its layer names,
  // followed until a metric sets one; a missing, self-naming or circular
  // layer ends the walk unset.
  Timeline ResolvedTimeline(const std::string& name) const {
    // visited ends a ring: a with layer b and b with layer a returns unset on reaching a again.
    std::set<std::string> visited;
    std::string current = name;
    while (true) {
      auto it = metrics_.find(current);
      if (it == metrics_.end() || !visited.insert(current).second) return Timeline::kUnset;
      const Metric& m = it->second;
      // A metric's own setting beats its layer's: timeline false with layer b gives false even
      // when b is true.
      if (m.timeline != Timeline::kUnset) return m.timeline;
      if (m.layer.empty() || m.layer == current) return Timeline::kUnset;
      current = m.layer;
    }
  }

  const configuration::Metrics& metrics_;
  const app::SpecConfig* spec_;
  std::string language_;
  std::string yaml_language_;
  BuildLog log_;
};

}  // namespace

// A metric lacking the language can log three times: a warning from the argument pass and errors
// from the tagger and keep-list passes.
void Configuration::build(const app::SpecConfig* spec, std::string_view language, log::Logger* logger) {
  Builder b(Metrics, spec, language, logger);
  InstrumentedFunctions = b.InstrumentedFunctions();
  TimespanSelectors = b.TimespanSelectors();
  Tagger = b.Tagger();
  // Must be set before the transformer, which receives keep_list_.
  keep_list_ = b.KeepList();
  // Without a specification the pruner ratio is 0.
  Transformer = graph::NewStandardTransformer(spec ? app::MaxEventsOf(spec->Pruner) : kDefaultMaxEventsPerMetric,
                                              spec ? spec->Pruner.Ratio : 0, keep_list_);
}

// Gives e.g. {Metrics:[m] InstrumentedFunctions:map[f:1] TimespanSelectors:[=f] keepList:[f]}; the
// doubled braces print literal ones.
std::string Configuration::String() const {
  std::vector<std::string> names;
  for (const auto& entry : Metrics) names.push_back(entry.first);
  std::vector<std::string> functions;
  for (const auto& [name, count] : InstrumentedFunctions) functions.push_back(fmt::format("{}:{}", name, count));
  return fmt::format("{{Metrics:[{}] InstrumentedFunctions:map[{}] TimespanSelectors:[{}] keepList:[{}]}}",
                     fmt::join(names, " "), fmt::join(functions, " "), fmt::join(TimespanSelectors, " "),
                     fmt::join(keep_list_, " "));
}

ParsedConfiguration NewFromYaml(std::string_view yaml, const app::SpecConfig* spec, std::string_view language,
                                log::Logger* logger) {
  auto metrics = DecodeMetrics(yaml);
  // On a decoding error the whole YAML is dropped and the specification's configuration is
  // returned with the error.
  if (!metrics.ok()) return {New(spec, language, logger), metrics.error()};
  auto config = std::make_shared<Configuration>();
  config->Metrics = std::move(*metrics);
  config->build(spec, language, logger);
  return {std::move(config), {}};
}

std::shared_ptr<const Configuration> New(const app::SpecConfig* spec, std::string_view language,
                                         log::Logger* logger) {
  // Metrics stays empty, so every product comes from the specification alone.
  auto config = std::make_shared<Configuration>();
  config->build(spec, language, logger);
  return config;
}

}  // namespace moonquill::agent::probe::configuration
