// The "Cache-Control" header of a response, parsed into its directives.
//
// Parse is lenient: it picks out everything that looks like a directive
// (a letter, then letters, "_" or "-", optional blanks, then optionally "="
// and a quoted or bare value) and skips the text in between, so a malformed
// header yields the directives it can, never an error.
//
// Thread safety: CacheControl is a plain value; const members may be called
// concurrently.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace moonquill::cachecontrol {

using Duration = std::chrono::nanoseconds;

// What the duration accessors give for an absent or unreadable directive.
inline constexpr Duration kNoDuration{-1};

class CacheControl {
 public:
  // Directive name (lower case) to its value text, "" without "=".
  std::map<std::string, std::string> directives;

  bool Public() const { return Has("public"); }
  bool NoStore() const { return Has("no-store"); }
  bool NoTransform() const { return Has("no-transform"); }
  bool OnlyIfCached() const { return Has("only-if-cached"); }
  bool MustRevalidate() const { return Has("must-revalidate"); }
  bool ProxyRevalidate() const { return Has("proxy-revalidate"); }
  // Whether present, and the value text.
  std::pair<bool, std::string> Private() const { return Get("private"); }
  std::pair<bool, std::string> NoCache() const { return Get("no-cache"); }
  // Whole seconds; kNoDuration when absent or not an integer. Counts beyond
  // what a duration can hold saturate.
  Duration MaxAge() const { return Seconds("max-age"); }
  Duration MinFresh() const { return Seconds("min-fresh"); }
  // Present without a value: the largest duration.
  Duration MaxStale() const;

 private:
  bool Has(const std::string& name) const { return directives.count(name) != 0; }
  std::pair<bool, std::string> Get(const std::string& name) const;
  Duration Seconds(const std::string& name) const;
};

CacheControl Parse(std::string_view header);

}  // namespace moonquill::cachecontrol
