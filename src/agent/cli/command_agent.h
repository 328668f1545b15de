// What the client's profiling commands share around their work: the
// pre-flight chain, and the agent that the run and upload commands run
// in-process.
//
// Thread safety: both run on the command's main flow.
#pragma once

#include <memory>

#include "agent/cli/config.h"

namespace moonquill::agent::probe {
class Agent;
}  // namespace moonquill::agent::probe

namespace moonquill::agent::cli {

// Validate, CheckSampleCount, EnsureClientConfiguration, AskReference,
// UpdateProfileSlotLabel, AskSignature, CheckSampleCount again,
// PromoteAsNewReference: the first non-zero exit code, or 0.
int preflightChain(Config& config);

// The specification's pruner ratio set from the configuration, the first
// key set taken from app::PublicKeysChan, an agent over them listening on a
// loopback port of the system's choice ("Agent listening on <addr>" at
// DEBUG) with its accept loop on a task of its own. A listen failure is
// logged and gives no agent.
std::unique_ptr<probe::Agent> startCommandAgent(Config& config);

}  // namespace moonquill::agent::cli
