// The agent's event loops and worker pool, one set per program.
//
// Connections live on the event loops: a few loops, each run by one thread
// of its own, so that a connection's reads and writes never hand over to
// another thread and an idle or slow peer costs a registered descriptor
// and a timer, never a thread. CPU work (the signature check, decoding,
// merging, transforming and encoding profiles) goes to the worker pool, so
// that it never holds up I/O.
//
// Thread safety: all are made on first use, by any thread, and never
// destroyed (the programs end through _exit while their threads run).
#pragma once

#include <cstddef>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

namespace moonquill::agent::probe {

// max(2, cores / 2) loops (at most 8).
size_t EventLoopCount();
// Loop `i` (below EventLoopCount()).
asio::io_context& EventLoop(size_t i = 0);
// The loop of the listening sockets, with a thread of its own: it accepts
// connections into the other loops and does nothing else.
asio::io_context& AcceptLoop();
// max(2, cores) threads (at most 16).
asio::thread_pool& WorkerPool();
// One thread that waits for room on full queues, in the order the waits
// were posted, so that a slow consumer never holds a worker.
asio::thread_pool& QueueWaiter();

}  // namespace moonquill::agent::probe
