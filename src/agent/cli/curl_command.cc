// The curl command: profiles a URL by running the curl program once per
// sample with the signed query in an "X-Moonquill-Query" header.
#include <unistd.h>

#include <fmt/format.h>

#include "agent/app/start.h"
#include "agent/app/streams.h"
#include "agent/cli/collector.h"
#include "agent/cli/command_agent.h"
#include "agent/cli/commands.h"
#include "agent/cli/curl_output.h"
#include "agent/cli/curl_series.h"
#include "agent/log/log.h"
#include "base/text.h"

extern char** environ;

namespace moonquill::agent::cli {

namespace {

StringList ProcessEnvironment() {
  StringList env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

int cmdCurl(Config& config) {
  log::Logger& l = config.logger();
  if (!LookPath("curl").ok()) {
    l.Error("Error: This command needs curl to be installed on your system");
    return app::kExitFailure;
  }
  if (config.Args.size() < 2) {
    l.Error("Error: You need to pass arguments to the curl command");
    return app::kExitFailure;
  }
  if (auto refused = FindRefusedCurlOption(config.Args)) {
    std::string given = refused->given == refused->name ? "" : fmt::format(" (given as {})", Quote(refused->given));
    l.Errorf("Error: curl's {} option{} cannot be used with this command: it replaces the verbose output that the "
             "command reads",
             refused->name, given);
    return app::kExitFailure;
  }
  if (int code = preflightChain(config)) return code;
  // The pre-flight chain refused a count beyond kMaxSamples.
  const int samples = static_cast<int>(config.Samples);

  Collector collector(l);
  collector.Stdin = &app::StdinReader();
  collector.Stdout = &app::OutputWriter();
  collector.Stderr = &app::ErrorWriter();
  collector.DiscardStdout = true;
  collector.DiscardStderr = true;
  collector.AfterFunc = [&config, &l](Collector& c) { curlAfterRun(c, l, config.Endpoint); };

  CurlTasks tasks = realCurl(*config.Signature, config.Args, ProcessEnvironment(), samples, collector, l);
  std::optional<app::Exit> exit = app::ExitChan().Recv();
  tasks.Join();
  const int code = exit ? exit->Code() : app::kExitFailure;

  if (collector.Sampled == samples) {
    if (!config.Quiet) {
      app::OutputWriter() << "\nMoonquill cURL completed\n";
      app::OutputWriter().flush();
    }
    if (!config.PrintProfileSummary()) return app::kExitIOError;
    if (int meta = config.UpdateProfileMetadata()) return meta;
  }
  return code;
}

std::unique_ptr<Command> NewCurlCommand(Config& config) {
  auto c = std::make_unique<command>();
  c->name = "curl";
  c->description = "Profile a URL via curl";
  c->help = "Profile a URL via curl (see `man curl` for additional options)\n\nmoonquill curl <url-and-options>";
  c->fn = cmdCurl;
  c->registerFlags = [&config](app::FlagParser& fs) {
    fs.IntVar(&config.Samples, "samples", 0, "Sets the number of samples to collect (0 to use Moonquill default)");
    fs.BoolVar(&config.NoAutoEnable, "no-auto-enable", false, "Disables auto-enabling of the probe");
  };
  return c;
}

}  // namespace moonquill::agent::cli
