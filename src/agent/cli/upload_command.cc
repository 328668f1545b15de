// The upload command: reads profile files, merges them, and hands the
// result to an in-process agent through the probe client, as a language
// probe would hand over one sample; an upload task posts the profile.

#include "agent/app/exit.h"
#include "agent/app/public_keys.h"
#include "agent/app/start.h"
#include "agent/app/streams.h"
#include "agent/cli/command_agent.h"
#include "agent/cli/commands.h"
#include "agent/cli/profile_files.h"
#include "agent/graph/native_format.h"
#include "agent/http/signature.h"
#include "agent/log/log.h"
#include "agent/probe/agent.h"
#include "agent/probe/probe_client.h"
#include "agent/probe/upload_task.h"
#include "base/chan.h"
#include "base/error_format.h"
#include "base/text.h"

namespace moonquill::agent::cli {

namespace {

// What the command shares with its tasks, which outlive it (the upload task
// ends with the process): never freed.
struct UploadState {
  std::unique_ptr<probe::Agent> agent;
  // The upload task's first event: none after a profile, else the error
  // the agent offered instead of one, or the mark that it has nothing
  // more to offer.
  Chan<Error> first_event{1};
};

}  // namespace

int cmdUpload(Config& config) {
  log::Logger& l = config.logger();
  const std::vector<std::string> files = fileArguments(config.Args);
  if (files.empty()) {
    l.Error("Error: No file provided on the command line");
    return app::kExitFailure;
  }
  if (int code = checkFilesExist(files, l)) return code;
  if (int code = preflightChain(config)) return code;

  l.Debug("Retrieving public keys from API\n");
  if (Error err = app::RetrievePublicKeys(config.AgentService())) {
    l.Errorln("Error while retrieving public keys from API:", ForTerminal(err.message()));
    return app::kExitIOError;
  }

  l.Debug("Iterating through files\n");
  MergedFiles merged =
      readAndMerge(files, l, app::OutputWriter(), nullptr, nullptr, false, "Loading data from", "Aggregating profile\n");
  if (merged.code) return merged.code;

  auto* state = new UploadState();
  state->agent = startCommandAgent(config);
  if (!state->agent) return app::kExitFailure;
  probe::Agent& agent = *state->agent;

  // The probe goes first, then the agent.
  probe::Probe probe = probe::NewProbe("tcp", agent.Addr());
  struct Closer {
    probe::Probe& probe;
    probe::Agent& agent;
    ~Closer() {
      (void)probe.Close();
      (void)agent.Close();
    }
  } closer{probe, agent};

  auto response = probe.SendSignature(config.Signature->String());
  if (!response.ok()) {
    l.Errorf("Impossible to connect to the agent: {}\n", ForTerminal(response.error().message()));
    return app::kExitFailure;
  }
  if ((*response)->IsError()) {
    // The agent's answer echoes what the service signed.
    l.Errorf("Agent responded with an error: {}\n", ForTerminalLines((*response)->String()));
    return app::kExitFailure;
  }
  (void)probe.ReadHeaders();

  l.Debug("Marshalling graph\n");
  auto text = graph::Marshall(*merged.profile);
  if (!text.ok()) {
    l.Errorf("Error marshalling graph: {}\n", text.error());
    return app::kExitFailure;
  }
  merged.profile.reset();
  l.Debug("Transmitting profile to agent\n");
  if (auto written = probe.Write(*text); !written.ok()) {
    l.Errorf("Error sending data to agent: {}\n", ForTerminal(written.error().message()));
    return app::kExitFailure;
  }
  // The end of the stream is the end of the sample.
  (void)probe.Close();
  text = std::string();

  probe::StartProfileUploadTask(
      agent, [&config](http::ProfileRequest& p) { return config.AgentPostProfile(p); }, l,
      [state](const Error& err) { state->first_event.TrySend(err); });
  // The sample is all the agent gets: once it has dealt with it, the wait
  // ends even when it made no profile and said nothing.
  probe::SettleAgent(agent);
  std::optional<Error> first = state->first_event.Recv();
  if (first && Is(*first, probe::kErrAgentSettled)) {
    l.Error("Error: the agent made no profile of the data sent");
    return app::kExitProfilingFailed;
  }
  if (first && *first) {
    l.Errorf("Error: the profile could not be decoded by the agent: {}", ForTerminalLines(first->message()));
    return app::kExitProfilingFailed;
  }
  agent.ProfilesWG.Wait();
  if (agent.Upload.load() < 1) return app::kExitProfilingFailed;

  if (!config.Quiet) {
    app::OutputWriter() << "\nMoonquill upload completed\n";
    app::OutputWriter().flush();
  }
  if (!config.PrintProfileSummary()) return app::kExitIOError;
  if (int meta = config.UpdateProfileMetadata()) return meta;
  return app::kExitSuccess;
}

std::unique_ptr<Command> NewUploadCommand(Config&) {
  auto c = std::make_unique<command>();
  c->name = "upload";
  c->description = "Upload profile";
  c->help = "Upload profile\n\nmoonquill upload <filename>";
  c->fn = cmdUpload;
  return c;
}

}  // namespace moonquill::agent::cli
