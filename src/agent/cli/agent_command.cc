// The agent command: runs the agent in-process with the account's agent
// credentials.
#include "agent/cli/commands.h"

namespace moonquill::agent::cli {

int cmdAgent(Config&) { return commandNotAvailable("agent"); }

std::unique_ptr<Command> NewAgentCommand(Config& config) {
  auto c = std::make_unique<command>();
  c->name = "agent";
  c->description = "Run the agent";
  c->help = c->description;
  c->fn = cmdAgent;
  c->registerFlags = [&config](app::FlagParser& fs) {
    fs.StringVar(&config.AgentSocket, "socket", "",
                 "Sets the agent network address to listen. (format: unix:///my/path/to/agent.sock or "
                 "tcp://127.0.0.1:8307)");
    fs.FloatVar(&config.PrunerRatio, "pruner-ratio", 1, "Sets the pruner ratio");
  };
  return c;
}

}  // namespace moonquill::agent::cli
