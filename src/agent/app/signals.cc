#include "agent/app/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <thread>

#include "agent/log/log.h"

namespace moonquill::agent::app {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The platform's description ("Terminated", "Interrupt"), from a table
// that is safe to read from any thread.
const char* Name(int sig) {
  const char* d = sigdescr_np(sig);
  return d ? d : "unknown signal";
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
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
    shutdown.Send(true);
    while (true) (void)sigwait(&set, &sig);
  }).detach();
}

}  // namespace moonquill::agent::app
