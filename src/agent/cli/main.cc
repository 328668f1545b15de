// moonquill, the command-line client: start-up, argument reordering, flag
// parsing and the help and version commands. The other commands join here
// as their packages land.
#include <string>
#include <vector>

#include "agent/app/exit.h"
#include "agent/app/fix_args.h"
#include "agent/app/flag_set.h"
#include "agent/app/start.h"
#include "agent/app/streams.h"
#include "agent/log/log.h"
#include "base/process.h"

namespace moonquill::agent::cli {
namespace {

struct Command {
  std::string name;
  std::string description;
  int (*fn)();
};

struct Config {
  // The client's own set: a mirror of the global flags (and later every
  // command's flags); its usage printer prints nothing.
  app::FlagSet flags;
  std::vector<std::string> args;
  std::vector<Command> commands;
  std::string exec_name;
  int64_t log_level = 3;
};

Config* the_config = nullptr;

int CmdHelp() {
  Config& c = *the_config;
  std::ostream& out = app::ErrorWriter();
  out << "Usage: " << c.exec_name << " command [options]\n"
      << "See '" << c.exec_name << " help <command>' to read about command options\n"
      << "\nAvailable commands:\n";
  std::vector<const Command*> sorted;
  for (const auto& cmd : c.commands) sorted.push_back(&cmd);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const auto* cmd : sorted) {
    // Descriptions start at the second tab stop.
    out << "  " << cmd->name << (cmd->name.size() + 2 >= 8 ? "\t" : "\t\t") << cmd->description << "\n";
  }
  out << "\nGlobally available options:\n";
  app::GlobalFlagSet().PrintDefaults(out);
  out.flush();
  return app::kExitSuccess;
}

int CmdVersion() {
  app::OutputWriter() << the_config->exec_name << " " << app::VersionFields() << "\n";
  app::OutputWriter().flush();
  return app::kExitSuccess;
}

std::vector<std::string> CommandNames(const Config& c) {
  std::vector<std::string> names;
  for (const auto& cmd : c.commands) names.push_back(cmd.name);
  return names;
}

int RealMain(Config& c, const std::vector<std::string>& arguments) {
  std::vector<std::string> args = app::FixArgs(arguments, CommandNames(c), c.flags);
  if (Error err = app::ParseArgs(c.flags, args)) {
    CmdHelp();
    return Is(err, app::kErrHelp) ? app::kExitSuccess : app::kExitFailure;
  }
  c.args = c.flags.Fs().Args();
  if (!c.args.empty()) {
    for (const auto& cmd : c.commands) {
      if (cmd.name == c.args.front()) return cmd.fn();
    }
  }
  CmdHelp();
  return app::kExitFailure;
}

}  // namespace
}  // namespace moonquill::agent::cli

int main(int argc, char** argv) {
  using namespace moonquill::agent;
  app::Start(argc, argv);
  auto* c = new cli::Config;
  cli::the_config = c;
  c->exec_name = app::ProgramPath();
  log::CurrentHandler()->SetFormatter(
      std::make_shared<log::lib::LineFormatter>(std::string(log::kClientLineFormat)));
  auto& global = app::GlobalFlagSet();
  global.Fs().IntVar(&c->log_level, "v", 3, "log verbosity level (4: debug, 3: info, 2: warning, 1: error)");
  c->flags.Fs().SetUsage([] {});
  c->flags.Mirror(global);
  c->commands = {
      {"version", "Print the version number", cli::CmdVersion},
      {"help", "Provide help", cli::CmdHelp},
  };
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  moonquill::ExitProcess(cli::RealMain(*c, args));
}
