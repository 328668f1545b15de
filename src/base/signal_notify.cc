#include "base/signal_notify.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace moonquill {

namespace {

// Written by the handler, so a plain int set once before any handler is
// installed.
int g_pipe_write = -1;

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // A full pipe drops the signal, as a full queue would.
  ssize_t n = write(g_pipe_write, &b, 1);
  (void)n;
  errno = saved;
}

bool Catchable(int sig) {
  switch (sig) {
    case SIGKILL:
    case SIGSTOP:
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGTRAP:
    case SIGSYS:
      return false;
    default:
      return true;
  }
}

struct Hub {
  std::mutex mu;
  std::map<int, std::vector<SignalChan*>> subscribers;
  std::map<int, struct sigaction> saved;  // dispositions before the first subscriber
  int pipe_read = -1;
  bool started = false;

  void StartLocked() {
    if (started) return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      std::perror("signal notification pipe");
      std::abort();
    }
    // The handler must never block; the reader may.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    pipe_read = fds[0];
    g_pipe_write = fds[1];
    started = true;
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : AllSignals()) sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    unsigned char buf[64];
    while (true) {
      ssize_t n = read(pipe_read, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard<std::mutex> lock(mu);
      for (ssize_t i = 0; i < n; ++i) {
        auto it = subscribers.find(buf[i]);
        if (it == subscribers.end()) continue;
        for (SignalChan* chan : it->second) chan->TrySend(buf[i]);
      }
    }
  }
};

Hub& TheHub() {
  static auto* hub = new Hub();
  return *hub;
}

}  // namespace

std::vector<int> AllSignals() {
  std::vector<int> out;
  // The C library keeps the numbers between 31 and SIGRTMIN for itself.
  for (int sig = 1; sig < 32; ++sig) {
    if (Catchable(sig)) out.push_back(sig);
  }
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) out.push_back(sig);
  return out;
}

void NotifySignals(SignalChan* chan, const std::vector<int>& signals) {
  Hub& hub = TheHub();
  std::lock_guard<std::mutex> lock(hub.mu);
  hub.StartLocked();
  for (int sig : signals) {
    if (sig == SIGKILL || sig == SIGSTOP || sig <= 0 || sig >= NSIG) continue;
    auto& subs = hub.subscribers[sig];
    if (std::find(subs.begin(), subs.end(), chan) != subs.end()) continue;
    if (subs.empty()) {
      struct sigaction sa = {};
      sa.sa_handler = OnSignal;
      sigfillset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      struct sigaction old = {};
      sigaction(sig, &sa, &old);
      hub.saved[sig] = old;
    }
    subs.push_back(chan);
  }
}

void StopSignals(SignalChan* chan) {
  Hub& hub = TheHub();
  std::lock_guard<std::mutex> lock(hub.mu);
  for (auto it = hub.subscribers.begin(); it != hub.subscribers.end();) {
    auto& subs = it->second;
    subs.erase(std::remove(subs.begin(), subs.end(), chan), subs.end());
    if (!subs.empty()) {
      ++it;
      continue;
    }
    sigaction(it->first, &hub.saved[it->first], nullptr);
    hub.saved.erase(it->first);
    it = hub.subscribers.erase(it);
  }
}

}  // namespace moonquill
