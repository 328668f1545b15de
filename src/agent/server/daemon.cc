#include "agent/server/daemon.h"


#include <fmt/format.h>

#include "agent/app/exit.h"
#include "agent/app/start.h"
#include "agent/app/streams.h"
#include "agent/log/log.h"
#include "agent/server/config.h"
#include "agent/server/register.h"

namespace moonquill::agent::server {

namespace {

int Usage(Config& config, int code) {
  std::ostream& err = app::ErrorWriter();
  err << "usage " << app::ProgramPath() << " [options]\n";
  config.flags().PrintDefaults(err);
  err.flush();
  return code;
}

int Run(Config& config, const std::vector<std::string>& args) {
  auto& logger = log::GlobalLogger();
  if (Error err = app::ParseArgs(config.flags(), args)) {
    logger.Errorf("Error while reading command-line flags: {}\n", err);
    return app::kExitFailure;
  }
  if (config.CmdVersion) {
    app::OutputWriter() << VersionText() << "\n";
    app::OutputWriter().flush();
    return app::kExitSuccess;
  }
  if (config.CmdDumpConfig) {
    // Whatever validation loaded is shown, also when it stopped early.
    (void)config.Validate();
    if (Error err = config.Dump(app::OutputWriter())) {
      app::ErrorWriter() << fmt::format("Error while dumping configuration: {}\n", err);
      app::ErrorWriter().flush();
      return app::kExitFailure;
    }
    return app::kExitSuccess;
  }
  if (Error err = config.Validate()) {
    auto exit = app::Exit::From(err);
    if (!app::AlreadyLogged(err)) logger.AddError(exit ? exit->message() : err.message());
    return Usage(config, exit ? exit->Code() : app::kExitFailure);
  }
  if (config.CmdRegister) return cmdRegister(config);

  logger.Debug(VersionText());
  logger.AddError("The agent's service is not part of this build yet");
  return app::kExitFailure;
}

}  // namespace

std::string VersionText() { return "moonquill-agent " + app::VersionFields(); }

int RealMain(Config& config, const std::vector<std::string>& args) {
  int code = Run(config, args);
  (void)config.Close();
  return code;
}

}  // namespace moonquill::agent::server
