#include "base/signal_notify.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace moonquill {

namespace {

// Read by the handler, so plain values set once before any handler is
// installed.
int g_pipe_write = -1;
pid_t g_self = 0;

// One signal in the pipe: its number and whether another process sent it.
// Each record goes in one write, which a pipe never splits.
constexpr size_t kRecordSize = 2;

void OnSignal(int sig, siginfo_t* info, void*) {
  int saved = errno;
  // A code of zero or below is a signal sent with kill, sigqueue or tgkill;
  // the terminal's and the kernel's have codes above zero.
  bool sent = info != nullptr && info->si_code <= 0 && info->si_pid != g_self;
  unsigned char record[kRecordSize] = {static_cast<unsigned char>(sig), static_cast<unsigned char>(sent)};
  // A full pipe drops the signal, as a full queue would.
  ssize_t n = write(g_pipe_write, record, sizeof record);
  (void)n;
  errno = saved;
}

std::atomic<bool> g_hangup_ignored_at_start{false};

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

// A subscribed queue of either kind.
struct Subscriber {
  SignalChan* numbers = nullptr;
  SignalEventChan* events = nullptr;
  bool operator==(const Subscriber&) const = default;
  void Offer(const SignalEvent& e) const {
    if (numbers != nullptr) numbers->TrySend(e.number);
    if (events != nullptr) events->TrySend(e);
  }
};

struct Hub {
  std::mutex mu;
  std::map<int, std::vector<Subscriber>> subscribers;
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
    g_self = getpid();
    started = true;
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : AllSignals()) sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    unsigned char buf[32 * kRecordSize];
    size_t held = 0;  // bytes of a record not complete yet
    while (true) {
      // Waiting in poll rather than in read: a sanitizer's runtime runs the
      // handler of a signal that lands on this thread at once in poll, but
      // may hold it back until a read that the kernel restarts returns.
      struct pollfd readable = {pipe_read, POLLIN, 0};
      if (poll(&readable, 1, -1) < 0) continue;
      ssize_t n = read(pipe_read, buf + held, sizeof buf - held);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      size_t end = held + static_cast<size_t>(n);
      size_t whole = end - end % kRecordSize;
      {
        std::lock_guard<std::mutex> lock(mu);
        for (size_t i = 0; i < whole; i += kRecordSize) {
          auto it = subscribers.find(buf[i]);
          if (it == subscribers.end()) continue;
          SignalEvent e{buf[i], buf[i + 1] != 0};
          for (const Subscriber& s : it->second) s.Offer(e);
        }
      }
      held = end - whole;
      if (held > 0) std::memmove(buf, buf + whole, held);
    }
  }
};

Hub& TheHub() {
  static auto* hub = new Hub();
  return *hub;
}

}  // namespace

void RecordStartDispositions() {
  // Only SIGHUP: ignoring it is what an operator asks for with nohup. A
  // shell without job control starts every background job with SIGINT
  // and SIGQUIT ignored whether or not anyone asked, and scripts stop such
  // a job with kill -INT, so those keep working as stops.
  struct sigaction sa = {};
  g_hangup_ignored_at_start.store(sigaction(SIGHUP, nullptr, &sa) == 0 && !(sa.sa_flags & SA_SIGINFO) &&
                                  sa.sa_handler == SIG_IGN);
}

bool IgnoredAtStart(int sig) { return sig == SIGHUP && g_hangup_ignored_at_start.load(); }

std::vector<int> AllSignals() {
  std::vector<int> out;
  // The C library keeps the numbers between 31 and SIGRTMIN for itself.
  for (int sig = 1; sig < 32; ++sig) {
    if (Catchable(sig)) out.push_back(sig);
  }
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) out.push_back(sig);
  return out;
}

namespace {

void Subscribe(const Subscriber& chan, const std::vector<int>& signals) {
  Hub& hub = TheHub();
  std::lock_guard<std::mutex> lock(hub.mu);
  hub.StartLocked();
  for (int sig : signals) {
    if (sig == SIGKILL || sig == SIGSTOP || sig <= 0 || sig >= NSIG || IgnoredAtStart(sig)) continue;
    auto& subs = hub.subscribers[sig];
    if (std::find(subs.begin(), subs.end(), chan) != subs.end()) continue;
    if (subs.empty()) {
      struct sigaction sa = {};
      sa.sa_sigaction = OnSignal;
      sigfillset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART | SA_SIGINFO;
      struct sigaction old = {};
      sigaction(sig, &sa, &old);
      hub.saved[sig] = old;
    }
    subs.push_back(chan);
  }
}

void Unsubscribe(const Subscriber& chan) {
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

}  // namespace

void NotifySignals(SignalChan* chan, const std::vector<int>& signals) { Subscribe({.numbers = chan}, signals); }
void NotifySignals(SignalEventChan* chan, const std::vector<int>& signals) { Subscribe({.events = chan}, signals); }
void StopSignals(SignalChan* chan) { Unsubscribe({.numbers = chan}); }
void StopSignals(SignalEventChan* chan) { Unsubscribe({.events = chan}); }

}  // namespace moonquill
