// The client's command table: the Command interface and its one
// implementation, the constructor of every command (each in the file named
// after it), the entry point realMain, and the help and version commands.
//
// A command's flags are bound to fields of the Config; RegisterFlags lets
// the command define them on a scratch set and copies them onto the target
// set, where the first definition of a name wins (run registers before curl,
// so the client's set carries run's usage texts for the flags both have).
//
// Thread safety: the table is built at start-up and read by the main flow.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/flag.h"
#include "agent/app/flag_set.h"
#include "agent/cli/config.h"

namespace moonquill::agent::cli {

class Command {
 public:
  virtual ~Command() = default;
  // The one-line description of the command list.
  virtual std::string Description() const = 0;
  // Runs the command; the process exit code.
  virtual int Fn(Config& config) const = 0;
  // The long help text.
  virtual std::string Help() const = 0;
  virtual std::string Name() const = 0;
  // Defines the command's own flags on `set`, keeping names it has.
  virtual void RegisterFlags(app::FlagSet& set) const = 0;
};

class command final : public Command {
 public:
  std::string name;
  std::string help;
  std::string description;
  std::function<int(Config&)> fn;
  // Defines the flags on a plain parser set; may be empty.
  std::function<void(app::FlagParser&)> registerFlags;

  std::string Description() const override { return description; }
  int Fn(Config& config) const override { return fn(config); }
  std::string Help() const override { return help; }
  std::string Name() const override { return name; }
  void RegisterFlags(app::FlagSet& set) const override;
};

// The commands, each built over the Config whose fields its flags write.
std::unique_ptr<Command> NewAgentCommand(Config& config);
std::unique_ptr<Command> NewConvertCommand(Config& config);
std::unique_ptr<Command> NewUploadCommand(Config& config);
std::unique_ptr<Command> NewVersionCommand(Config& config);
std::unique_ptr<Command> NewStatusCommand(Config& config);
std::unique_ptr<Command> NewRunCommand(Config& config);
std::unique_ptr<Command> NewConfigCommand(Config& config);
std::unique_ptr<Command> NewHelpCommand(Config& config);
std::unique_ptr<Command> NewCurlCommand(Config& config);
std::unique_ptr<Command> NewBuildTriggerCommand(Config& config);

// The commands' functions.
int cmdAgent(Config& config);
int cmdConvert(Config& config);
int cmdUpload(Config& config);
int cmdVersion(Config& config);
int cmdStatus(Config& config);
int cmdRun(Config& config);
int cmdConfig(Config& config);
int cmdHelp(Config& config);
int cmdCurl(Config& config);
int cmdBuildTrigger(Config& config);

// Registers the table in its order; convert only when MOONQUILL_EXP_CONVERT
// is exactly "1".
void RegisterCommands(Config& config);

// The process set-up of the client: user agent, configuration header, log
// line form, the program's Config (over app::GlobalFlagSet(), never
// destroyed) with its flags and command table. Call after app::Start.
Config& NewClientConfig();

// Reorders and parses the arguments (without the program path) and runs
// the command; the process exit code.
int realMain(Config& config, const std::vector<std::string>& arguments);

}  // namespace moonquill::agent::cli
