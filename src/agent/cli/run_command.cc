// The run command: runs a program with the environment that profiles it.
#include "agent/cli/commands.h"

namespace moonquill::agent::cli {

int cmdRun(Config&) { return commandNotAvailable("run"); }

std::unique_ptr<Command> NewRunCommand(Config& config) {
  auto c = std::make_unique<command>();
  c->name = "run";
  c->description = "Run a program to profile";
  c->help = "Run a program, setting the environment variables for profiling\n\nmoonquill run <command>";
  c->fn = cmdRun;
  c->registerFlags = [&config](app::FlagParser& fs) {
    fs.IntVar(&config.Samples, "samples", 0, "Sets the number of samples to collect. (0 to use Moonquill default)");
    fs.BoolVar(&config.NoAutoEnable, "no-auto-enable", false, "Disables auto-enabling of the probe");
    fs.BoolVar(&config.IgnoreExitStatus, "ignore-exit-status", false, "Ignores command exit status");
  };
  return c;
}

}  // namespace moonquill::agent::cli
