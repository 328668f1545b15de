// One accepted connection on the event loop, with read and write deadlines,
// and a buffered reader over it whose reads are awaited.
//
// Thread safety: a Stream and its reader belong to the connection's event
// loop, which one thread runs: every call, and every coroutine that awaits
// them, runs there. Other
// threads reach a Stream only by posting to executor(). One read and one
// write may be outstanding at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/basic_stream_socket.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>

#include "agent/probe/conn.h"
#include "base/error.h"

namespace moonquill::agent::probe {

extern const Error kBudgetSpent;  // "the shared budget is spent"

class Stream {
 public:
  using Executor = asio::io_context::executor_type;
  using Socket = asio::basic_stream_socket<asio::generic::stream_protocol, Executor>;

  explicit Stream(Socket socket);
  // Takes over a connected descriptor (tests, socket pairs).
  Stream(Executor executor, int fd);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Up to `n` bytes; end of stream is kEOF, a passed read deadline kTimeout.
  asio::awaitable<Result<size_t>> Read(char* buf, size_t n);
  // Until there is something to read (or the end of the stream), under the
  // read deadline.
  asio::awaitable<Error> WaitReadable();
  // Everything or an error; a passed write deadline is kTimeout.
  asio::awaitable<Error> WriteAll(std::string_view data);
  // What the socket takes now, without waiting: a part of `data`, or none.
  Result<size_t> TryWrite(std::string_view data);

  void SetReadDeadline(Deadline d);
  void SetWriteDeadline(Deadline d);
  // Neither deadline later than `d` from now on.
  void BoundDeadlines(Deadline d);
  // Ends the sending side; the peer reads end of stream.
  void CloseWrite();
  // Fails what is outstanding and every later call.
  void Close();

  Executor executor() { return socket_.get_executor(); }
  int fd() { return socket_.native_handle(); }
  std::string LocalAddr() { return LocalAddrOf(fd()); }
  std::string RemoteAddr() { return RemoteAddrOf(fd()); }

 private:
  void Arm();
  // What has arrived, without waiting: 0 bytes when nothing has.
  Result<size_t> TryRead(char* buf, size_t n);
  asio::awaitable<Error> WaitFor(Socket::wait_type what, const Deadline& deadline, std::string_view op);
  Error Failure(const std::error_code& ec, std::string_view op, Deadline deadline);

  Socket socket_;
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor> timer_;
  Deadline read_deadline_ = Deadline::max();
  Deadline write_deadline_ = Deadline::max();
  Deadline armed_ = Deadline::max();
  bool closed_ = false;
  bool eof_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Bytes that many connections may hold at once, in total: what peers that
// have proved nothing yet may make the agent keep. Taken and given back
// from any thread.
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  // False, and nothing taken, when `n` more would pass the limit.
  bool Take(size_t n);
  void Give(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  void SetLimit(size_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  // True once for each time the bytes held, having reached at least
  // `high`, have fallen to an eighth of their most: the holders' memory has
  // mostly been freed then, and may go back to the system.
  bool Drained(size_t high);

 private:
  std::atomic<size_t> limit_;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> most_{0};  // since the last Drained that was true
};

// What one connection holds of a budget; all of it goes back on Release
// or with the charge. Its first `free` bytes cost the budget nothing, so
// that small holders always pass. Without a budget every Add succeeds.
class ByteCharge {
 public:
  explicit ByteCharge(std::shared_ptr<ByteBudget> budget = nullptr, size_t free = 0)
      : budget_(std::move(budget)), free_(free) {}
  ~ByteCharge() { Release(); }
  ByteCharge(const ByteCharge&) = delete;
  ByteCharge& operator=(const ByteCharge&) = delete;

  bool Add(size_t n);
  // Holds as much as `n` bytes added since the last Release would: gives
  // back what is over, or takes what is missing (false, and nothing
  // changed, when the budget has no room for it).
  bool Resize(size_t n);
  void Release();
  size_t held() const { return held_; }
  size_t limit() const { return budget_ ? budget_->limit() : 0; }

 private:
  // Shared: a charge may go after the agent whose budget it is.
  std::shared_ptr<ByteBudget> budget_;
  const size_t free_;
  size_t added_ = 0;  // since the last Release
  size_t held_ = 0;   // of the budget
};

// What BufReader is for a Conn, for a Stream.
class StreamReader {
 public:
  explicit StreamReader(Stream& stream, size_t size = 4096);

  // With a charge, every byte taken into the line is charged to it first:
  // kBudgetSpent when the budget has no room for it.
  asio::awaitable<Result<std::string>> ReadLine(size_t max, ByteCharge* charge = nullptr);
  asio::awaitable<Result<std::string_view>> Peek(size_t n);
  asio::awaitable<Error> ReadFull(std::string* out, size_t n);
  asio::awaitable<Error> ReadAll(SampleBuffer* out, size_t max);

 private:
  asio::awaitable<Error> Fill();

  Stream& stream_;
  ReadBuffer buf_;
};

}  // namespace moonquill::agent::probe
