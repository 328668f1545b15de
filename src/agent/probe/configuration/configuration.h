// The configuration of one profile: the specification for the profile's
// language plus the project's own metrics from its YAML file, turned into
// what the probe must instrument, the tagger of call names, and the
// transformer chain (anonymiser, threshold-header limiter, pruner).
//
// Building never fails: a bad pattern, an unsupported combination or a
// missing language is logged and skipped. Only decoding the YAML can fail,
// and then nothing of it is used.
//
// Thread safety: a Configuration is built once, by the task that handles a
// profile's first request, and is read-only afterwards; its tagger and
// transformer may be used from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/spec_config.h"
#include "agent/graph/tagger.h"
#include "agent/graph/transformer.h"
#include "agent/probe/configuration/metrics.h"
#include "base/error.h"

namespace moonquill::agent::log {
class Logger;
}  // namespace moonquill::agent::log

namespace moonquill::agent::probe::configuration {

class Configuration {
 public:
  // The project's metrics (none without YAML).
  configuration::Metrics Metrics;
  // Function name -> number of arguments the probe records.
  app::InstrumentedFunctionsList InstrumentedFunctions;
  // Selectors of the calls that mark time spans, with their "=" or "^".
  std::vector<std::string> TimespanSelectors;
  // The specification's tags, then the metrics' tags.
  std::shared_ptr<const graph::Tagger> Tagger;
  std::shared_ptr<const graph::Transformer> Transformer;

  // The names the pruner keeps, sorted.
  const std::vector<std::string>& keepList() const { return keep_list_; }

  // A one-line description, for trace logs.
  std::string String() const;

  // Fills the fields after Metrics from `spec` (may be null: its parts are
  // then empty) and Metrics. `language` is the profile's language as the
  // request names it; `logger` (may be null) gets the build's complaints.
  void build(const app::SpecConfig* spec, std::string_view language, log::Logger* logger);

 private:
  std::vector<std::string> keep_list_;
};

// A configuration and, when the YAML was refused, why; the configuration is
// then the one from the specification alone.
struct ParsedConfiguration {
  std::shared_ptr<const Configuration> configuration;
  Error error;
};

// The configuration from the project YAML and the specification. An empty
// document gives the specification's configuration and no error.
ParsedConfiguration NewFromYaml(std::string_view yaml, const app::SpecConfig* spec, std::string_view language,
                                log::Logger* logger);

// The configuration from the specification alone.
std::shared_ptr<const Configuration> New(const app::SpecConfig* spec, std::string_view language,
                                         log::Logger* logger);

}  // namespace moonquill::agent::probe::configuration
