// The run command: profiles a program that the client starts itself. The
// child's probe talks to an agent run in-process, through the counting
// proxy; the series of runs goes through the Collector, and an upload task
// posts the finished profile.
#include "agent/cli/run_command.h"

#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/app/default_spec.h"
#include "agent/app/exit.h"
#include "agent/app/public_keys.h"
#include "agent/app/signals.h"
#include "agent/app/start.h"
#include "agent/app/streams.h"
#include "agent/cli/command_agent.h"
#include "agent/cli/commands.h"
#include "agent/cli/curl_series.h"
#include "agent/http/signature.h"
#include "agent/log/log.h"
#include "agent/probe/agent.h"
#include "agent/probe/proxy.h"
#include "agent/probe/upload_task.h"
#include "base/signal_notify.h"
#include "base/text.h"

extern char** environ;

namespace moonquill::agent::cli {

namespace {

constexpr std::string_view kQueryEntry = "MOONQUILL_QUERY=";

// What the command's tasks share with it. They outlive the command (the
// upload task and the relays end with the process), so it is never freed.
struct RunState {
  std::unique_ptr<probe::Agent> agent;
  probe::SyncedWaiting sw;
  std::unique_ptr<probe::Proxy> proxy;
  bool proxy_listening = false;
  // Takes true when the proxy's accept loop has returned.
  Chan<bool> proxy_ended{1};
  // The agent finished a profile (whether its upload then worked or not).
  std::atomic<bool> profiled{false};
  // The agent reported on a probe's connection or profile: a profile or an
  // error, its settling mark aside.
  std::atomic<bool> probe_reported{false};
};

StringList ProcessEnvironment() {
  StringList env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

bool keptForChild(std::string_view entry) {
  if (entry.starts_with("_=")) return false;
  std::string_view name = entry.substr(0, entry.find('='));
  // The server's credentials belong to the agent daemon. The client's own
  // came from the user's environment, which the user's program shares; a
  // profiled script may well call the client again with them.
  return !name.starts_with("MOONQUILL_SERVER_");
}

StringList childEnvironment(const StringList& environment, std::string_view program, std::string_view socket) {
  StringList env;
  for (const auto& entry : environment) {
    if (keptForChild(entry)) env.push_back(entry);
  }
  if (auto path = LookPath(program); path.ok()) env.push_back("_=" + *path);
  env.push_back("MOONQUILL_AGENT_SOCKET=" + std::string(socket));
  return env;
}

std::pair<StringList, StringList> runQueryRewrite(Collector&, StringList args, StringList env) {
  for (std::string& entry : env) {
    if (!entry.starts_with(kQueryEntry)) continue;
    entry = ReplaceAll(entry, "flag_timespan=1", "flag_timespan=0");
    break;
  }
  return {std::move(args), std::move(env)};
}

RunTasks realRun(const std::string& query, const StringList& args, StringList env, int samples, Collector& c,
                 probe::Proxy& proxy, log::Logger& l) {
  env.push_back(fmt::format("{}{}&aggreg_samples={}", kQueryEntry, query, samples));
  RunTasks tasks;
  // Subscribed before the worker starts, so that no interrupt between the
  // two is lost. The kill signal cannot be caught; termination can.
  auto sigs = std::make_shared<SignalChan>(1);
  NotifySignals(sigs.get(), app::StopSignalNumbers());

  tasks.signals = std::thread([&c, &proxy, &l, sigs, first_signal = tasks.first_signal] {
    *first_signal = watchSignals(*sigs, c, l);
    if (!c.Done) {
      l.Debug("Stopping proxy due to ShutdownOrder\n");
      (void)proxy.Stop();
    }
    app::ExitChan().Send(app::Exit(c.CommandStatus));
  });

  tasks.worker = std::thread([args, env = std::move(env), samples, &c] {
    c.RedefSpec = runQueryRewrite;
    c.Collect(args, env, samples);
    app::ShutdownChan().Send(true);
  });
  return tasks;
}

int cmdRun(Config& config) {
  log::Logger& l = config.logger();
  if (config.Args.size() < 2) {
    l.Error("Error: No command provided on the command line");
    return app::kExitFailure;
  }
  if (int code = preflightChain(config)) return code;

  if (Error err = app::RetrievePublicKeys(config.AgentService())) {
    l.Errorln("Error while retrieving public keys from API:", ForTerminal(err.message()));
    return app::kExitIOError;
  }
  if (Error err = app::RetrieveSpecs(config.AgentService())) {
    l.Errorln("Error while retrieving specs from API:", ForTerminal(err.message()));
    return app::kExitIOError;
  }

  auto* state = new RunState();
  state->agent = startCommandAgent(config);
  if (!state->agent) return app::kExitFailure;
  probe::Agent& agent = *state->agent;
  // The proxy goes first, then the agent, which waits for its open
  // connections.
  struct Closer {
    RunState& s;
    log::Logger& l;
    ~Closer() {
      if (s.proxy_listening) {
        l.Debug("Closing proxy\n");
        (void)s.proxy->Close();
      }
      (void)s.agent->Close();
    }
  } closer{*state, l};

  const std::string query = config.Signature->String();
  // The pre-flight chain refused a count beyond kMaxSamples.
  const int samples = static_cast<int>(config.Samples);
  StringList run_args(config.Args.begin() + 1, config.Args.end());

  state->proxy = probe::NewProxy(probe::Source("tcp://:0"), agent.Addr(), query, samples, l, state->sw);
  std::string socket;
  if (Error err = state->proxy->Listen()) {
    l.Errorf("Error while starting agent proxy: {}\n", err);
    socket = "tcp://" + agent.Addr();
    // No relay will start the waiting: the upload task's first event, or
    // the time limit, ends it.
    state->sw.Start();
  } else {
    socket = "tcp://" + state->proxy->Addr();
    state->proxy_listening = true;
    std::thread([state] {
      state->proxy->Start();
      state->proxy_ended.TrySend(true);
    }).detach();
  }
  StringList env = childEnvironment(ProcessEnvironment(), run_args.front(), socket);

  probe::StartProfileUploadTask(
      agent, [&config](http::ProfileRequest& p) { return config.AgentPostProfile(p); }, l,
      [state](const Error& agent_error) {
        if (!agent_error) state->profiled = true;
        if (!Is(agent_error, probe::kErrAgentSettled)) state->probe_reported = true;
        state->sw.Done();
      });

  Collector collector(l);
  collector.Stdin = &app::StdinReader();
  collector.Stdout = &app::OutputWriter();
  collector.Stderr = &app::ErrorWriter();
  collector.IgnoreExitStatus = config.IgnoreExitStatus;
  collector.AfterFunc = [&l](Collector& c) {
    l.TraceFn([&] { return fmt::format("Command Stdout: {}\n", Quote(c.CommandOut.View())); });
    l.TraceFn([&] { return fmt::format("Command Stderr: {}\n", Quote(c.CommandErr.View())); });
  };
  RunTasks tasks = realRun(query, run_args, std::move(env), samples, collector, *state->proxy, l);
  std::optional<app::Exit> exit = app::ExitChan().Recv();
  tasks.Join();
  const int code = exit ? exit->Code() : app::kExitFailure;
  // Every child has ended: a probe that came through the proxy has started
  // the waiting by now, and nothing but a probe has finished it yet.
  const bool relayed = state->proxy_listening && state->sw.started();

  if (collector.Done) {
    l.Debug("Waiting for profile processing and upload\n");
    // Every child has ended, and the agent had answered each of their
    // probes: it gets nothing more. A profile it then keeps or drops
    // without a word still ends the wait below.
    probe::SettleAgent(agent);
    if (state->proxy_listening) {
      state->sw.Wait();
    } else if (!state->sw.WaitFor(kDirectProfileWait)) {
      l.Debug("No profile was queued in time\n");
    }
    agent.ProfilesWG.Wait();
  }
  if (state->proxy_listening && !collector.CommandInterrupted.load()) {
    // A relay still in hand may yet report its failure.
    (void)state->proxy->Close();
    (void)state->proxy_ended.RecvFor(kProxyEndWait);
  }
  const int64_t uploaded = agent.Upload.load();
  l.Debugf("{} profiles uploaded\n", uploaded);

  if (uploaded > 0) {
    if (!config.Quiet) {
      app::OutputWriter() << "\nMoonquill Run completed\n";
      app::OutputWriter().flush();
    }
    if (!config.PrintProfileSummary()) return app::kExitIOError;
    if (int meta = config.UpdateProfileMetadata()) return meta;
    return code;
  }
  // Nothing uploaded: an interrupt cut the series short or came before
  // the profile was made.
  if (collector.CommandInterrupted.load()) return InterruptedStatus(code, true, *tasks.first_signal);
  if (state->sw.GetError()) return app::kExitProfilingFailed;
  // A series that ended well but uploaded nothing is no success. When no
  // probe reached the agent, the likely cause is a program without the
  // probe; when one did, the agent's own messages say why it made nothing.
  if (!state->profiled.load()) {
    if (relayed || state->probe_reported.load()) {
      l.Error("No profile was collected: the probe connected, but its profile was refused or cancelled");
    } else {
      l.Error(
          "No profile was collected: did the command load the probe? (MOONQUILL_AGENT_SOCKET and MOONQUILL_QUERY "
          "were set)");
    }
  }
  return code != 0 ? code : app::kExitProfilingFailed;
}

std::unique_ptr<Command> NewRunCommand(Config& config) {
  auto c = std::make_unique<command>();
  c->name = "run";
  c->description = "Run a program to profile";
  c->help = "Run a program, setting the environment variables for profiling\n\nmoonquill run <command>";
  c->fn = cmdRun;
  c->registerFlags = [&config](app::FlagParser& fs) {
    fs.IntVar(&config.Samples, "samples", 0, "Sets the number of samples to collect. (0 to use Moonquill default)");
    fs.BoolVar(&config.NoAutoEnable, "no-auto-enable", false, "Disables auto-enabling of the probe");
    fs.BoolVar(&config.IgnoreExitStatus, "ignore-exit-status", false, "Ignores command exit status");
  };
  return c;
}

}  // namespace moonquill::agent::cli
