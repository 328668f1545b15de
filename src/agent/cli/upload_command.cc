// The upload command: uploads profile files.
#include "agent/cli/commands.h"

namespace moonquill::agent::cli {

int cmdUpload(Config&) { return commandNotAvailable("upload"); }

std::unique_ptr<Command> NewUploadCommand(Config&) {
  auto c = std::make_unique<command>();
  c->name = "upload";
  c->description = "Upload profile";
  c->help = "Upload profile\n\nmoonquill upload <filename>";
  c->fn = cmdUpload;
  return c;
}

}  // namespace moonquill::agent::cli
