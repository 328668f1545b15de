/*
 * Implements the settings flag set on top of FlagParser. The command line goes through ParseArgs,
 * which parses and then rewrites home-relative values; the INI file and the environment go through
 * ReadFromReader and ParseEnv, each first taking a snapshot of the flags already set so it fills
 * only the others. WriteTo renders each write-included flag through the template, and
 * PrintDefaults feeds the usage printer installed by the constructor. Aliases are kept in two
 * maps: alias to flag for expansion, flag to aliases for listing and mirroring.
 */
#include "agent/app/flag_set.h"

#include <stdlib.h>

#include <sstream>

#include "agent/app/start.h"
#include "agent/app/streams.h"
#include "agent/log/log.h"
#include "ini/ini.h"

namespace moonquill::agent::app {

namespace {

std::string& HeaderText() {
  // Heap-allocated and never freed, so the header stays usable even during static destruction;
  // SetConfigFileHeader replaces its text in place.
  static auto* s = new std::string(
      "[moonquill]\r\n;\r\n; This is a configuration file for Moonquill's Agent.\r\n;\r\n\r\n");
  return *s;
}

const std::string kValueTemplate =
    ";\r\n; setting: {{.Name}}\r\n; desc   : {{.Usage}}\r\n; default: {{.DefValue}}\r\n{{.Name}}={{.Value.String}}\r\n"
    "\r\n";

std::string FillTemplate(const std::string& tmpl, const Flag& flag, const std::string& value) {
  static const std::pair<std::string_view, int> kFields[] = {
      {"{{.Name}}", 0}, {"{{.Usage}}", 1}, {"{{.DefValue}}", 2}, {"{{.Value.String}}", 3}};
  std::string out;
  size_t i = 0;
  // Fields are tried only at a '{'; replacement text is appended and never rescanned, so a value
  // holding "{{.Name}}" is written literally. With the value template, a timeout showing 15s
  // yields the line "timeout=15s".
  while (i < tmpl.size()) {
    bool matched = false;
    if (tmpl[i] == '{') {
      for (const auto& [field, which] : kFields) {
        if (std::string_view(tmpl).substr(i).starts_with(field)) {
          out += which == 0 ? flag.name : which == 1 ? flag.usage : which == 2 ? flag.def_value : value;
          i += field.size();
          matched = true;
          break;
        }
      }
    }
    if (!matched) out += tmpl[i++];
  }
  return out;
}

// Why the INI reader would not give the value back, or "".
std::string WhyUnreadable(std::string_view v) {
  // Checks run in this order and the first match is the reason given, so "a\tb\n" reports a line
  // end.
  if (v.find_first_of("\r\n") != std::string_view::npos) return "holds a line end";
  if (v.find('\t') != std::string_view::npos) return "holds a TAB";
  if (v.find('"') != std::string_view::npos) return "holds a double quote";
  if (v.starts_with(' ')) return "begins with a blank";
  if (v.find("${") != std::string_view::npos) return "holds \"${\"";
  return "";
}

std::string EnvName(const std::string& flag) {
  // "client-token" becomes "MOONQUILL_client_token", then "MOONQUILL_CLIENT_TOKEN".
  std::string name = "MOONQUILL_" + flag;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return ToUpper(name);
}

std::string Getenv(const char* name) {
  const char* v = getenv(name);
  // An unset variable and an empty one both give "", and callers treat both as absent.
  return v ? v : "";
}

// filepath.Clean for "/"-separated paths.
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(path);
  while (std::getline(in, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the previous element; at the root it is dropped, and in a relative path
      // with nothing to remove it is kept, so "../a" stays "../a" while "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

const std::string& ConfigFileHeader() { return HeaderText(); }
void SetConfigFileHeader(std::string header) { HeaderText() = std::move(header); }
const std::string& ConfigValueTemplate() { return kValueTemplate; }

FlagSet::FlagSet() : fs_(ProgramPath()) {
  // The printer captures this, so it lists this set's flags.
  fs_.SetUsage([this] {
    std::ostream& out = ErrorWriter();
    PrintDefaults(out);
    out.flush();
  });
}

bool FlagSet::IsHidden(std::string_view name) {
  return name == "ca-cert" || name == "pruner-ratio" || name == "ratio" || name == "spec" || name == "stall-timeout" ||
         name == "max-connections" || name == "drain-timeout";
}

void FlagSet::AddShortcut(const std::string& flag, const std::string& alias) {
  shortcuts_[alias] = flag;
  reversed_shortcuts_[flag].push_back(alias);
}

std::vector<std::string> FlagSet::GetShortcuts(const std::string& flag) const {
  auto it = reversed_shortcuts_.find(flag);
  return it == reversed_shortcuts_.end() ? std::vector<std::string>() : it->second;
}

std::string FlagSet::ExpandShortcut(const std::string& name) const {
  auto it = shortcuts_.find(name);
  return it == shortcuts_.end() ? name : it->second;
}

void FlagSet::Mirror(const FlagSet& other) {
  other.fs_.VisitAll([&](const Flag& f) {
    // Var receives the same value object, so setting either set writes the same variable, and its
    // def_value is the value's text at this moment. Aliases are copied only for names newly
    // defined here.
    if (fs_.Var(f.value, f.name, f.usage)) {
      for (const auto& alias : other.GetShortcuts(f.name)) AddShortcut(f.name, alias);
    }
  });
}

std::map<std::string, const Flag*> FlagSet::DefinedFlags() const {
  std::map<std::string, const Flag*> out;
  fs_.Visit([&](const Flag& f) { out[f.name] = &f; });
  return out;
}

Error FlagSet::ReadFromReader(std::istream& in, std::string_view description) {
  ini::Ini file;
  if (Error e = file.ReadFrom(in)) return e;
  if (!file.HasSection("moonquill")) return Error("No [moonquill] section found");
  auto section = file.Section("moonquill");
  auto defined = DefinedFlags();
  auto& logger = log::GlobalLogger();
  std::vector<std::string> names;
  // Names are chosen from the snapshot before any is set, in name order; section keys that name no
  // flag are ignored.
  fs_.VisitAll([&](const Flag& f) {
    if (!defined.count(f.name) && section.count(f.name)) names.push_back(f.name);
  });
  for (const auto& name : names) {
    logger.DebugFn([&] { return fmt::format("Using {} for '{}' configuration entry.\n", description, name); });
    if (Error e = fs_.Set(name, section[name])) {
      logger.Warningf("Ignoring '{}' configuration entry of {}: {}", name, description, e);
    }
  }
  return {};
}

Error FlagSet::ReadFromText(std::string_view text, std::string_view description) {
  std::istringstream in{std::string(text)};
  return ReadFromReader(in, description);
}

Error FlagSet::ParseEnv() {
  auto defined = DefinedFlags();
  auto& logger = log::GlobalLogger();
  std::vector<std::string> names;
  fs_.VisitAll([&](const Flag& f) {
    if (!defined.count(f.name)) names.push_back(f.name);
  });
  Error first;
  for (const auto& name : names) {
    std::string var = EnvName(name);
    std::string value = Getenv(var.c_str());
    // Empty counts as unset, so an empty MOONQUILL_ variable leaves the flag for a later source.
    if (value.empty()) continue;
    logger.DebugFn([&] { return fmt::format("Using {} from ENV for '{}' configuration entry.\n", var, name); });
    if (Error e = fs_.Set(name, value)) {
      logger.Warningf("Ignoring {} for '{}' configuration entry: {}", var, name, e);
      // Only the first refusal becomes the result; later ones are logged but not returned.
      if (!first) first = Error(fmt::format("Failed to set flag {} with value {}", name, value));
    }
  }
  return first;
}

std::pair<int64_t, Error> FlagSet::WriteTo(std::ostream& out, const std::set<std::string>& masked) const {
  std::vector<std::pair<const Flag*, std::string>> entries;
  Error refused;
  fs_.VisitAll([&](const Flag& f) {
    // VisitAll cannot be stopped, so after a refusal the remaining flags are skipped here.
    if (refused || !write_includes_.count(f.name)) return;
    std::string value = f.value->String();
    // A non-empty masked value is replaced before the readability check, so the secret's own text
    // is neither checked nor written.
    if (masked.count(f.name) && !value.empty()) {
      value = std::string(kMaskedValue);
    } else if (std::string why = WhyUnreadable(value); !why.empty()) {
      refused = Error(fmt::format("Cannot write {} to the configuration file: its value {}", f.name, why));
      return;
    }
    entries.emplace_back(&f, std::move(value));
  });
  // Validation ends before the header goes out, so a refused value leaves the stream untouched and
  // 0 bytes counted.
  if (refused) return {0, refused};
  const std::string& header = ConfigFileHeader();
  out << header;
  if (!out) return {0, Error("write error")};
  int64_t written = static_cast<int64_t>(header.size());
  for (const auto& [flag, value] : entries) {
    std::string text = FillTemplate(kValueTemplate, *flag, value);
    out << text;
    if (out) written += static_cast<int64_t>(text.size());
  }
  out.flush();
  return {written, Error()};
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  auto dashed = [](const std::string& n) { return (RuneCount(n) == 1 ? "-" : "--") + n; };
  fs_.VisitAll([&](const Flag& f) {
    if (IsHidden(f.name)) return;
    std::string names = dashed(f.name);
    for (const auto& alias : GetShortcuts(f.name)) names += "|" + dashed(alias);
    // A default text of "false" is treated as a boolean and printed without a value.
    if (f.def_value == "false") {
      out << "  " << names << ": " << f.usage << "\n";
    } else {
      out << "  " << names << "=" << Quote(f.def_value) << ": " << f.usage << "\n";
    }
  });
}

Error ParseArgs(FlagSet& set, const std::vector<std::string>& args) {
  FlagParser& fs = set.Fs();
  if (Error e = fs.Parse(args)) return e;
  std::vector<std::pair<std::string, std::string>> expand;
  // StringMultiVar flags are left out because setting one from its joined text would store "a=1
  // b=2" as key "a" with value "1 b=2".
  fs.Visit([&](const Flag& f) {
    if (!f.value->IsMulti()) expand.emplace_back(f.name, ExpandHome(f.value->String()));
  });
  for (const auto& [name, value] : expand) {
    // Set runs again on flags already set, so they stay set; the new text is the flag's own String
    // with any home prefix expanded.
    if (fs.Set(name, value)) return Error(fmt::format("Failed to set flag {} with value {}", name, value));
  }
  return {};
}

std::string ExpandHome(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  // "~user/x" is left alone; only "~" alone or "~" followed by a separator is expanded.
  if (path.size() > 1 && path[1] != '/' && path[1] != '\\') return path;
  std::string home = Getenv("HOME");
  if (home.empty()) {
    std::string drive = Getenv("HOMEDRIVE");
    std::string hpath = Getenv("HOMEPATH");
    if (!drive.empty() && !hpath.empty()) home = drive + hpath;
  }
  if (home.empty()) home = Getenv("USERPROFILE");
  if (home.empty()) return path;
  // With HOME "/h", "~/a/../b" becomes "/h//a/../b" and is cleaned to "/h/b"; "~" alone gives
  // "/h/", cleaned to "/h".
  return CleanPath(home + "/" + path.substr(1));
}

}  // namespace moonquill::agent::app
