// The stop signals of the programs' services (interrupt and termination)
// and the task that turns the first one into a stop request: the daemon and
// the client's agent command stop the same way.
//
// BlockStopSignals runs in main before any thread starts, so every thread
// inherits the blocked mask and only the signal task, which waits for them
// with sigwait, ever sees them.
//
// Thread safety: BlockStopSignals and UnblockStopSignals change the mask of
// the calling thread only; StartSignalTask may be called once per process.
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

// Starts the task: at the first signal it logs "Trapped signal '<name>'.
// Ordering shutdown" at DEBUG, posts true on `shutdown` (waiting until the
// loop takes it) and logs "Gracefully shutting down..."; later signals are
// taken and ignored, so a second Ctrl-C does not end the daemon.
void StartSignalTask(log::Logger& logger, Chan<bool>& shutdown);

}  // namespace moonquill::agent::app
