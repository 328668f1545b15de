#include "agent/app/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "agent/app/exit.h"
#include "agent/log/log.h"
#include "base/process.h"

namespace moonquill::agent::app {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A terminal that closes, or logrotate's "kill -HUP": the agent has no
  // configuration to reload, so it stops in order rather than die with its
  // queue.
  sigaddset(&set, SIGHUP);
  return set;
}

// The platform's description ("Terminated", "Interrupt", "Hangup"), from a
// table that is safe to read from any thread.
const char* Name(int sig) {
  const char* d = sigdescr_np(sig);
  return d ? d : "unknown signal";
}

// Whether a stop goes to the service loop yet; held while the signal task
// decides, so that the loop is never told to run after the process began
// to end.
std::mutex& ServingMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
bool g_serving = false;  // guarded by ServingMutex

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void IgnoreFailedWriteSignals() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

void StartSignalTask(log::Logger& logger, Chan<bool>& shutdown) {
  std::thread([&logger, &shutdown] {
    sigset_t set = StopSignals();
    // Whatever the caller's mask, this task is the one that takes them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    logger.Debugf("Trapped signal '{}'. Ordering shutdown\n", Name(sig));
    // Written before the stop request is posted: once the loop has it, the
    // program may end before this task runs again, and the line be lost.
    logger.Debug("Gracefully shutting down...\n");
    {
      std::unique_lock<std::mutex> lock(ServingMutex());
      // Still starting: only calls to the service are in flight, and no
      // probe has been served.
      if (!g_serving) ExitProcess(kExitSuccess);
    }
    shutdown.Send(true);
    while (true) (void)sigwait(&set, &sig);
  }).detach();
}

void StopsGoToServiceLoop() {
  std::lock_guard<std::mutex> lock(ServingMutex());
  g_serving = true;
}

}  // namespace moonquill::agent::app
