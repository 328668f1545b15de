#include "agent/probe/stream.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace moonquill::agent::probe {

const Error kBudgetSpent("the shared budget is spent");

namespace {

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
// The most a single read of a sample asks for.
constexpr size_t kMaxReadStep = size_t{1} << 20;

}  // namespace

Stream::Stream(Socket socket) : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

Stream::Stream(Executor executor, int fd) : socket_(executor), timer_(executor) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int family = ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 ? ss.ss_family : AF_UNIX;
  socket_.assign(asio::generic::stream_protocol(family, 0), fd);
}

void Stream::SetReadDeadline(Deadline d) {
  read_deadline_ = d;
  Arm();
}

void Stream::SetWriteDeadline(Deadline d) {
  write_deadline_ = d;
  Arm();
}

void Stream::BoundDeadlines(Deadline d) {
  read_deadline_ = std::min(read_deadline_, d);
  write_deadline_ = std::min(write_deadline_, d);
  Arm();
}

// One timer watches the earlier deadline still ahead; when it passes,
// what is outstanding fails once and the call that waited reports the
// time-out. A passed deadline needs no timer: every read and write looks
// at its deadline before it starts.
void Stream::Arm() {
  if (closed_) return;
  auto now = std::chrono::steady_clock::now();
  Deadline next = Deadline::max();
  bool passed = false;
  for (Deadline d : {read_deadline_, write_deadline_}) {
    if (d <= now) {
      passed = true;
    } else {
      next = std::min(next, d);
    }
  }
  if (passed) {
    std::error_code ignored;
    socket_.cancel(ignored);
  }
  if (next == armed_) return;
  armed_ = next;
  if (next == Deadline::max()) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(next);
  // The handler may already be queued when the stream goes away.
  std::weak_ptr<bool> alive = alive_;
  timer_.async_wait([this, alive, next](const std::error_code& ec) {
    if (ec || alive.expired() || armed_ != next) return;
    armed_ = Deadline::max();
    Arm();
  });
}

Error Stream::Failure(const std::error_code& ec, std::string_view op, Deadline deadline) {
  if (ec == asio::error::eof) return kEOF;
  if (ec == asio::error::operation_aborted) {
    if (closed_) return kClosed;
    if (std::chrono::steady_clock::now() >= deadline) return kTimeout;
  }
  return Error(fmt::format("{}: {}", op, ec.message()));
}

// Every read and write first asks the socket itself: what has arrived is
// taken, and what fits is sent, at once. Only a socket that is not ready
// is waited for through the loop, so that a connection whose peer keeps
// up does not queue behind every other connection of the loop at each
// step.
Result<size_t> Stream::TryRead(char* buf, size_t n) {
  while (true) {
    ssize_t got = ::recv(fd(), buf, n, MSG_DONTWAIT);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) {
      eof_ = true;
      return kEOF;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return Failure(std::error_code(errno, std::system_category()), "read", read_deadline_);
  }
}

