// The upload task of a command that runs an agent in-process for one
// profile (the client's run and upload commands): it posts each finished
// profile of the agent and tells the command after each event, a posted
// profile or an error the agent offered instead.
//
//   StartProfileUploadTask(*agent, [&](http::ProfileRequest& p) { return config.AgentPostProfile(p); },
//                          logger, [&](const Error&) { sw.Done(); });
//
// A profile whose post fails is logged as "Error detected during upload:
// <error>" and taken back off the agent's Upload count before it is marked
// handled on ProfilesWG, so a reader that waited for ProfilesWG sees the
// count of profiles that reached the service.
//
// Thread safety: the task runs until the process ends and uses the agent,
// the upload function, the logger and whatever `after` captures all that
// time: they must never be destroyed (the commands' agents live for the
// process).
#pragma once

#include <functional>

#include "agent/probe/service_loop.h"
#include "base/error.h"

namespace moonquill::agent::log {
class Logger;
}  // namespace moonquill::agent::log

namespace moonquill::agent::probe {

class Agent;

// Called after each event with the agent's error, or with none after a
// profile (posted or not).
using AfterUploadEvent = std::function<void(const Error& agent_error)>;

// The last event of an agent that SettleAgent waited for: it has no
// connection open and no profile in hand any more. "the agent has no
// profile left to hand on"
extern const Error kErrAgentSettled;

// Posts one finished profile and accounts for it as said above.
void PostFinishedProfile(Agent& agent, const UploadFn& upload, log::Logger& logger, http::ProfileRequest& profile);

// Starts the task: waits for whichever comes first of a finished profile
// and an agent error, handles it, calls `after`, and waits again. An agent
// error is logged at DEBUG as "Error detected in Agent handling: <error>".
void StartProfileUploadTask(Agent& agent, UploadFn upload, log::Logger& logger, AfterUploadEvent after);

// For a command that has handed the agent everything it will get: on a
// task of its own, ends the agent's accept loop, waits for its open
// connections and for every profile it still has in hand (queued, being
// posted, or still in its aggregation), then offers kErrAgentSettled on
// Errors. The agent queues each error of a connection or an aggregation
// before that work counts as ended, so an upload task gets the mark after
// every profile and error that came before it: a profile the agent drops
// without a word (a sample that was not the last one the query asked
// for, an encoding failure) still ends the command's wait.
void SettleAgent(Agent& agent);

}  // namespace moonquill::agent::probe
