/*
 * Runs a curl profiling series on two threads that meet on two channels. The worker may first time
 * one curl run to set the timespan threshold, then has the Collector take the samples and posts on
 * the shutdown channel. The signal task turns stop signals into interrupts until that post, then
 * sends a cancellation run if the series stopped early, and finally posts the Exit code.
 */
#include "agent/cli/curl_series.h"

#include <signal.h>

#include <iostream>

#include <fmt/format.h>

#include "agent/app/exit.h"
#include "agent/app/signals.h"
#include "agent/app/start.h"
#include "agent/cli/curl_output.h"
#include "agent/cli/progress.h"
#include "agent/http/signature.h"
#include "agent/log/log.h"
#include "base/chan.h"
#include "base/signal_notify.h"
#include "base/text.h"

namespace moonquill::agent::cli {

// Only the first argument starting with the query header prefix is rewritten. The search resumes
// past each replacement, which is as long as the match, so every occurrence in that argument
// changes.
std::pair<StringList, StringList> curlQueryRewrite(Collector& c, StringList args, StringList env) {
  static constexpr std::string_view kOn = "flag_timespan=1";
  static constexpr std::string_view kOff = "flag_timespan=0";
  for (std::string& arg : args) {
    if (!arg.starts_with(kQueryHeaderPrefix)) continue;
    for (size_t at = arg.find(kOn); at != std::string::npos; at = arg.find(kOn, at + kOff.size())) {
      arg.replace(at, kOn.size(), kOff);
    }
    break;
  }
  // Putting defaultRedefSpec back makes the hook act once: a later call through c.RedefSpec leaves
  // the arguments as given.
  c.RedefSpec = defaultRedefSpec;
  return {std::move(args), std::move(env)};
}

int InterruptedStatus(int status, bool cut_short, int signal) {
  if (cut_short && status == 0 && signal > 0) return app::ExitCodeOfStop(signal);
  return status;
}

Error curlPreflight(http::Signature& signature, const StringList& args, const StringList& env, Collector& collector,
                    log::Logger& l) {
  Error result;
  // A timing run whose command errored leaves result empty, so the series goes on without a
  // threshold. Only an unreadable timing line becomes an Error.
  collector.RunOnce(curlPreflightArgs(args), env, [&](Collector& c) {
    if (c.CommandErrored) return;
    auto d = readCurlOutputForTiming(c.CommandOut.View(), "total_time:");
    if (!d.ok()) {
      result = Error(fmt::format("Could not extract timing: {}", d.error().message()), d.error());
      return;
    }
    const http::Array& o = signature.Options;
    double threshold =
        TimespanThreshold(o.GetFloat("timespan_threshold_ratio"), o.GetFloat("timespan_threshold_min"),
                          o.GetFloat("timespan_threshold_max"), *d);
    // Stored only when the options are a map. With ratio 0.5, bounds 10 and 1000 and a timing of
    // 0,250 s, the test expects 125 here.
    if (signature.Options.IsMap()) signature.Options.SetFloat("timespan_threshold", threshold);
    l.Debugf("\nTimespan threshold set to {:.1f} ms\n", threshold);
  });
  return result;
}

int watchSignals(SignalChan& sigs, Collector& c, log::Logger& l) {
  int first_signal = 0;
  bool shutdown = false;
  auto interrupted = [&](std::optional<int> sig) {
    if (!sig) return;
    if (first_signal == 0) first_signal = *sig;
    c.Interrupt();
    (void)l.PopHandler();
  };
  while (!shutdown) {
    Select(OnRecv<bool>(app::ShutdownChan(), [&](std::optional<bool>) { shutdown = true; }),
           OnRecv<int>(sigs, interrupted));
  }
  StopSignals(&sigs);
  // A signal that came before the series ended interrupted it, although the
  // choice between two ready queues may have taken the end first.
  if (!c.CommandInterrupted.load()) interrupted(sigs.TryRecv());
  sigs.Close();
  return first_signal;
}

CurlTasks realCurl(http::Signature& signature, const StringList& args, const StringList& env, int samples,
                   Collector& c, log::Logger& l) {
  CurlTasks tasks;
  // Subscribed before the worker starts, so that no interrupt between the
  // two is lost.
  auto sigs = std::make_shared<SignalChan>(1);
  NotifySignals(sigs.get(), app::StopSignalNumbers());

  // args and env are captured by value because realCurl returns at once. The signature, Collector
  // and logger are captured by reference, so they must outlive both tasks.
  tasks.signals = std::thread([&signature, args, env, samples, &c, &l, sigs] {
    const int first_signal = watchSignals(*sigs, c, l);
    // A cancellation goes out only if a run after the failed or interrupted one was never sent.
    // With 3 samples and the failure at run 3, Sampled is 2, not below 2, so none is sent; at run
    // 2, Sampled is 1 and one is sent.
    if (c.Sampled < samples - 1 && (c.CommandInterrupted.load() || c.CommandStatus == app::kExitProfilingFailed)) {
      l.Debug("Canceled, notifying.");
      // Same command with a sample count of 0, its output discarded.
      ChildCommand cancel =
          c.createCommand(c.Stdin, DiscardWriter(), DiscardWriter(), getCurlArgs(args, signature.String(), 0), env);
      // The page may be the one that never answered.
      cancel.time_limit = kCancellationLimit;
      runner(l, c).Run(cancel);
    }
    // A series that made every sample ends as its runs went, interrupted
    // or not: the command prints the profile's summary.
    const bool cut_short = c.Sampled != samples;
    int code = InterruptedStatus(c.CommandStatus, c.CommandInterrupted.load() && cut_short, first_signal);
    app::ExitChan().Send(app::Exit(code));
  });

  tasks.worker = std::thread([&signature, args, env, samples, &c, &l] {
    if (signature.Options.IsMap() && signature.Options.GetInt("flag_timespan") == 1 && samples != 1) {
      l.Debug("Timespan enabled, launching preflight.");
      ProgressDrawer draw(drawProgressFunc("Preflight: ", false), c.Stdout ? *c.Stdout : std::cout);
      draw(0, 1);
      // A failed timing run is only logged; the series still runs.
      if (Error err = curlPreflight(signature, args, env, c, l)) {
        l.Errorln("Error during curl preflight:", ForTerminal(err.message()));
      } else {
        draw(1, 1);
        l.Debug("");
      }
      if (c.CommandInterrupted.load()) draw.EndOpenLine();
    }
    // Installed after the timing run, so that run is never rewritten.
    c.RedefSpec = curlQueryRewrite;
    c.Collect(getCurlArgs(args, signature.String(), samples), env, samples);
    // This post ends watchSignals' loop. The signal task reads Sampled and CommandStatus only
    // after it.
    app::ShutdownChan().Send(true);
  });
  return tasks;
}

}  // namespace moonquill::agent::cli
