// The config command: the configuration assistant and the dump.
#include "agent/cli/commands.h"

namespace moonquill::agent::cli {

int cmdConfig(Config&) { return commandNotAvailable("config"); }

std::unique_ptr<Command> NewConfigCommand(Config& config) {
  auto c = std::make_unique<command>();
  c->name = "config";
  c->description = "Configure this utility";
  c->help = c->description;
  c->fn = cmdConfig;
  c->registerFlags = [&config](app::FlagParser& fs) {
    fs.BoolVar(&config.ConfigDump, "dump", false, "Prints the current loaded configuration");
  };
  return c;
}

}  // namespace moonquill::agent::cli
