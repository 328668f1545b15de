/*
 * Runs the upload task on a detached thread that loops over a Select between the agent's Profiles
 * and Errors queues, posting each profile and passing each event to `after`. SettleAgent, on a
 * detached thread of its own, closes the agent, waits on ProfilesWG, and only then sends
 * kErrAgentSettled on Errors.
 */
#include "agent/probe/upload_task.h"

#include <optional>
#include <thread>
#include <utility>

#include "agent/log/log.h"
#include "agent/probe/agent.h"
#include "base/error_format.h"

namespace moonquill::agent::probe {

const Error kErrAgentSettled("the agent has no profile left to hand on");

void PostFinishedProfile(Agent& agent, const UploadFn& upload, log::Logger& logger, http::ProfileRequest& profile) {
  if (Error err = upload(profile)) {
    agent.Upload.fetch_sub(1);
    logger.Errorln("Error detected during upload:", log::Visible(err.message()));
  }
  // Runs whether or not the post failed, so each profile taken from Profiles is marked handled
  // once.
  agent.ProfilesWG.Done();
}

void StartProfileUploadTask(Agent& agent, UploadFn upload, log::Logger& logger, AfterUploadEvent after) {
  std::thread([&agent, upload = std::move(upload), &logger, after = std::move(after)] {
    // Neither queue is ever closed; a closed one would end the task rather
    // than spin on it.
    bool open = true;
    while (open) {
      // Select runs the handler of whichever queue yields first; an empty optional means that
      // queue was closed, which ends the loop.
      Select(OnRecv<http::ProfileRequest>(agent.Profiles,
                                          [&](std::optional<http::ProfileRequest> p) {
                                            if (!p) {
                                              open = false;
                                              return;
                                            }
                                            PostFinishedProfile(agent, upload, logger, *p);
                                            // `after` gets no error for a profile even when its
                                            // post failed; that failure shows only in the log and
                                            // the Upload count.
                                            after(Error());
                                          }),
             OnRecv<Error>(agent.Errors, [&](std::optional<Error> err) {
               if (!err) {
                 open = false;
                 return;
               }
               // The settled mark is still passed to `after`, only not logged.
               if (!Is(*err, kErrAgentSettled)) logger.Debugln("Error detected in Agent handling:", log::Visible(err->message()));
               after(*err);
             }));
    }
  }).detach();
}

void SettleAgent(Agent& agent) {
  std::thread([&agent] {
    (void)agent.Close();
    agent.ProfilesWG.Wait();
    // Blocking: a full queue is drained by the upload task.
    agent.Errors.Send(kErrAgentSettled);
  }).detach();
}

}  // namespace moonquill::agent::probe
