/*
 * Reorders command-line arguments so that known flags come first, each with its value, then the
 * first command name, then everything else in order. A flag is known when its name, with dashes
 * trimmed and shortcuts expanded, is in the flag set, and it is rewritten under that name. "--"
 * ends the reordering and is dropped. After the "run" command, the first plain argument also ends
 * it, so the remaining arguments pass through untouched.
 */
#include "agent/app/fix_args.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace moonquill::agent::app {

namespace {

std::string_view TrimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> FixArgs(const std::vector<std::string>& args, const std::vector<std::string>& command_names,
                                 const FlagSet& set) {
  std::vector<std::string> flags, rest;
  std::optional<std::string> command;
  bool stop = false;
  std::optional<std::string> pending;  // a known flag that may take the next argument
  bool pending_has_value = false;

  for (const auto& arg : args) {
    if (stop) {
      rest.push_back(arg);
      continue;
    }
    if (arg == "--") {
      stop = true;
      continue;
    }
    bool is_flag = !arg.empty() && arg[0] == '-';
    if (is_flag) {
      size_t eq = arg.find('=');
      std::string_view before = std::string_view(arg).substr(0, eq);
      // The name is the text before '=', with dashes trimmed at both ends and shortcuts expanded;
      // for example, "--level=3" is looked up as "level".
      std::string name = set.ExpandShortcut(std::string(TrimDashes(before)));
      if (set.Fs().Lookup(name)) {
        // The original dash count is kept, one or two, and the name may differ from the typed one
        // after expansion.
        std::string rewritten = (arg.size() > 1 && arg[1] == '-') ? "--" : "-";
        rewritten += name;
        if (eq != std::string::npos) rewritten += arg.substr(eq);
        flags.push_back(rewritten);
        pending = name;
        // A value given after '=' means the next argument is not this flag's value.
        pending_has_value = eq != std::string::npos;
        continue;
      }
    }
    // Only the first argument that matches a command name counts; later matches are plain
    // arguments.
    if (!command && std::find(command_names.begin(), command_names.end(), arg) != command_names.end()) {
      command = arg;
      // The argument after a command is never taken as a flag's value.
      pending.reset();
      continue;
    }
    if (is_flag) {
      rest.push_back(arg);
      continue;
    }
    // Only a non-boolean flag takes the next argument, so after a boolean flag the next plain
    // argument stays plain.
    if (pending && !pending_has_value) {
      const Flag* f = set.Fs().Lookup(*pending);
      pending.reset();
      if (f && !f->value->IsBoolFlag()) {
        flags.push_back(arg);
        continue;
      }
    }
    // For example, in "run php -v", "php" stops the reordering and "-v" passes through for the
    // program being run.
    if (command && *command == "run") stop = true;
    rest.push_back(arg);
  }

  std::vector<std::string> out = std::move(flags);
  if (command) out.push_back(*command);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace moonquill::agent::app
