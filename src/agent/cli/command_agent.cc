/*
 * Runs the ordered pre-flight checks on a Config, and starts an in-process probe agent on a TCP
 * port the system chooses, with its accept loop on a detached thread.
 */
#include "agent/cli/command_agent.h"

#include <thread>

#include "agent/app/default_spec.h"
#include "agent/app/public_keys.h"
#include "agent/app/start.h"
#include "agent/log/log.h"
#include "agent/probe/agent.h"

namespace moonquill::agent::cli {

int preflightChain(Config& config) {
  // The sample count is checked once the settings are read, and again
  // once the service has given its default.
  for (auto step : {&Config::Validate, &Config::CheckSampleCount, &Config::EnsureClientConfiguration,
                    &Config::AskReference, &Config::UpdateProfileSlotLabel, &Config::AskSignature,
                    &Config::CheckSampleCount, &Config::PromoteAsNewReference}) {
    // Each step is a pointer to a Config member that returns an exit code. The first non-zero code
    // stops the chain, so later prompts never run after a failed check.
    if (int code = (config.*step)()) return code;
  }
  return 0;
}

std::unique_ptr<probe::Agent> startCommandAgent(Config& config) {
  log::Logger& l = config.logger();
  app::DefaultSpec().SetPrunerRatio(config.PrunerRatio);
  auto keys = app::PublicKeysChan().Recv();
  auto agent =
      probe::NewAgent(config.ServerIDs(), app::DefaultSpec().Load(), keys && *keys ? **keys : app::PublicKeys{}, l);
  if (Error err = agent->Listen(probe::Source("tcp://:0"))) {
    l.Error(err.message());
    return nullptr;
  }
  l.Debugln("Agent listening on", agent->Addr());
  probe::Agent* a = agent.get();
  // The detached thread holds only a raw pointer, so the unique_ptr returned to the caller must
  // outlive the accept loop.
  std::thread([a] { a->Accept(); }).detach();
  return agent;
}

}  // namespace moonquill::agent::cli
