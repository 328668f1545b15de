/*
 * Builds tagging rules from pattern strings and a tagger that runs them. NewTaggerFunc picks the
 * test from the pattern's first character and captures the tag and the rest of the pattern in a
 * closure that returns the tag or "". Regular expressions are compiled once, and every copy of the
 * rule shares the result. RuleTagger normalises a name once, runs the rules in order and keeps
 * each non-empty answer; none of these objects changes after construction.
 */
#include "agent/graph/tagger.h"

#include <re2/re2.h>

#include <algorithm>

#include "agent/graph/call_name.h"

namespace moonquill::agent::graph {

const Error kErrPatternEmpty("Pattern length must be at least one character");

namespace {

class RuleTagger final : public Tagger {
 public:
  explicit RuleTagger(std::vector<TaggerFunc> rules) : rules_(std::move(rules)) {}
  // normalizeCall runs once per name, and every rule sees the same normalised text.
  Tags Tag(std::string_view name) const override {
    Tags tags;
    std::string normal = normalizeCall(name);
    for (const TaggerFunc& rule : rules_) {
      std::string tag = rule(normal);
      // Empty results are dropped here, whereas TaggerFunc::Tag keeps them.
      if (!tag.empty()) tags.push_back(std::move(tag));
    }
    return tags;
  }

 private:
  const std::vector<TaggerFunc> rules_;
};

// The reasons of compile errors, in the words users of RE2-syntax patterns
// know from the service's other tools.
std::string_view RegexpReason(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape: return "invalid escape sequence";
    case RE2::ErrorBadCharClass: return "invalid character class";
    case RE2::ErrorBadCharRange: return "invalid character class range";
    case RE2::ErrorMissingBracket: return "missing closing ]";
    case RE2::ErrorMissingParen: return "missing closing )";
    case RE2::ErrorUnexpectedParen: return "unexpected )";
    case RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize: return "invalid repeat count";
    case RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8: return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture: return "invalid named capture";
    case RE2::ErrorPatternTooLarge: return "expression too large";
    default: return "unexpected error";
  }
}

Result<std::shared_ptr<const RE2>> CompileRegexp(std::string_view pattern) {
  RE2::Options options;
  // Failures are then reported only through the returned Error, not logged by RE2.
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    // error_arg is the offending fragment, e.g. "(abc" for the pattern "/(abc".
    return Error("error parsing regexp: " + std::string(RegexpReason(re->error_code())) + ": `" +
                 re->error_arg() + "`");
  }
  return std::shared_ptr<const RE2>(std::move(re));
}

}  // namespace

// Sorting is in place, so the object stays sorted afterwards; an empty list gives "".
std::string Tags::String() {
  std::sort(begin(), end());
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += '+';
    out += (*this)[i];
  }
  return out;
}

Tags TaggerFunc::Tag(std::string_view name) const { return Tags{fn_(name)}; }

std::string NoOpTagger(std::string_view) { return {}; }

Result<TaggerFunc> NewTaggerFunc(std::string tag, std::string_view pattern) {
  // Checked first because pattern[0] below needs one character.
  if (pattern.empty()) return kErrPatternEmpty;
  // `arg` may be empty: "=" then tags only the empty name and "^" tags every name.
  std::string arg(pattern.substr(1));
  switch (pattern[0]) {
    case '^':
      return TaggerFunc([tag, arg](std::string_view name) {
        return name.starts_with(arg) ? tag : std::string();
      });
    case '=':
      return TaggerFunc([tag, arg](std::string_view name) {
        return name == arg ? tag : std::string();
      });
    case '/':
    case '!': {
      auto re = CompileRegexp(arg);
      if (!re.ok()) return re.error();
      bool want = pattern[0] == '/';
      // Copying the shared_ptr lets copies of the rule share one compiled RE2; PartialMatch finds
      // the expression anywhere in the name unless it is anchored.
      return TaggerFunc([tag, re = *re, want](std::string_view name) {
        bool found = RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *re);
        return found == want ? tag : std::string();
      });
    }
    default:
      // The message carries the pattern less its first character, so "~foo" reports "foo" and "x"
      // reports nothing after the colon.
      return Error("Unrecognized pattern matching function: " + arg);
  }
}

std::shared_ptr<const Tagger> NewTagger(std::vector<TaggerFunc> rules) {
  return std::make_shared<const RuleTagger>(std::move(rules));
}

const std::shared_ptr<const Tagger>& NoOpTaggerInstance() {
  // Built on the first call and never deleted, so the reference stays valid for the rest of the
  // process; RuleTagger drops the rule's "" result, so this instance never tags anything.
  static const auto* const instance =
      new std::shared_ptr<const Tagger>(NewTagger({TaggerFunc(NoOpTagger)}));
  return *instance;
}

}  // namespace moonquill::agent::graph
