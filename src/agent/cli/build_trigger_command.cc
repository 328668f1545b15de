// The build-trigger command: starts a build of an environment, shows the
// link to its report (on a terminal, with a spinner and the build's
// progress while it runs), and ends with its verdict.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "agent/app/exit.h"
#include "agent/app/streams.h"
#include "agent/cli/colour.h"
#include "agent/cli/commands.h"
#include "agent/cli/progress.h"
#include "agent/http/client_service.h"
#include "agent/log/log.h"
#include "base/chan.h"
#include "base/text.h"

namespace moonquill::agent::cli {

namespace {

constexpr std::chrono::milliseconds kSpinnerTick{200};
// Erases the console line the spinner drew.
constexpr std::string_view kClearLine = "\r\33[K";
constexpr std::string_view kFrames[] = {"-", "\\", "|", "/"};

// Redraws one console line on every tick until Stop. It reads the build's
// progress only through the watch that the polling updates, never the
// Build record itself.
class Spinner {
 public:
  Spinner(std::ostream& out, const http::BuildWatch& watch)
      : out_(out), watch_(watch), thread_([this] { Run(); }) {}
  ~Spinner() { Stop(); }

  // Closes the stop queue and waits for the task, so that no frame is drawn
  // after the caller wipes the line.
  void Stop() {
    stop_.Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    size_t frame = 0;
    auto next = std::chrono::steady_clock::now() + kSpinnerTick;
    for (;;) {
      bool timed_out = false;
      (void)stop_.RecvFor(next - std::chrono::steady_clock::now(), &timed_out);
      if (!timed_out) return;  // closed
      next += kSpinnerTick;
      frame = (frame + 1) % std::size(kFrames);
      const std::string_view drawn = kFrames[frame];
      std::string shown(drawn), percent;
      auto p = watch_.Get();
      if (p.has_status) {
        shown += " Build is " + ForTerminal(p.status);
        percent = fmt::format(" ({}%)", p.progression);
      }
      // A line that wraps leaves a row behind at every tick: the clearing
      // erases the last row only. On a narrow terminal the line keeps
      // within its width, the percentage whole or not at all.
      const size_t room = ConsoleLine::Room(TerminalColumns(out_));
      if (room == 0 || RuneCount(shown) + RuneCount(percent) <= room) {
        shown += percent;
      } else {
        shown = WholeWordsWithin(shown, room);
      }
      const size_t frame_size = std::min(shown.size(), drawn.size());
      std::string line = Paint(out_, Colour::kYellow, std::string(kClearLine) + shown.substr(0, frame_size));
      line += shown.substr(frame_size);
      out_ << line;
      out_.flush();
    }
  }

  std::ostream& out_;
  const http::BuildWatch& watch_;
  Chan<bool> stop_{0};
  std::thread thread_;
};

}  // namespace

int cmdBuildTrigger(Config& config) {
  log::Logger& logger = config.logger();
  if (config.Args.size() < 2) {
    logger.Error("Error: The build endpoint is required");
    return app::kExitFailure;
  }
  if (int code = config.Validate()) return code;
  if (int code = config.EnsureClientConfiguration()) return code;
  if (config.TargetedEnv.empty()) {
    logger.Error("You must provide an environment with the --env option.");
    return app::kExitConfigError;
  }
  EnvChoice choice = config.EnsureEnvExists();
  if (choice.code != 0) return choice.code;
  if (!choice.env) return app::kExitFailure;

  http::Build build;
  build.Env = choice.env->CollabToken;
  build.Endpoint = config.Args[1];
  build.Title = config.BuildTitle;
  build.ExternalID = config.BuildExternalID;
  build.ExternalParentID = config.BuildExternalParentID;
  build.ExternalUrl = config.BuildExternalUrl;
  build.HttpUsername = config.BuildHttpUsername;
  build.HttpPassword = config.BuildHttpPassword;
  build.Ip = config.BuildIp;
  build.SslNoVerify = config.BuildSslNoVerify;
  build.Metadata = config.Metadata;

  auto api = config.Api();
  if (Error err = api->TriggerBuild(build)) {
    logger.Errorln("Error while triggerring a build from API:", ForTerminal(err.message()));
    return app::kExitIOError;
  }

  std::ostream& out = app::OutputWriter();
  http::BuildWatch watch;
  std::optional<Spinner> spinner;
  if (!config.Quiet) {
    out << "Build URL: " << Paint(out, Colour::kYellow, ForTerminal(http::GetLink(build.Links, "report"))) << "\n";
    out.flush();
    // A file or a pipe (a CI log) gets the lines alone: its frames and
    // their clearing would be kept there as control bytes.
    if (TerminalDescriptor(out) >= 0) spinner.emplace(out, watch);
  }
  auto body = api->WaitForBuildStatus(build, &watch);
  if (spinner) {
    spinner->Stop();
    out << kClearLine;
    out.flush();
  }
  if (!body.ok()) {
    if (!config.Quiet) {
      logger.Errorf("Failed to fetch build processing status: {}\n", ForTerminal(body.error().message()));
    }
    return app::kExitIOError;
  }

  int result = app::kExitFailure;
  std::string verdict;
  Colour colour = Colour::kRed;
  const std::string status = build.Status ? build.Status->Name : "";
  if (status == "finished") {
    // A finished build without a report has nothing that failed.
    if (build.Report && build.Report->State == "failed") {
      verdict = "The build is failing\n";
    } else {
      verdict = "The build is OK\n";
      colour = Colour::kGreen;
      result = app::kExitSuccess;
    }
  } else {
    verdict = fmt::format("The build is {}\n", ForTerminal(status));
  }
  if (!config.Quiet) {
    out << Paint(out, colour, verdict);
    out.flush();
  }
  if (config.Json) {
    app::RawOutputWriter() << *body;
    app::RawOutputWriter().flush();
  }
  return result;
}

std::unique_ptr<Command> NewBuildTriggerCommand(Config& config) {
  auto c = std::make_unique<command>();
  c->name = "build-trigger";
  c->description = "Trigger a build";
  c->help = "Trigger a build\n\nmoonquill build-trigger <endpoint> -env <env-uuid>";
  c->fn = cmdBuildTrigger;
  c->registerFlags = [&config](app::FlagParser& fs) {
    fs.StringVar(&config.BuildTitle, "title", "", "Sets the build title");
    fs.StringVar(&config.BuildExternalID, "external-id", "", "Sets the build reference ID");
    fs.StringVar(&config.BuildExternalParentID, "external-parent-id", "", "Sets the build reference parent ID");
    fs.StringVar(&config.BuildExternalUrl, "external-url", "", "Sets the build external URL");
    fs.StringVar(&config.BuildHttpUsername, "http-username", "", "Sets the username for HTTP Basic authentication");
    fs.StringVar(&config.BuildHttpPassword, "http-password", "", "Sets the password for HTTP Basic authentication");
    fs.StringVar(&config.BuildIp, "ip", "", "Set the IP for forcing DNS");
    fs.BoolVar(&config.BuildSslNoVerify, "ssl-no-verify", false,
               "Disable SSL certificates verification (this is unsecure)");
  };
  return c;
}

}  // namespace moonquill::agent::cli