Result<size_t> Stream::TryWrite(std::string_view data) {
  size_t put = 0;
  while (put < data.size()) {
    ssize_t n = ::send(fd(), data.data() + put, data.size() - put, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      put += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return Failure(std::error_code(n < 0 ? errno : EPIPE, std::system_category()), "write", write_deadline_);
  }
  return put;
}

// Waits for the socket to be ready for `what`, under `deadline`: no error
// once it is (or once it has an error for the next call to report).
asio::awaitable<Error> Stream::WaitFor(Socket::wait_type what, const Deadline& deadline, std::string_view op) {
  while (true) {
    if (closed_) co_return kClosed;
    if (std::chrono::steady_clock::now() >= deadline) co_return kTimeout;
    auto [ec] = co_await socket_.async_wait(what, kAwait);
    if (!ec) co_return Error();
    if (closed_) co_return kClosed;
    if (ec == asio::error::operation_aborted && std::chrono::steady_clock::now() < deadline) {
      // The other direction's deadline passed: this one still runs.
      continue;
    }
    co_return Failure(ec, op, deadline);
  }
}

asio::awaitable<Result<size_t>> Stream::Read(char* buf, size_t n) {
  while (true) {
    if (closed_) co_return kClosed;
    // The end of the stream stays the end: the socket is not asked again.
    if (eof_) co_return kEOF;
    if (std::chrono::steady_clock::now() >= read_deadline_) co_return kTimeout;
    auto got = TryRead(buf, n);
    if (!got.ok() || *got > 0) co_return got;
    if (Error e = co_await WaitFor(Socket::wait_read, read_deadline_, "read")) co_return e;
  }
}

asio::awaitable<Error> Stream::WaitReadable() {
  while (true) {
    if (closed_) co_return kClosed;
    if (eof_) co_return Error();  // the next read reports it
    if (std::chrono::steady_clock::now() >= read_deadline_) co_return kTimeout;
    char byte;
    ssize_t got = ::recv(fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Data, the end of the stream or an error: the next read takes it.
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return Error();
    if (errno == EINTR) continue;
    if (Error e = co_await WaitFor(Socket::wait_read, read_deadline_, "read")) co_return e;
  }
}

asio::awaitable<Error> Stream::WriteAll(std::string_view data) {
  while (!data.empty()) {
    if (closed_) co_return kClosed;
    if (std::chrono::steady_clock::now() >= write_deadline_) co_return kTimeout;
    auto put = TryWrite(data);
    if (!put.ok()) co_return put.error();
    data.remove_prefix(*put);
    if (data.empty()) break;
    if (Error e = co_await WaitFor(Socket::wait_write, write_deadline_, "write")) co_return e;
  }
  co_return Error();
}

void Stream::CloseWrite() {
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
}

void Stream::Close() {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
}

StreamReader::StreamReader(Stream& stream, size_t size) : stream_(stream), buf_(size) {}

asio::awaitable<Error> StreamReader::Fill() {
  // A peer that has said nothing yet holds no buffer: idle connections by
  // the thousand cost their descriptors and little else.
  if (!buf_.Allocated()) {
    if (Error e = co_await stream_.WaitReadable()) co_return e;
  }
  auto [room, n] = buf_.Room();
  if (n == 0) co_return Error();
  auto got = co_await stream_.Read(room, n);
  if (!got.ok()) co_return got.error();
  buf_.Commit(*got);
  co_return Error();
}

bool ByteBudget::Take(size_t n) {
  size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (n > limit() || held > limit() - n) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  const size_t now = held + n;
  for (size_t most = most_.load(std::memory_order_relaxed);
       now > most && !most_.compare_exchange_weak(most, now, std::memory_order_relaxed);) {
  }
  return true;
}

bool ByteBudget::Drained(size_t high) {
  size_t most = most_.load(std::memory_order_relaxed);
  const size_t now = held();
  if (most < high || now > most / 8) return false;
  return most_.compare_exchange_strong(most, now, std::memory_order_relaxed);
}

bool ByteCharge::Add(size_t n) {
  if (!budget_ || n == 0) return true;
  size_t within = added_ < free_ ? std::min(n, free_ - added_) : 0;
  size_t charged = n - within;
  if (charged > 0 && !budget_->Take(charged)) return false;
  added_ += n;
  held_ += charged;
  return true;
}

bool ByteCharge::Resize(size_t n) {
  if (!budget_) return true;
  const size_t want = n > free_ ? n - free_ : 0;
  if (want > held_ && !budget_->Take(want - held_)) return false;
  if (want < held_) budget_->Give(held_ - want);
  held_ = want;
  added_ = n;
  return true;
}

void ByteCharge::Release() {
  if (budget_ && held_ > 0) budget_->Give(held_);
  held_ = 0;
  added_ = 0;
}

asio::awaitable<Result<std::string>> StreamReader::ReadLine(size_t max, ByteCharge* charge) {
  std::string line;
  while (true) {
    const size_t had = line.size();
    auto done = buf_.TakeLine(&line, max);
    if (!done.ok()) co_return done.error();
    // What was just taken is charged before anything more is read.
    if (charge && !charge->Add(line.size() - had)) co_return kBudgetSpent;
    if (*done) co_return line;
    if (Error e = co_await Fill()) {
      if (Is(e, kEOF) && !line.empty()) co_return kUnexpectedEOF;
      co_return e;
    }
  }
}

asio::awaitable<Result<std::string_view>> StreamReader::Peek(size_t n) {
  if (n > buf_.size()) n = buf_.size();
  while (buf_.Available().size() < n) {
    if (Error e = co_await Fill()) co_return e;
  }
  co_return buf_.Available().substr(0, n);
}

asio::awaitable<Error> StreamReader::ReadFull(std::string* out, size_t n) {
  std::string_view have = buf_.Available().substr(0, n);
  out->append(have);
  buf_.Consume(have.size());
  n -= have.size();
  while (n > 0) {
    auto [room, size] = buf_.Room();
    auto got = co_await stream_.Read(room, std::min(n, size));
    if (!got.ok()) co_return Is(got.error(), kEOF) ? kUnexpectedEOF : got.error();
    out->append(room, *got);
    n -= *got;
  }
  co_return Error();
}

asio::awaitable<Error> StreamReader::ReadAll(SampleBuffer* out, size_t max) {
  if (out->size() + buf_.Available().size() > max) co_return kTooLarge;
  // Most samples are small: they are read into the reader's own buffer,
  // which is warm already, and copied once into a block of their size.
  // Fresh memory is what a crowd of connections pays for most.
  while (out->size() == 0) {
    auto [room, n] = buf_.Room();
    if (n == 0) break;  // more than the buffer holds: read into the sample
    auto got = co_await stream_.Read(room, n);
    if (!got.ok()) {
      if (!Is(got.error(), kEOF)) co_return got.error();
      buf_.TakeAll(out);
      co_return Error();
    }
    if (buf_.Available().size() + *got > max) co_return kTooLarge;
    buf_.Commit(*got);
  }
  buf_.TakeAll(out);
  while (true) {
    // Reads straight into the sample, in steps that grow with it (a small
    // sample asks for little), and never more room than one byte past the
    // limit.
    const size_t past_limit = max - out->size() + 1;  // out->size() <= max here
    const size_t step = std::min({std::max(out->size(), size_t{4096}), kMaxReadStep, past_limit});
    auto [dst, room] = out->Room(step);
    if (room == 0) co_return Error("no memory for the sample");
    auto got = co_await stream_.Read(dst, std::min(room, past_limit));
    if (!got.ok()) {
      if (Is(got.error(), kEOF)) co_return Error();
      co_return got.error();
    }
    if (out->size() + *got > max) co_return kTooLarge;
    out->Commit(*got);
  }
}

}  // namespace moonquill::agent::probe
