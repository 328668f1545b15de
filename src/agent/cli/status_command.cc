// The status command: the reference profiles of the user's environments.
#include "agent/cli/commands.h"

namespace moonquill::agent::cli {

int cmdStatus(Config&) { return commandNotAvailable("status"); }

std::unique_ptr<Command> NewStatusCommand(Config&) {
  auto c = std::make_unique<command>();
  c->name = "status";
  c->description = "Print reference profiles status";
  c->help = c->description;
  c->fn = cmdStatus;
  return c;
}

}  // namespace moonquill::agent::cli
