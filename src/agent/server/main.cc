// moonquill-agent: the daemon that serves the language probes and uploads
// their profiles. Everything but the process set-up is in the library.
#include <string>
#include <vector>

#include "agent/app/signals.h"
#include "agent/app/start.h"
#include "agent/http/client.h"
#include "agent/http/curl_transport.h"
#include "agent/server/config.h"
#include "agent/server/daemon.h"
#include "base/process.h"
#include "base/signal_notify.h"

int main(int argc, char** argv) {
  using namespace moonquill::agent;
  // A SIGHUP that nohup left ignored stays so.
  moonquill::RecordStartDispositions();
  // Before any thread exists, so that only the signal task sees them.
  app::BlockStopSignals();
  // Its log must never end it: a log line lost is better than the queue.
  app::IgnoreFailedWriteSignals();
  http::GlobalInit();
  app::Start(argc, argv);
  http::SetDefaultUserAgent(server::DaemonUserAgent());
  static auto* config = new server::Config(app::GlobalFlagSet());
  config->DefineFlags();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  moonquill::ExitProcess(server::RealMain(*config, args));
}
