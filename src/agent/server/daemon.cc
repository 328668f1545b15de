#include "agent/server/daemon.h"

#include <sys/resource.h>

#include <string>
#include <thread>

#include <fmt/format.h>

#include "agent/app/default_spec.h"
#include "agent/app/exit.h"
#include "agent/app/public_keys.h"
#include "agent/app/signals.h"
#include "agent/app/start.h"
#include "agent/app/streams.h"
#include "agent/http/agent_service.h"
#include "agent/log/log.h"
#include "agent/probe/agent.h"
#include "agent/probe/service_loop.h"
#include "agent/probe/source.h"
#include "agent/server/config.h"
#include "agent/server/register.h"

namespace moonquill::agent::server {

namespace {

// A server holds a descriptor per connection: the soft limit goes up to
// the hard one at start, as servers do.
void RaiseDescriptorLimit(log::Logger& logger) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  logger.Debugf("Descriptor limit: {} open files",
                rl.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(rl.rlim_cur));
}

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
    if (!app::AlreadyLogged(err)) logger.AddError(log::Visible(exit ? exit->message() : err.message()));
    return Usage(config, exit ? exit->Code() : app::kExitFailure);
  }
  if (config.CmdRegister) return cmdRegister(config);

  logger.Debug(VersionText());
  RaiseDescriptorLimit(logger);
  // Before the first call to the service: a stop while a call hangs or
  // trickles ends the daemon at once. Under -test the calls and the socket
  // are the checks, and one that a stop cut short has not passed.
  app::StartSignalTask(logger, app::ShutdownChan(),
                       config.CmdTest ? app::Starting::kToCheck : app::Starting::kToServe);
  if (Error err = app::RetrievePublicKeys(config.Api())) {
    logger.Error("Error while retrieving public keys from API: ", log::Visible(err.message()));
    return app::kExitIOError;
  }
  if (Error err = app::RetrieveSpecs(config.Api())) {
    logger.Error("Error while retrieving specs from API: ", log::Visible(err.message()));
    return app::kExitIOError;
  }
  // The socket opens below; from here a stop closes it in order.
  if (!config.CmdTest) app::StopsGoToServiceLoop();
  app::DefaultSpec().SetPrunerRatio(config.PrunerRatio);
  auto keys = app::PublicKeysChan().Recv();
  // Never destroyed: upload tasks and aggregations may still use it while
  // the process ends.
  probe::Agent* agent =
      probe::NewAgent({config.ServerID}, app::DefaultSpec().Load(), keys && *keys ? **keys : app::PublicKeys{},
                      logger)
          .release();
  probe::Source source(config.Socket);
  if (Error err = agent->Listen(source)) {
    logger.AddError(log::Visible(err.message()));
    return app::kExitFailure;
  }
  // The last check; the stop below closes the socket in order.
  if (config.CmdTest) app::ChecksPassed();
  // The port the system chose is the only way a probe can find the agent.
  if (source.HasAnyPort()) logger.Infof("Agent listening on {}", agent->Addr());
  // Named in a message logged at every level: never with its password.
  agent->SetCollector(RedactURLPassword(config.Collector));
  agent->SetMaxConnections(config.MaxConnections);
  agent->SetDrainBound(config.DrainTimeout);
  std::thread([agent] { agent->Accept(); }).detach();
  probe::StartServiceLoop(*agent, [&config](http::ProfileRequest& p) { return config.Api()->PostProfile(p); }, logger);

  if (config.CmdTest) {
    app::ShutdownChan().Send(true);
    (void)app::ExitChan().Recv();
    return app::kExitSuccess;
  }
  auto exit = app::ExitChan().Recv();
  if (!exit) return app::kExitFailure;
  if (exit->Err()) logger.AddError(log::Visible(exit->message()));
  return exit->Code();
}

}  // namespace

std::string VersionText() { return "moonquill-agent " + app::VersionFields(); }

int RealMain(Config& config, const std::vector<std::string>& args) {
  int code = Run(config, args);
  (void)config.Close();
  return code;
}

}  // namespace moonquill::agent::server
