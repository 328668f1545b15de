// The agent's event loops and worker pool, one set per program.
//
// Connections live on the event loops: one loop per core, each run by one
// thread of its own, so that a connection's reads and writes never hand
// over to another thread and an idle or slow peer costs a registered
// descriptor and a timer, never a thread. A connection's header block,
// its signature check included, is served on its loop from start to end:
// that is what a probe waits on. The work of a finished sample (decoding,
// merging, transforming and encoding profiles) goes to the worker pool,
// so that it never holds up I/O.
//
// Thread safety: all are made on first use, by any thread, and never
// destroyed (the programs end through _exit while their threads run).
#pragma once

#include <cstddef>

#include <asio/io_context.hpp>

#include "agent/probe/worker_pool.h"

namespace moonquill::agent::probe {

// max(2, cores) loops (at most 16).
size_t EventLoopCount();
// Loop `i` (below EventLoopCount()).
asio::io_context& EventLoop(size_t i = 0);
// max(2, cores / 2) threads (at most 8), named "mq-work".
WorkerPool& Workers();
// Lowers the calling thread's scheduling priority, for work whose delay
// nobody waits on (uploads): when the cores are short, the loops, which
// probes wait on, get them first.
void LowerThreadPriority();
// One thread that waits for room on full queues, in the order the waits
// were posted, so that a slow consumer never holds a worker.
WorkerPool& QueueWaiter();

}  // namespace moonquill::agent::probe
