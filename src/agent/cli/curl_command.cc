// The curl command: profiles a URL through the curl program.
#include "agent/cli/commands.h"

namespace moonquill::agent::cli {

int cmdCurl(Config&) { return commandNotAvailable("curl"); }

std::unique_ptr<Command> NewCurlCommand(Config& config) {
  auto c = std::make_unique<command>();
  c->name = "curl";
  c->description = "Profile a URL via curl";
  c->help = "Profile a URL via curl (see `man curl` for additional options)\n\nmoonquill curl <url-and-options>";
  c->fn = cmdCurl;
  c->registerFlags = [&config](app::FlagParser& fs) {
    fs.IntVar(&config.Samples, "samples", 0, "Sets the number of samples to collect (0 to use Moonquill default)");
    fs.BoolVar(&config.NoAutoEnable, "no-auto-enable", false, "Disables auto-enabling of the probe");
  };
  return c;
}

}  // namespace moonquill::agent::cli
