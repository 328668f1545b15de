// The convert command: reads profile files and writes them in the native
// format.
#include "agent/cli/commands.h"

namespace moonquill::agent::cli {

int cmdConvert(Config&) { return commandNotAvailable("convert"); }

std::unique_ptr<Command> NewConvertCommand(Config&) {
  auto c = std::make_unique<command>();
  c->name = "convert";
  c->description = "Read graphs and output the moonquill version to stdout";
  c->help = c->description;
  c->fn = cmdConvert;
  return c;
}

}  // namespace moonquill::agent::cli
