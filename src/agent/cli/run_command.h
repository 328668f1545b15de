// The run command's parts: the child's environment, the query rewrite
// between runs, and the worker and signal tasks of the series (realRun).
//
// The worker runs the series through the Collector and posts on
// app::ShutdownChan when it ends; the signal task turns the stop signals
// (interrupt, termination, hangup) into an interrupted series, sends the proxy's cancelling
// query when the series was cut short, and posts an Exit with the series'
// CommandStatus on app::ExitChan. The command reports 128 + the signal
// only when an interrupt left it without an uploaded profile.
//
// Thread safety: realRun's caller keeps the Collector, the proxy and the
// logger alive until it has taken the Exit and joined the tasks.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "agent/cli/collector.h"

namespace moonquill::agent::log {
class Logger;
}  // namespace moonquill::agent::log

namespace moonquill::agent::probe {
class Proxy;
}  // namespace moonquill::agent::probe

namespace moonquill::agent::cli {

// When the child talks to the agent directly (the proxy could not listen),
// how long the command waits after a complete series for a profile.
inline constexpr auto kDirectProfileWait = std::chrono::seconds(5);
// How long the command waits for the proxy's relay in hand to end.
inline constexpr auto kProxyEndWait = std::chrono::seconds(5);

// Whether an entry of the client's environment reaches the child: not
// "_=", not the server credentials (MOONQUILL_SERVER_*); every other
// entry does, the client's own credentials included.
bool keptForChild(std::string_view entry);

// The child's environment: the client's kept entries in order, "_=" with
// the program's full path when it is found on the search path, then
// "MOONQUILL_AGENT_SOCKET=<socket>".
StringList childEnvironment(const StringList& environment, std::string_view program, std::string_view socket);

// After every run: in the first "MOONQUILL_QUERY=" entry every
// "flag_timespan=1" becomes "flag_timespan=0".
std::pair<StringList, StringList> runQueryRewrite(Collector& c, StringList args, StringList env);

struct RunTasks {
  std::thread worker;
  std::thread signals;
  // The first signal the signal task caught, or 0; set before it posts the
  // Exit.
  std::shared_ptr<int> first_signal = std::make_shared<int>(0);
  void Join() {
    if (worker.joinable()) worker.join();
    if (signals.joinable()) signals.join();
  }
};

// Appends "MOONQUILL_QUERY=<query>&aggreg_samples=<samples>" to `env` and
// starts both tasks; returns at once.
RunTasks realRun(const std::string& query, const StringList& args, StringList env, int samples, Collector& collector,
                 probe::Proxy& proxy, log::Logger& logger);

}  // namespace moonquill::agent::cli
