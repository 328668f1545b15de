// Tags and the taggers that give the tags of a call name.
//
// Tagging rules come from the agent specification and the project YAML; a
// rule is a tag and a pattern whose first character picks the test:
//   "=text"   the name equals text
//   "^text"   the name begins with text
//   "/regexp" the regular expression (RE2 syntax) matches in the name
//   "!regexp" the regular expression does not match in the name
//
// Thread safety: taggers are immutable once built; Tag may be called from
// any number of threads at once (one tagger serves many profiles).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace moonquill::agent::graph {

// The tags of one node.
class Tags : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  // Sorts the tags in place (byte order) and joins them with "+".
  std::string String();
};

class Tagger {
 public:
  virtual ~Tagger() = default;
  virtual Tags Tag(std::string_view name) const = 0;
};

// One rule: gives one tag text for a name, "" for none.
class TaggerFunc final : public Tagger {
 public:
  using Fn = std::function<std::string(std::string_view)>;
  TaggerFunc(Fn fn) : fn_(std::move(fn)) {}  // NOLINT: a function is a rule
  std::string operator()(std::string_view name) const { return fn_(name); }
  // A one-element list holding the rule's result, "" included.
  Tags Tag(std::string_view name) const override;

 private:
  Fn fn_;
};

// The rule that never tags.
std::string NoOpTagger(std::string_view name);

extern const Error kErrPatternEmpty;  // "Pattern length must be at least one character"

// A rule giving `tag` for the names that `pattern` selects. Errors: an empty
// pattern, an unknown first character ("Unrecognized pattern matching
// function: <pattern less its first character>"), a regular expression
// that does not compile ("error parsing regexp: <reason>: `<fragment>`").
Result<TaggerFunc> NewTaggerFunc(std::string tag, std::string_view pattern);

// The standard tagger: normalises the name (normalizeCall), then asks every
// rule in order and keeps the non-empty results, duplicates included.
std::shared_ptr<const Tagger> NewTagger(std::vector<TaggerFunc> rules);

// The tagger over the single rule NoOpTagger: one program-wide instance.
const std::shared_ptr<const Tagger>& NoOpTaggerInstance();

}  // namespace moonquill::agent::graph
