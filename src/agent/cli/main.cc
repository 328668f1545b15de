// moonquill, the command-line client. Everything but the process set-up is
// in the client library.
#include <string>
#include <vector>

#include "agent/app/start.h"
#include "agent/cli/commands.h"
#include "agent/http/curl_transport.h"
#include "base/process.h"
#include "base/signal_notify.h"

int main(int argc, char** argv) {
  using namespace moonquill::agent;
  // A SIGHUP that nohup left ignored stays so, for the client and the
  // programs it runs.
  moonquill::RecordStartDispositions();
  http::GlobalInit();
  app::Start(argc, argv);
  cli::Config& config = cli::NewClientConfig();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  moonquill::ExitProcess(cli::realMain(config, args));
}
