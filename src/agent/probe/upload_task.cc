#include "agent/probe/upload_task.h"

#include <optional>
#include <thread>
#include <utility>

#include "agent/log/log.h"
#include "agent/probe/agent.h"
#include "base/error_format.h"

namespace moonquill::agent::probe {

void PostFinishedProfile(Agent& agent, const UploadFn& upload, log::Logger& logger, http::ProfileRequest& profile) {
  if (Error err = upload(profile)) {
    agent.Upload.fetch_sub(1);
    logger.Errorln("Error detected during upload:", err);
  }
  agent.ProfilesWG.Done();
}

void StartProfileUploadTask(Agent& agent, UploadFn upload, log::Logger& logger, AfterUploadEvent after) {
  std::thread([&agent, upload = std::move(upload), &logger, after = std::move(after)] {
    // Neither queue is ever closed; a closed one would end the task rather
    // than spin on it.
    bool open = true;
    while (open) {
      Select(OnRecv<http::ProfileRequest>(agent.Profiles,
                                          [&](std::optional<http::ProfileRequest> p) {
                                            if (!p) {
                                              open = false;
                                              return;
                                            }
                                            PostFinishedProfile(agent, upload, logger, *p);
                                            after(Error());
                                          }),
             OnRecv<Error>(agent.Errors, [&](std::optional<Error> err) {
               if (!err) {
                 open = false;
                 return;
               }
               logger.Debugln("Error detected in Agent handling:", *err);
               after(*err);
             }));
    }
  }).detach();
}

}  // namespace moonquill::agent::probe
