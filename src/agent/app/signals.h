// The stop signals of the programs' services (interrupt, termination and
// hangup) and the task that turns the first one into a stop: the daemon and
// the client's agent command stop the same way.
//
// BlockStopSignals runs in main before any thread starts, so every thread
// inherits the blocked mask and only the signal task, which waits for them
// with sigwait, ever sees them.
//
// A SIGHUP that was ignored when the program started (nohup) is no stop
// signal here: it is neither blocked nor waited for, and stays ignored.
//
// The task starts before the program's first call to the service. Until the
// program hands the stops to its service loop (StopsGoToServiceLoop), a stop
// ends the process at once through the exit helper: nothing is queued yet,
// and the calls still in flight are abandoned. A program starting to serve
// ends with code 0; one that only checks that it could (the daemon's -test)
// ends with the code of a stop that cut the checks short, since they did
// not all pass. Afterwards a stop is a request posted to the loop, which
// closes the agent and drains.
//
// Thread safety: BlockStopSignals, UnblockStopSignals and IgnoreFailedWriteSignals
// change the mask or dispositions at start-up, before the program's other
// tasks exist; StartSignalTask may be called once per process;
// StopsGoToServiceLoop and ChecksPassed from any thread.
#pragma once

#include <vector>

#include "base/chan.h"

namespace moonquill::agent::log {
class Logger;
}  // namespace moonquill::agent::log

namespace moonquill::agent::app {

// SIGINT, SIGTERM and SIGHUP: the signals that stop the agents, and that
// end the series of runs of the client's curl and run commands.
std::vector<int> StopSignalNumbers();
// One of them, and not ignored at start.
bool IsStopSignal(int sig);

// The exit code of a program that a stop signal cut short: 128 + its
// number, as a shell reports a program that the signal ended.
inline constexpr int ExitCodeOfStop(int sig) { return 128 + sig; }

void BlockStopSignals();
// For the interactive assistant, where the default action (the end of the
// process) is what the user wants.
void UnblockStopSignals();

// A write to a pipe or socket whose reader has gone (standard error read by
// a program that has ended) fails with an error instead of ending the
// process, as does a write beyond the file-size limit: the log line is lost,
// the agent goes on. The programs start children with default dispositions.
void IgnoreFailedWriteSignals();

// Why the program starts: to serve, or to check that it could.
enum class Starting { kToServe, kToCheck };

// Starts the task: at the first signal it logs "Trapped signal '<name>'.
// Ordering shutdown" and "Gracefully shutting down..." at DEBUG, then ends
// the process (before StopsGoToServiceLoop; 0 to serve, ExitCodeOfStop to
// check) or posts true on `shutdown`, waiting until the loop takes it;
// later signals are taken and ignored, so a second Ctrl-C does not end the
// daemon.
void StartSignalTask(log::Logger& logger, Chan<bool>& shutdown, Starting why = Starting::kToServe);

// From now on a stop is posted to the service loop, which must be about to
// run. Waits while the task is ending the process.
void StopsGoToServiceLoop();

// For a program started to check: every check has passed, and the program
// closes by itself; from now on a stop is taken and ignored. Waits while
// the task is ending the process.
void ChecksPassed();

}  // namespace moonquill::agent::app
