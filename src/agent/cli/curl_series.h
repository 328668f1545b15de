// The tasks of one curl profiling run: the worker (an optional timing run,
// then the series of sampling runs through the Collector) and the signal
// task (interrupts, the cancellation request, the final Exit). They meet
// on app::ShutdownChan (the worker's post when the series ends) and
// app::ExitChan (the signal task's post, which the command waits for).
//
// Thread safety: realCurl's caller must keep the signature, the Collector
// and the logger alive until it has taken the Exit from ExitChan and
// joined the tasks. While they run, the worker alone writes the signature's
// options (the timing run) and the Collector; the signal task reads them
// only after the worker's post.
#pragma once

#include <chrono>
#include <thread>

#include "agent/cli/collector.h"
#include "base/error.h"
#include "base/signal_notify.h"

namespace moonquill::agent::http {
struct Signature;
}  // namespace moonquill::agent::http

namespace moonquill::agent::log {
class Logger;
}  // namespace moonquill::agent::log

namespace moonquill::agent::cli {

// How long the cancellation request may take before its curl is ended.
inline constexpr std::chrono::milliseconds kCancellationLimit{5000};

struct CurlTasks {
  std::thread worker;
  std::thread signals;
  void Join() {
    if (worker.joinable()) worker.join();
    if (signals.joinable()) signals.join();
  }
};

// Starts both tasks and returns at once. `args` are the command's
// arguments, "curl" first; `env` is the environment of every run.
CurlTasks realCurl(http::Signature& signature, const StringList& args, const StringList& env, int samples,
                   Collector& collector, log::Logger& logger);

// The timing run: one run of curl with the timing arguments; on success
// the threshold lands in the signature's "timespan_threshold" option.
Error curlPreflight(http::Signature& signature, const StringList& args, const StringList& env, Collector& collector,
                    log::Logger& logger);

// The hook the worker installs: in the argument that carries the query,
// every "flag_timespan=1" becomes "flag_timespan=0"; then it puts
// defaultRedefSpec back, so it acts after the first run only.
std::pair<StringList, StringList> curlQueryRewrite(Collector& c, StringList args, StringList env);

// The signal task's watch, for a series whose worker ends with the
// shutdown order: every signal on `sigs` interrupts the collector and takes
// the console handler off the log (nothing more reaches the console from
// it); at the shutdown order the subscription ends and `sigs` is closed.
// The first signal caught, or 0.
int watchSignals(SignalChan& sigs, Collector& collector, log::Logger& logger);

// The exit status of a series that an interrupt cut short (`cut_short`:
// the profile was cancelled, not made) and in which no run failed: 128 +
// the signal's number, as a shell reports it. Otherwise `status`.
int InterruptedStatus(int status, bool cut_short, int signal);

}  // namespace moonquill::agent::cli
