#include "agent/app/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "agent/app/exit.h"
#include "agent/log/log.h"
#include "base/process.h"
#include "base/signal_notify.h"

namespace moonquill::agent::app {

namespace {

// The stop signals not ignored at start: a blocked signal is kept for
// sigwait even while its disposition is to ignore it.
sigset_t WaitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : StopSignalNumbers()) {
    if (!IgnoredAtStart(sig)) sigaddset(&set, sig);
  }
  return set;
}

// The platform's description ("Terminated", "Interrupt", "Hangup"), from a
// table that is safe to read from any thread.
const char* Name(int sig) {
  const char* d = sigdescr_np(sig);
  return d ? d : "unknown signal";
}

// Where a stop goes; held while the signal task decides, so that the loop
// is never told to run (nor a check to pass) after the process began to
// end.
std::mutex& ServingMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
// Guarded by ServingMutex.
enum class Stage { kStarting, kServing, kChecked };
Stage g_stage = Stage::kStarting;

void Enter(Stage stage) {
  std::lock_guard<std::mutex> lock(ServingMutex());
  g_stage = stage;
}

}  // namespace

std::vector<int> StopSignalNumbers() {
  // SIGHUP: a terminal that closes, or logrotate's "kill -HUP". The agent
  // has no configuration to reload, so it stops in order rather than die
  // with its queue; the client's series stops as at an interrupt rather
  // than run on without its terminal.
  return {SIGINT, SIGTERM, SIGHUP};
}

bool IsStopSignal(int sig) {
  for (int stop : StopSignalNumbers()) {
    if (sig == stop) return !IgnoredAtStart(sig);
  }
  return false;
}

void BlockStopSignals() {
  sigset_t set = WaitedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockStopSignals() {
  sigset_t set = WaitedSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void IgnoreFailedWriteSignals() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

void StartSignalTask(log::Logger& logger, Chan<bool>& shutdown, Starting why) {
  sigset_t set = WaitedSignals();
  std::thread([&logger, &shutdown, why, set] {
    // Whatever the caller's mask, this task is the one that takes them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    logger.Debugf("Trapped signal '{}'. Ordering shutdown\n", Name(sig));
    // Written before the stop request is posted: once the loop has it, the
    // program may end before this task runs again, and the line be lost.
    logger.Debug("Gracefully shutting down...\n");
    Stage stage;
    {
      std::unique_lock<std::mutex> lock(ServingMutex());
      stage = g_stage;
      // Still starting: only calls to the service are in flight, and no
      // probe has been served. A check that did not end did not pass.
      if (stage == Stage::kStarting) ExitProcess(why == Starting::kToCheck ? ExitCodeOfStop(sig) : kExitSuccess);
    }
    // A program that has passed its checks is closing already, and no
    // loop takes a stop request.
    if (stage == Stage::kServing) shutdown.Send(true);
    while (true) (void)sigwait(&set, &sig);
  }).detach();
}

void StopsGoToServiceLoop() { Enter(Stage::kServing); }

void ChecksPassed() { Enter(Stage::kChecked); }

}  // namespace moonquill::agent::app
