// The stop signals of the programs' services (interrupt, termination and
// hangup) and the task that turns the first one into a stop: the daemon and
// the client's agent command stop the same way.
//
// BlockStopSignals runs in main before any thread starts, so every thread
// inherits the blocked mask and only the signal task, which waits for them
// with sigwait, ever sees them.
//
// The task starts before the program's first call to the service. Until the
// program hands the stops to its service loop (StopsGoToServiceLoop), a stop
// ends the process at once through the exit helper with code 0: nothing is
// queued yet, and the calls still in flight are abandoned. Afterwards a stop
// is a request posted to the loop, which closes the agent and drains.
//
// Thread safety: BlockStopSignals, UnblockStopSignals and IgnoreFailedWriteSignals
// change the mask or dispositions at start-up, before the program's other
// tasks exist; StartSignalTask may be called once per process;
// StopsGoToServiceLoop from any thread.
#pragma once

#include "base/chan.h"

namespace moonquill::agent::log {
class Logger;
}  // namespace moonquill::agent::log

namespace moonquill::agent::app {

void BlockStopSignals();
// For the interactive assistant, where the default action (the end of the
// process) is what the user wants.
void UnblockStopSignals();

// A write to a pipe or socket whose reader has gone (standard error read by
// a program that has ended) fails with an error instead of ending the
// process, as does a write beyond the file-size limit: the log line is lost,
// the agent goes on. The programs start children with default dispositions.
void IgnoreFailedWriteSignals();

// Starts the task: at the first signal it logs "Trapped signal '<name>'.
// Ordering shutdown" and "Gracefully shutting down..." at DEBUG, then ends
// the process (before StopsGoToServiceLoop) or posts true on `shutdown`,
// waiting until the loop takes it; later signals are taken and ignored, so
// a second Ctrl-C does not end the daemon.
void StartSignalTask(log::Logger& logger, Chan<bool>& shutdown);

// From now on a stop is posted to the service loop, which must be about to
// run. Waits while the task is ending the process.
void StopsGoToServiceLoop();

}  // namespace moonquill::agent::app
