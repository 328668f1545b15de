// The build-trigger command: starts a build of an environment and follows
// it.
#include "agent/cli/commands.h"

namespace moonquill::agent::cli {

int cmdBuildTrigger(Config&) { return commandNotAvailable("build-trigger"); }

std::unique_ptr<Command> NewBuildTriggerCommand(Config& config) {
  auto c = std::make_unique<command>();
  c->name = "build-trigger";
  c->description = "Trigger a build";
  c->help = "Trigger a build\n\nmoonquill build-trigger <endpoint> -env <env-uuid>";
  c->fn = cmdBuildTrigger;
  c->registerFlags = [&config](app::FlagParser& fs) {
    fs.StringVar(&config.BuildTitle, "title", "", "Sets the build title");
    fs.StringVar(&config.BuildExternalID, "external-id", "", "Sets the build reference ID");
    fs.StringVar(&config.BuildExternalParentID, "external-parent-id", "", "Sets the build reference parent ID");
    fs.StringVar(&config.BuildExternalUrl, "external-url", "", "Sets the build external URL");
    fs.StringVar(&config.BuildHttpUsername, "http-username", "", "Sets the username for HTTP Basic authentication");
    fs.StringVar(&config.BuildHttpPassword, "http-password", "", "Sets the password for HTTP Basic authentication");
    fs.StringVar(&config.BuildIp, "ip", "", "Set the IP for forcing DNS");
    fs.BoolVar(&config.BuildSslNoVerify, "ssl-no-verify", false,
               "Disable SSL certificates verification (this is unsecure)");
  };
  return c;
}

}  // namespace moonquill::agent::cli
