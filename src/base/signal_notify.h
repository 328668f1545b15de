// Signal notification through queues: while at least one queue is
// subscribed to a signal, the process catches that signal and offers its
// number to every queue subscribed to it; a queue that is full when the
// signal arrives misses it. Once the last queue of a signal is unsubscribed
// the signal gets back the disposition it had before the first
// subscription (for an interrupt, usually the end of the process).
//
// A caught signal only writes one byte into a pipe; a task of this package,
// started at the first subscription and never stopped, reads the pipe and
// sends to the queues. That task unblocks every signal it handles, so a
// signal that a program blocks in all its other threads still reaches it.
// Children started by the program get default dispositions back at exec
// for caught signals; whoever starts children also resets their mask.
//
// A SIGHUP that was ignored when the program started (nohup) stays
// ignored: once main has called RecordStartDispositions, a subscription
// leaves it out, and whoever starts children leaves it ignored for them,
// as exec would. Other signals ignored at start (the SIGINT of a shell's
// background job) are caught as usual.
//
// A queue of SignalEvent learns also whether another process sent the
// signal (kill(2), sigqueue(3)): a program that runs a child passes such a
// signal on, while one from the terminal reached the child's process group
// already.
//
// Thread safety: RecordStartDispositions runs first in main, before any
// thread starts; the other calls may be made from any thread. After StopSignals returns, the queue receives nothing more and
// its owner may close it.
#pragma once

#include <vector>

#include "base/chan.h"

namespace moonquill {

using SignalChan = Chan<int>;

struct SignalEvent {
  int number = 0;
  // Sent by another process, not by the terminal, the kernel or this
  // program itself.
  bool from_other_process = false;
};
using SignalEventChan = Chan<SignalEvent>;

// Notes whether SIGHUP is ignored now, at the start of the program. Until
// it is called, no signal counts as ignored at start.
void RecordStartDispositions();
// Whether `sig` was ignored when RecordStartDispositions ran.
bool IgnoredAtStart(int sig);

// Subscribes `chan` to `signals` (adding to what it already receives).
// SIGKILL and SIGSTOP cannot be caught and are left out, and so are the
// signals ignored at start.
void NotifySignals(SignalChan* chan, const std::vector<int>& signals);
void NotifySignals(SignalEventChan* chan, const std::vector<int>& signals);

// Unsubscribes `chan` from every signal.
void StopSignals(SignalChan* chan);
void StopSignals(SignalEventChan* chan);

// Every signal a process can receive and catch: all but SIGKILL and
// SIGSTOP, and but the fault signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGTRAP, SIGSYS) that only the program's own faults raise and that must
// keep ending it. Real-time signals included.
std::vector<int> AllSignals();

}  // namespace moonquill
