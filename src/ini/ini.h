// INI text: named sections of key = value lines, comments, optional
// double-quoted values, and "${NAME}" references to environment variables in
// values.
//
// The reader's rules, which the configuration files that users edit go
// through:
//   - TAB is white space and vanishes everywhere; a blank is an ordinary
//     character, dropped only inside keys and before a value.
//   - "#" or ";" as the first character of a line starts a comment.
//   - "[name]" starts a section; "[" inside is ignored, blanks are kept.
//   - A key runs up to the next "=", across line ends.
//   - A value runs to the line end (CR dropped, trailing blanks kept); a
//     double-quoted text ends it at once, the quotes removed, escapes kept
//     as written; the rest of that line starts the next key.
//   - "${NAME}" in a value is replaced by the variable's value (empty when
//     unset), in one pass: inserted text is not expanded again.
// Reports that do not stop the reading (an unterminated quoted text, a bad
// escape, NUL, invalid UTF-8) go to the report sink, standard error by
// default, as "<input>:line:column: message".
//
// Thread safety: every operation takes the Ini's lock (ReadFrom the write
// lock for the whole parse), so one Ini may be shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace moonquill::ini {

// The largest text ReadFrom accepts.
inline constexpr size_t kMaxTextSize = 4 << 20;

class Ini {
 public:
  Ini();

  // Parses the text into the sections; entries stored before a failure
  // stay. Errors: "While reading a key, got EOF. <input>:2:3" and the like.
  Error ReadFrom(std::string_view text);
  // Reads at most kMaxTextSize bytes; a longer input is an error.
  Error ReadFrom(std::istream& in);

  // "" when the section or the key is absent.
  std::string Get(const std::string& section, const std::string& key) const;
  bool Has(const std::string& section, const std::string& key) const;
  bool HasSection(const std::string& section) const;
  void Set(const std::string& section, const std::string& key, std::string value);
  // A copy of one section's entries (empty when absent).
  std::map<std::string, std::string> Section(const std::string& section) const;

  // The keys of the unnamed section as "key=\"value\"" lines, then every
  // other section with entries as "[name]" and its lines. Returns the bytes
  // written and the first write error, which stops the output.
  std::pair<int64_t, Error> WriteTo(std::ostream& out) const;

  // Where non-fatal reports go (one line each, with its line feed).
  void set_report_sink(std::function<void(std::string_view)> sink);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> data_;
  std::function<void(std::string_view)> report_;
};

// Replaces every "${NAME}" (NAME: a letter or "_", then letters, digits and
// "_") by `lookup(NAME)`, in one left-to-right pass.
std::string ExpandVariables(std::string_view value, const std::function<std::string(const std::string&)>& lookup);

}  // namespace moonquill::ini
