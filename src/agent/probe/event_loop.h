// The agent's event loop and worker pool, one of each per program.
//
// Connections live on the event loop: a few threads run it, and an idle or
// slow peer costs a registered descriptor and a timer, never a thread. CPU
// work (the signature check, decoding, merging, transforming and encoding
// profiles) goes to the worker pool, so that it never holds up I/O.
//
// Thread safety: both are made on first use, by any thread, and never
// destroyed (the programs end through _exit while their threads run).
#pragma once

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

namespace moonquill::agent::probe {

// Run by max(2, cores / 2) threads (at most 8).
asio::io_context& EventLoop();
// max(2, cores) threads (at most 16).
asio::thread_pool& WorkerPool();
// One thread that waits for room on full queues, in the order the waits
// were posted, so that a slow consumer never holds a worker.
asio::thread_pool& QueueWaiter();

}  // namespace moonquill::agent::probe
