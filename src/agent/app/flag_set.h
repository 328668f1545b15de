// The settings flag set: typed flags filled from the command line, the INI
// configuration file's "[moonquill]" section and the MOONQUILL_* environment
// variables, with aliases, the set of flags written to the configuration
// file, the writer of that file and a usage printer that hides some flags.
//
// Every source fills only flags still unset, so the first source applied
// wins; callers apply the command line first, then the file and the
// environment in the order their program wants. A value that the file or the
// environment gives and the flag refuses is logged as a warning and skipped:
// the flag keeps its previous value, stays unset, and the other flags are
// still read.
//
// Thread safety: none. Flag sets are defined at start-up and filled by the
// main task during validation, before other tasks start; afterwards they
// are only read. The configuration-file templates are start-up settings too.
#pragma once

#include <istream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/app/flag.h"
#include "agent/http/url_parts.h"
#include "base/error.h"

namespace moonquill::agent::app {

// The text written at the top of the configuration file; the client sets
// its own. Starts as the daemon's, with CR LF line ends.
const std::string& ConfigFileHeader();
void SetConfigFileHeader(std::string header);
// Filled per written flag: {{.Name}}, {{.Usage}}, {{.DefValue}} and
// {{.Value.String}}; CR LF line ends.
const std::string& ConfigValueTemplate();

// What WriteTo writes in place of a masked flag's value (empty values are
// written empty).
inline constexpr std::string_view kMaskedValue = http::kMaskedSecret;

class FlagSet {
 public:
  // NewFlagSet: named after the program path; its usage printer lists the
  // flags on ErrorWriter, hiding ca-cert, pruner-ratio, ratio, spec and
  // stall-timeout.
  FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // The typed flags.
  FlagParser& Fs() { return fs_; }
  const FlagParser& Fs() const { return fs_; }

  void AddWriteInclude(const std::string& name) { write_includes_.insert(name); }
  void AddShortcut(const std::string& flag, const std::string& alias);
  // The aliases of a flag in the order added.
  std::vector<std::string> GetShortcuts(const std::string& flag) const;
  // The flag name of an alias, else the name itself.
  std::string ExpandShortcut(const std::string& name) const;

  // Defines every flag of `other` here too, with the same value storage,
  // name and usage, and its aliases; names already defined here are kept.
  void Mirror(const FlagSet& other);

  // The flags set so far, by name.
  std::map<std::string, const Flag*> DefinedFlags() const;

  // Reads the "[moonquill]" section of an INI text into the flags still
  // unset. Errors: the INI reader's, or "No [moonquill] section found".
  // `description` names the source in the log lines.
  Error ReadFromReader(std::istream& in, std::string_view description);
  Error ReadFromText(std::string_view text, std::string_view description);

  // Reads MOONQUILL_<NAME> into the flags still unset. Returns the first
  // refused value as "Failed to set flag <name> with value <value>", after
  // reading all the others.
  Error ParseEnv();

  // Writes the configuration file: ConfigFileHeader, then each write-included
  // flag in name order through ConfigValueTemplate, values raw. A value that
  // would not read back unchanged (a line end, a TAB, a double quote, a
  // leading blank, "${") is refused before anything is written. Flags in
  // `masked` show kMaskedValue. Returns the bytes written and the error.
  std::pair<int64_t, Error> WriteTo(std::ostream& out, const std::set<std::string>& masked = {}) const;

  // The usage lines ("  --name|-a=\"default\": usage") of the shown flags.
  void PrintDefaults(std::ostream& out) const;
  static bool IsHidden(std::string_view name);

 private:
  FlagParser fs_;
  std::set<std::string> write_includes_;
  std::map<std::string, std::string> shortcuts_;
  std::map<std::string, std::vector<std::string>> reversed_shortcuts_;
};

// Parses the command line into the set, then expands a leading "~" in the
// value of every flag set there (StringMultiVar flags excepted). Errors:
// the parser's, unchanged (kErrHelp included), or "Failed to set flag %s
// with value %s".
Error ParseArgs(FlagSet& set, const std::vector<std::string>& args);

// "~" or "~/..." with the home folder (HOME, else HOMEDRIVE+HOMEPATH, else
// USERPROFILE) in its place, the result cleaned; anything else unchanged.
std::string ExpandHome(const std::string& path);

}  // namespace moonquill::agent::app
