/*
 * Builds the client's command table and runs the chosen command. NewClientConfig sets process-wide
 * HTTP and log settings and creates one Config over the global flag set. It then defines the
 * Config's flags and registers each command, whose flags land on Config::Flags. realMain reorders
 * and parses the arguments, takes the first positional argument as the command name and calls that
 * command's function; a parse failure, or a missing or unknown command, prints help instead.
 * cmdHelp prints either one command's help with its own flags or the sorted command list, and then
 * the global options.
 */
#include "agent/cli/commands.h"

#include <stdlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "agent/app/exit.h"
#include "agent/app/fix_args.h"
#include "agent/app/start.h"
#include "agent/app/streams.h"
#include "agent/cli/tab_writer.h"
#include "agent/http/client.h"
#include "agent/log/log.h"

namespace moonquill::agent::cli {

void command::RegisterFlags(app::FlagSet& set) const {
  if (!registerFlags) return;
  // The flags are defined on a throwaway parser and then copied one by one onto set, with the same
  // value, name and usage; the name given to the parser is not used.
  app::FlagParser scratch("foo");
  registerFlags(scratch);
  scratch.VisitAll([&](const app::Flag& f) { set.Fs().Var(f.value, f.name, f.usage); });
}

void RegisterCommands(Config& config) {
  config.RegisterCommand(NewAgentCommand(config));
  const char* convert = ::getenv("MOONQUILL_EXP_CONVERT");
  // Only the exact string 1 registers convert; true, 01 and an empty value do not.
  if (convert != nullptr && std::string_view(convert) == "1") config.RegisterCommand(NewConvertCommand(config));
  config.RegisterCommand(NewUploadCommand(config));
  config.RegisterCommand(NewVersionCommand(config));
  config.RegisterCommand(NewStatusCommand(config));
  config.RegisterCommand(NewRunCommand(config));
  config.RegisterCommand(NewConfigCommand(config));
  config.RegisterCommand(NewHelpCommand(config));
  config.RegisterCommand(NewCurlCommand(config));
  config.RegisterCommand(NewBuildTriggerCommand(config));
}

Config& NewClientConfig() {
  http::SetDefaultUserAgent(ClientUserAgent());
  app::SetConfigFileHeader(std::string(kClientConfigFileHeader));
  // The client's log lines are the bare messages.
  log::CurrentHandler()->SetFormatter(
      std::make_shared<log::lib::LineFormatter>(std::string(log::kClientLineFormat)));
  // A function-local static that is built once and never deleted, so the returned reference stays
  // valid for the life of the process.
  static auto* config = new Config(app::GlobalFlagSet());
  config->DefineFlags();
  RegisterCommands(*config);
  return *config;
}

int realMain(Config& config, const std::vector<std::string>& arguments) {
  std::vector<std::string> args = app::FixArgs(arguments, config.GetCommandNames(), config.Flags);
  if (Error err = app::ParseArgs(config.Flags, args)) {
    cmdHelp(config);
    // -h or --help end parsing with kErrHelp and exit 0 after the help is shown; any other parse
    // error exits 1.
    return Is(err, app::kErrHelp) ? app::kExitSuccess : app::kExitFailure;
  }
  config.Args = config.Flags.Fs().Args();
  if (!config.Args.empty()) {
    config.Command = config.Args.front();
    // An unknown command name falls through to the help and a failure exit.
    if (Command* cmd = config.GetCommand(config.Command)) return cmd->Fn(config);
  }
  cmdHelp(config);
  return app::kExitFailure;
}

int cmdHelp(Config& config) {
  std::ostream& out = app::ErrorWriter();
  std::string asked;
  // Only "help <name>" selects a single command; help alone, or help with an unknown name, prints
  // the full list.
  if (config.Args.size() >= 2 && config.Args[0] == "help") asked = config.Args[1];
  out << "Usage: " << config.ExecName << " command [options]\n"
      << "See '" << config.ExecName << " help <command>' to read about command options\n";
  Command* cmd = asked.empty() ? nullptr : config.GetCommand(asked);
  if (cmd != nullptr) {
    out << "\nHelp for the " << Quote(asked) << " command:\n" << cmd->Help() << "\n";
    app::FlagSet own;
    cmd->RegisterFlags(own);
    bool any = false;
    // The visit only detects whether the command defined any flag, so a command without flags
    // prints no options header.
    own.Fs().VisitAll([&](const app::Flag&) { any = true; });
    if (any) {
      out << "\nCommand specific options:\n";
      own.PrintDefaults(out);
    }
  } else {
    out << "\nAvailable commands:\n";
    // Sorts config.Commands in place by name, so after help the table is no longer in registration
    // order.
    std::stable_sort(config.Commands.begin(), config.Commands.end(),
                     [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
    TabWriter table(out);
    // Each row separates its columns with tabs for TabWriter to align.
    for (const auto& c : config.Commands) table << fmt::format("  {}\t\t{}\n", c->Name(), c->Description());
    table.Flush();
  }
  out << "\nGlobally available options:\n";
  config.GlobalFlags().PrintDefaults(out);
  out.flush();
  return app::kExitSuccess;
}

int cmdVersion(Config& config) {
  // Writes to the output writer rather than the error writer that help uses.
  app::OutputWriter() << config.ExecName << " " << app::VersionFields() << "\n";
  app::OutputWriter().flush();
  return app::kExitSuccess;
}

std::unique_ptr<Command> NewVersionCommand(Config&) {
  auto c = std::make_unique<command>();
  c->name = "version";
  c->description = "Print the version number";
  c->help = c->description;
  c->fn = cmdVersion;
  return c;
}

std::unique_ptr<Command> NewHelpCommand(Config&) {
  auto c = std::make_unique<command>();
  c->name = "help";
  c->description = "Provide help";
  c->help = c->description;
  c->fn = cmdHelp;
  return c;
}

}  // namespace moonquill::agent::cli
