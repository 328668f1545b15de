// Stream sockets for the probe protocol: TCP and unix-domain listeners and
// connections with deadlines, and a buffered reader over a connection.
//
// Thread safety: a Conn is used by one reader task and one writer task at a
// time; Shutdown may be called from any thread to wake a blocked reader. A
// Listener's Accept runs in one task while Close may be called from another;
// Close wakes the pending Accept, and the descriptor is released only when the
// Listener is destroyed. BufReader belongs to one task.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moonquill::agent::probe {

using Deadline = std::chrono::steady_clock::time_point;

class Conn {
 public:
  explicit Conn(int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads up to `n` bytes; end of stream is kEOF, a passed read deadline
  // kTimeout.
  Result<size_t> Read(char* buf, size_t n);
  // Writes everything or fails; a passed write deadline is kTimeout.
  Error WriteAll(std::string_view data);

  // A deadline of Deadline::max() means none.
  void SetReadDeadline(Deadline d) { read_deadline_.store(d.time_since_epoch().count()); }
  void SetWriteDeadline(Deadline d) { write_deadline_.store(d.time_since_epoch().count()); }

  // Ends the sending side; the peer reads end of stream.
  Error CloseWrite();
  // Wakes readers and writers blocked on this connection.
  void Shutdown();

  std::string LocalAddr() const;
  std::string RemoteAddr() const;
  int fd() const { return fd_; }

 private:
  Error WaitReady(bool for_write, std::atomic<Deadline::rep>& deadline);

  int fd_;
  std::atomic<Deadline::rep> read_deadline_{Deadline::max().time_since_epoch().count()};
  std::atomic<Deadline::rep> write_deadline_{Deadline::max().time_since_epoch().count()};
};

// Connects to `address` on `network` ("tcp", "tcp4", "tcp6" or "unix").
Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view address,
                                   std::chrono::milliseconds timeout);

class Listener {
 public:
  Listener(int fd, std::string network, std::string path);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Blocks for the next connection; after Close it fails with kClosed.
  Result<std::unique_ptr<Conn>> Accept();
  Error Close();
  // "127.0.0.1:40123", "[::1]:40123" or the socket path.
  std::string Addr() const;
  const std::string& network() const { return network_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string network_;
  std::string path_;
  std::atomic<bool> closed_{false};
};

// Listens on `address` ("host:port", ":0", "[::1]:0" or a socket path).
Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address);

// Splits "host:port"; an IPv6 host is in brackets ("[::1]:8307"). False
// when there is no port, or a host with a ":" or a bracket stands outside
// brackets ("::1:8307", ":::8307", "[::1]]:8307").
bool SplitHostPort(std::string_view address, std::string* host, std::string* port);

// The port of a TCP address: decimal digits naming a number from 0 to 65535
// (no sign, blank or service name). None for any other text, which Listen
// and Dial refuse rather than let the resolver wrap or look it up.
std::optional<uint16_t> ParsePort(std::string_view port);

extern const Error kLineTooLong;  // "line too long"
extern const Error kTooLarge;     // "data too large"

// The addresses of a connected socket as text ("127.0.0.1:40123",
// "[::1]:40123", a socket path or "@" for an unnamed unix-domain peer).
std::string LocalAddrOf(int fd);
std::string RemoteAddrOf(int fd);

// A sample's bytes as they arrive, of a length nobody announced. It grows
// through realloc, which moves the pages of a large block rather than
// copying its bytes, so that a big sample is written once and made
// resident once; nothing of it is zero-filled.
class SampleBuffer {
 public:
  SampleBuffer() = default;
  SampleBuffer(SampleBuffer&& other) noexcept;
  SampleBuffer& operator=(SampleBuffer&& other) noexcept;
  SampleBuffer(const SampleBuffer&) = delete;
  SampleBuffer& operator=(const SampleBuffer&) = delete;
  ~SampleBuffer();

  std::string_view view() const { return std::string_view(data_, size_); }
  size_t size() const { return size_; }
  // Free room at the end, grown to at least `n` bytes when there is less;
  // none when memory runs out.
  std::pair<char*, size_t> Room(size_t n);
  void Commit(size_t n) { size_ += n; }
  void Append(std::string_view bytes);
  // Gives the memory back.
  void Clear();

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The bytes a reader has read ahead and not yet consumed. The blocking and
// the awaited readers share it and differ only in how they fill it.
class ReadBuffer {
 public:
  explicit ReadBuffer(size_t size);

  std::string_view Available() const {
    return buf_ ? std::string_view(buf_.get() + start_, end_ - start_) : std::string_view();
  }
  // The memory is taken at the first Room, not before: a reader that never
  // reads costs none.
  bool Allocated() const { return buf_ != nullptr; }
  void Consume(size_t n) { start_ += n; }
  // Moves what is left to the front; returns the free room behind it.
  std::pair<char*, size_t> Room();
  void Commit(size_t n) { end_ += n; }
  size_t size() const { return size_; }
  // Moves the next part of a line into *line: true once its "\n" is in,
  // kLineTooLong when the line would pass `max` bytes.
  Result<bool> TakeLine(std::string* line, size_t max);
  // Moves everything that is left into *out.
  void TakeAll(std::string* out);
  void TakeAll(SampleBuffer* out);

 private:
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// Where a sample of unknown length is read to: the reader's own buffer
// first, then, once a read fills it, a larger one made once. Neither is
// zero-filled.
class SampleChunks {
 public:
  explicit SampleChunks(ReadBuffer& small);
  std::pair<char*, size_t> Next() const { return {dst_, room_}; }
  void Filled(size_t n);

 private:
  static constexpr size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> chunk_;
  char* dst_;
  size_t room_;
};

// A buffered reader over a connection.
class BufReader {
 public:
  explicit BufReader(Conn& conn, size_t size = 4096);

  // One line up to and including "\n". A line longer than `max` bytes fails
  // with kLineTooLong; end of stream before "\n" gives kEOF (or
  // kUnexpectedEOF when part of a line was read: the part is in *partial).
  Result<std::string> ReadLine(size_t max);
  // The next `n` bytes without consuming them (n at most the buffer size).
  Result<std::string_view> Peek(size_t n);
  // Exactly `n` bytes appended to *out; kUnexpectedEOF when fewer arrive.
  Error ReadFull(std::string* out, size_t n);
  // Everything up to the end of the stream appended to *out; more than `max`
  // bytes fails with kTooLarge.
  Error ReadAll(std::string* out, size_t max);

 private:
  Error Fill();

  Conn& conn_;
  ReadBuffer buf_;
};

}  // namespace moonquill::agent::probe
