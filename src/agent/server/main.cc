// moonquill-agent: start-up, command-line flags and the version. The
// service itself joins here as its packages land.
#include <string>
#include <vector>

#include "agent/app/exit.h"
#include "agent/app/flag_set.h"
#include "agent/app/start.h"
#include "agent/app/streams.h"
#include "agent/log/log.h"
#include "base/process.h"

namespace moonquill::agent::server {
namespace {

struct Config {
  bool cmd_version = false;
};

int RealMain(Config& config, const std::vector<std::string>& args) {
  auto& set = app::GlobalFlagSet();
  if (Error err = app::ParseArgs(set, args)) {
    log::GlobalLogger().Errorf("Error while reading command-line flags: {}\n", err);
    return app::kExitFailure;
  }
  if (config.cmd_version) {
    app::OutputWriter() << "moonquill-agent " << app::VersionFields() << "\n";
    app::OutputWriter().flush();
    return app::kExitSuccess;
  }
  log::GlobalLogger().AddError("The agent's service is not part of this build yet");
  return app::kExitFailure;
}

}  // namespace
}  // namespace moonquill::agent::server

int main(int argc, char** argv) {
  using namespace moonquill::agent;
  app::Start(argc, argv);
  static auto* config = new server::Config;
  app::GlobalFlagSet().Fs().BoolVar(&config->cmd_version, "v", false, "Prints the version number");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  moonquill::ExitProcess(server::RealMain(*config, args));
}
