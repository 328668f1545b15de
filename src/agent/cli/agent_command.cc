// The agent command: a complete agent inside the client, serving the probes
// on -socket and uploading their profiles with the agent credentials of the
// user's account, until an interrupt or termination signal stops it. It is
// the daemon's service (same agent, same service loop, same signal task)
// with the client's upload task.
#include <thread>

#include "agent/app/default_spec.h"
#include "agent/app/exit.h"
#include "agent/app/public_keys.h"
#include "agent/app/signals.h"
#include "agent/app/start.h"
#include "agent/app/streams.h"
#include "agent/cli/colour.h"
#include "agent/cli/commands.h"
#include "agent/http/profile_request.h"
#include "agent/log/log.h"
#include "agent/probe/agent.h"
#include "agent/probe/service_loop.h"
#include "agent/probe/source.h"
#include "base/text.h"

namespace moonquill::agent::cli {

namespace {

constexpr std::string_view kSocketFormat =
    "(format: unix:///my/path/to/agent.sock or tcp://127.0.0.1:8307)";

}  // namespace

int cmdAgent(Config& config) {
  // Before the API clients start their tasks, so that only the signal task
  // ever takes a stop signal and a Ctrl-C stops the agent in order.
  app::BlockStopSignals();
  app::IgnoreFailedWriteSignals();
  log::Logger& logger = config.logger();

  if (int code = config.Validate()) return code;
  if (config.AgentSocket.empty()) {
    logger.Errorf("The -socket flag is mandatory {}", kSocketFormat);
    return app::kExitConfigError;
  }
  probe::Source source(config.AgentSocket);
  if (!source.IsUnixSocketAddr() && !(source.IsTCPAddr() && source.HasValidPort())) {
    logger.Errorf("The -socket flag is malformed {}", kSocketFormat);
    return app::kExitConfigError;
  }
  app::StartSignalTask(logger, app::ShutdownChan());
  if (int code = config.FetchAgentCredentials()) return code;

  if (Error err = app::RetrievePublicKeys(config.AgentService())) {
    logger.Errorln("Error while retrieving public keys from API:", ForTerminal(err.message()));
    return app::kExitIOError;
  }
  if (Error err = app::RetrieveSpecs(config.AgentService())) {
    logger.Errorln("Error while retrieving specs from API:", ForTerminal(err.message()));
    return app::kExitIOError;
  }
  app::StopsGoToServiceLoop();
  app::DefaultSpec().SetPrunerRatio(config.PrunerRatio);
  auto keys = app::PublicKeysChan().Recv();

  // Never destroyed: upload tasks and aggregations may still use it while
  // the process ends.
  probe::Agent* agent =
      probe::NewAgent(config.ServerIDs(), app::DefaultSpec().Load(), keys && *keys ? **keys : app::PublicKeys{},
                      logger)
          .release();
  if (Error err = agent->Listen(source)) {
    logger.AddError(err.message());
    return app::kExitFailure;
  }

  // With port 0 the system chose the port: a probe can reach the agent
  // only on the one it chose.
  const std::string socket = source.HasAnyPort() ? "tcp://" + agent->Addr() : config.AgentSocket;
  std::ostream& out = app::OutputWriter();
  out << "Agent listening on " << agent->Addr() << "\n"
      << "You can set the MOONQUILL_AGENT_SOCKET environment variable to:\n"
      << Paint(out, Colour::kGreen, "export MOONQUILL_AGENT_SOCKET=" + socket + "\n");
  out.flush();
  logger.Debug("Agent is listening...\n");

  std::thread([agent] { agent->Accept(); }).detach();
  // Each upload builds an API client of its own with the credential that
  // the profile's server ids name, and closes it when done.
  probe::StartServiceLoop(
      *agent, [&config](http::ProfileRequest& p) { return config.AgentPostProfile(p); }, logger);

  // The loop posts the Exit only once the uploads it started have ended and
  // the profiles still counted on ProfilesWG were uploaded (or, after its
  // bounded wait, logged as dropped), so nothing is left to wait for here.
  auto exit = app::ExitChan().Recv();
  if (!exit) return app::kExitFailure;
  if (exit->Err()) logger.AddError(exit->message());
  return exit->Code();
}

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
