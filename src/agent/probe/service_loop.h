// The service loop shared by the daemon and the client's agent command: it
// hands fresh public keys to the agent, passes every finished profile to a
// few upload workers, and on a stop request closes the agent and drains
// what was already finished before it returns the final Exit.
//
//   StartServiceLoop(agent, [&](http::ProfileRequest& p) { return api->PostProfile(p); },
//                    GlobalLogger());
//   app::Exit exit = *app::ExitChan().Recv();
//
// Shutdown: the stop request ends the serving; the agent's Close then stops
// accepting and waits for the open connections while the loop still takes
// finished profiles; then, for at most `drain_limit`, the loop takes what the
// agent still queues and waits for the uploads in flight, until the agent's
// ProfilesWG (profiles counted by the agent and not yet uploaded) is back to
// zero. What is left then is logged as dropped. A routine restart therefore
// loses no profile that a probe had finished sending.
//
// Uploads: the loop takes each finished profile from the agent's Profiles
// at once and queues it for the upload workers, which post the profiles in
// the order the loop took them, a bounded number at a time. The loop never
// waits on an upload, so a slow service never holds up an aggregation on a
// full Profiles queue; profiles waiting for a worker are held in the loop's
// queue instead. When no worker task can be started the loop posts on its
// own task rather than lose the profile.
//
// Thread safety: the loop runs on one task; the upload workers run beside
// it and count each profile done on the agent's ProfilesWG. The agent and
// the logger must outlive every upload worker, so they must outlive the
// process's tasks (the programs never destroy theirs).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "agent/app/exit.h"
#include "agent/app/public_keys.h"
#include "agent/http/profile_request.h"
#include "base/chan.h"
#include "base/error.h"
#include "base/text.h"

namespace moonquill::agent::log {
class Logger;
}  // namespace moonquill::agent::log

namespace moonquill::agent::probe {

class Agent;

// How long a stopping loop still uploads once the agent is closed.
inline constexpr Duration kDefaultDrainLimit = std::chrono::seconds(30);

// Uploads one finished profile; a failure is logged as "Error detected
// during upload: <error>" and the profile is dropped (no retry).
using UploadFn = std::function<Error(http::ProfileRequest&)>;

// Uploads in flight at once: half the cores, at least 2 and at most 4. An
// upload mostly waits on the service; a few in flight hide its latency,
// while compressing a large profile takes a core that the probes' work
// should keep.
size_t DefaultUploadWorkers();

struct ServiceLoopOptions {
  // The program-wide queues unless a test gives its own.
  Chan<std::shared_ptr<const app::PublicKeys>>* keys = nullptr;
  Chan<bool>* shutdown = nullptr;
  Chan<app::Exit>* exit = nullptr;
  Duration drain_limit = kDefaultDrainLimit;
  // 0 posts every profile on the loop's own task.
  size_t upload_workers = DefaultUploadWorkers();
};

// Runs the loop on the calling task until a stop request on `shutdown`,
// then closes and drains as above. Exit 0 when the agent closed cleanly,
// else 1 with the error of its Close.
app::Exit RunServiceLoop(Agent& agent, UploadFn upload, log::Logger& logger,
                         const ServiceLoopOptions& options = {});

// RunServiceLoop on a task of its own, which posts the Exit on `exit`.
void StartServiceLoop(Agent& agent, UploadFn upload, log::Logger& logger,
                      const ServiceLoopOptions& options = {});

}  // namespace moonquill::agent::probe
