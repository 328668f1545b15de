/*
 * Implements the probe's stream sockets over POSIX calls. Addresses are split, checked and
 * resolved into a sockaddr, and Dial and Listen open non-blocking, close-on-exec sockets. Conn
 * waits with poll before each recv or send, so each direction's deadline can be changed from
 * another thread; the deadlines are atomic steady-clock counts. Listener::Accept polls in 200 ms
 * steps so that a Close from another thread is noticed. ReadBuffer takes its memory on first fill,
 * BufReader builds lines, peeks, exact reads and read-to-end on top of it, and SampleChunks with
 * SampleBuffer hold samples of unannounced length without zero-filling.
 */
#include "agent/probe/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <fmt/format.h>

namespace moonquill::agent::probe {

const Error kLineTooLong("line too long");
const Error kTooLarge("data too large");

namespace {

// Gives "op: <strerror text>"; callers pass errno saved before any later call could change it.
Error ErrnoError(std::string_view op, int err) {
  return Error(fmt::format("{}: {}", op, std::strerror(err)));
}

// A raw count on the same clock as Deadline, so it compares directly with the counts stored in the
// deadline atomics.
Deadline::rep Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Renders IPv4 as "a.b.c.d:port" and IPv6 as "[addr]:port". A unix path is bounded by the length
// the kernel reported, and any other family gives "".
std::string FormatSockaddr(const sockaddr_storage& ss, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(sin->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(sin6->sin6_port));
  }
  if (ss.ss_family == AF_UNIX) {
    auto* sun = reinterpret_cast<const sockaddr_un*>(&ss);
    // When the length covers no more than the family field (an unnamed socket), n is 0 and the
    // result is empty; otherwise strnlen never reads past what was filled in.
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    return std::string(sun->sun_path, strnlen(sun->sun_path, n));
  }
  return "";
}

// Resolves a TCP address for `network`.
Result<std::pair<sockaddr_storage, socklen_t>> ResolveTCP(std::string_view network, std::string_view address,
                                                          bool passive) {
  // The port was checked by ParsePort and is passed back as plain decimal with AI_NUMERICSERV, so
  // "080" reaches getaddrinfo as "80" and no service name is looked up.
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return Error(fmt::format("address {}: missing port in address", address));
  }
  std::optional<uint16_t> number = ParsePort(port);
  if (!number) return Error(fmt::format("address {}: invalid port", address));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // "tcp4" and "tcp6" restrict the family; "tcp" or anything else accepts either.
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* res = nullptr;
  // An empty host is passed as no node: with AI_PASSIVE that yields the wildcard address, without
  // it the loopback address.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(*number).c_str(), &hints, &res);
  if (rc != 0) return Error(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  // A passive wildcard on "tcp" listens on both families where possible.
  addrinfo* pick = res;
  // Picks the last IPv6 result when there is one; Listen then clears IPV6_V6ONLY on it so IPv4
  // clients are served too.
  if (passive && host.empty() && network == "tcp") {
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) pick = ai;
    }
  }
  std::pair<sockaddr_storage, socklen_t> out{};
  // Only the chosen entry is copied out, and the list is freed before returning.
  std::memcpy(&out.first, pick->ai_addr, pick->ai_addrlen);
  out.second = pick->ai_addrlen;
  freeaddrinfo(res);
  return out;
}

// Builds a path sockaddr. The path must leave room for the NUL that the zero-initialised struct
// already holds; the length counts that NUL, so "/tmp/a.sock" gives the path offset plus 11 plus
// 1.
Result<std::pair<sockaddr_storage, socklen_t>> UnixAddr(std::string_view path) {
  sockaddr_un sun{};
  if (path.size() >= sizeof sun.sun_path) return Error(fmt::format("socket path too long: {}", path));
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, path.data(), path.size());
  std::pair<sockaddr_storage, socklen_t> out{};
  std::memcpy(&out.first, &sun, sizeof sun);
  out.second = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return out;
}

}  // namespace

// Splits at the last colon, so "[::1]:8307" yields host "::1" and port "8307". The port is
// returned unchecked, even when empty.
bool SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  } else if (h.find_first_of(":[]") != std::string_view::npos) {
    // An IPv6 host goes in brackets: in "::1:8307" or ":::8307" no one can
    // tell the host from the port, and ":::8307" would reach the resolver
    // as the wildcard "::", listening on every interface.
    return false;
  }
  // Catches brackets left after stripping one pair: "[::1]]:8307" strips to "::1]", which is
  // refused.
  if (h.find_first_of("[]") != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(address.substr(colon + 1));
  return true;
}

// Decimal digits only, with leading zeros allowed. The range is checked after every digit, so the
// value never exceeds 65535*10+9 and cannot wrap: "65536" fails at its last digit, and
// "000…065535" stays 0 until the real digits.
std::optional<uint16_t> ParsePort(std::string_view port) {
  if (port.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// Returns "" when getsockname fails.
std::string LocalAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSockaddr(ss, len);
}

std::string RemoteAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  std::string s = FormatSockaddr(ss, len);
  // An unnamed unix-domain peer has no path, so "@" stands for it instead of an empty string.
  return s.empty() && ss.ss_family == AF_UNIX ? "@" : s;
}

// The Conn owns fd from here on and closes it in its destructor.
Conn::Conn(int fd) : fd_(fd) {}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

// Reloads the deadline on every pass, so a deadline changed from another thread applies at the
// next wake. With no deadline, poll waits without limit until the socket is ready or is shut down.
Error Conn::WaitReady(bool for_write, std::atomic<Deadline::rep>& deadline) {
  while (true) {
    Deadline::rep d = deadline.load();
    int timeout_ms = -1;
    if (d != Deadline::max().time_since_epoch().count()) {
      Deadline::rep now = Now();
      if (now >= d) return kTimeout;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::duration(d - now)).count();
      // One extra millisecond keeps a rounded-down wait from waking just before the deadline and
      // polling again at zero: 2.4 ms left gives left 2 and a 3 ms poll. The one-minute cap makes
      // a later-moved-earlier deadline take effect within that time.
      timeout_ms = static_cast<int>(std::min<long long>(left + 1, 60 * 1000));
    }
    pollfd p{fd_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int rc = ::poll(&p, 1, timeout_ms);
    // Readiness includes error and hang-up states, which the following recv or send then reports.
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return ErrnoError("poll", errno);
  }
}

// MSG_DONTWAIT keeps a readiness that another reader already used from blocking; EAGAIN simply
// goes back to poll.
Result<size_t> Conn::Read(char* buf, size_t n) {
  while (true) {
    if (Error e = WaitReady(false, read_deadline_)) return e;
    ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return kEOF;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return ErrnoError("read", errno);
  }
}

// MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE; partial
// sends drop what went out and wait again.
Error Conn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    if (Error e = WaitReady(true, write_deadline_)) return e;
    ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) {
      data.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    return ErrnoError("write", errno);
  }
  return {};
}

Error Conn::CloseWrite() {
  if (::shutdown(fd_, SHUT_WR) != 0) return ErrnoError("shutdown", errno);
  return {};
}

// Only shuts the socket down; the descriptor stays open until the destructor, so a blocked poll in
// another thread wakes with an open socket.
void Conn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

std::string Conn::LocalAddr() const { return LocalAddrOf(fd_); }

std::string Conn::RemoteAddr() const { return RemoteAddrOf(fd_); }

Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view address,
                                   std::chrono::milliseconds timeout) {
  auto addr = network == "unix" ? UnixAddr(address) : ResolveTCP(network, address, false);
  if (!addr.ok()) return Error(fmt::format("dial {} {}: {}", network, address, addr.error().message()), addr.error());
  int fd = ::socket(addr->first.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ErrnoError(fmt::format("dial {} {}", network, address), errno);
  // Owned before connect, so every early return below closes the descriptor.
  auto conn = std::make_unique<Conn>(fd);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr->first), addr->second);
  // A non-blocking connect usually reports EINPROGRESS; any other error fails at once.
  if (rc != 0 && errno != EINPROGRESS) return ErrnoError(fmt::format("dial {} {}", network, address), errno);
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int prc;
    do {
      // After an interrupted poll the whole timeout starts again.
      prc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (prc < 0 && errno == EINTR);
    if (prc == 0) return Error(fmt::format("dial {} {}: i/o timeout", network, address), kTimeout);
    // Writability only means the attempt finished; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return ErrnoError(fmt::format("dial {} {}", network, address), err);
  }
  if (network != "unix") {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return conn;
}

// path is non-empty only for unix sockets, and Close unlinks it.
Listener::Listener(int fd, std::string network, std::string path)
    : fd_(fd), network_(std::move(network)), path_(std::move(path)) {}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Conn>> Listener::Accept() {
  while (true) {
    // Checked before and after each poll, so a Close made while waiting wins over a connection
    // that arrived in the same interval.
    if (closed_.load()) return kClosed;
    pollfd p{fd_, POLLIN, 0};
    // The 200 ms wait bounds how long Accept takes to notice a Close.
    int rc = ::poll(&p, 1, 200);
    if (closed_.load()) return kClosed;
    if (rc <= 0) {
      if (rc < 0 && errno != EINTR) return ErrnoError("accept", errno);
      continue;
    }
    // Accepted sockets are non-blocking and close-on-exec like dialled ones, so Conn's
    // poll-then-recv pattern applies to them.
    int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (cfd >= 0) {
      if (network_ != "unix") {
        int one = 1;
        ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      return std::make_unique<Conn>(cfd);
    }
    // ECONNABORTED means the client left before being accepted; the loop waits for the next one.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
    // An accept failing because Close shut the socket down is reported as kClosed, not as an errno
    // error.
    if (closed_.load()) return kClosed;
    return ErrnoError("accept", errno);
  }
}

Error Listener::Close() {
  // The exchange lets only the first Close shut down and unlink; later calls return kClosed. The
  // descriptor itself stays open until the destructor.
  if (closed_.exchange(true)) return kClosed;
  ::shutdown(fd_, SHUT_RDWR);
  if (network_ == "unix" && !path_.empty()) ::unlink(path_.c_str());
  return {};
}

std::string Listener::Addr() const {
  if (network_ == "unix") return path_;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSockaddr(ss, len);
}

// Unix addresses are used as paths; others are resolved for listening, so an empty host means the
// wildcard.
Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address) {
  bool unix_socket = network == "unix";
  auto addr = unix_socket ? UnixAddr(address) : ResolveTCP(network, address, true);
  if (!addr.ok()) return addr.error();
  int fd = ::socket(addr->first.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ErrnoError("socket", errno);
  if (!unix_socket) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (addr->first.ss_family == AF_INET6 && network == "tcp") {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
  }
  int bound;
  if (unix_socket) {
    // The socket file is made read-write for everyone by bind itself: a
    // chmod by path afterwards could follow a link put there meanwhile.
    // The mask is process-wide, which is why sockets are opened at start-up,
    // before other tasks make files.
    mode_t old_mask = ::umask(0111);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr->first), addr->second);
    int err = errno;
    ::umask(old_mask);
    // errno is restored because umask between bind and the check below must not hide bind's error.
    errno = err;
  } else {
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr->first), addr->second);
  }
  if (bound != 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError(fmt::format("listen {} {}: bind", network, address), err);
  }
  if (::listen(fd, 1024) != 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError(fmt::format("listen {} {}", network, address), err);
  }
  // The path is kept only for unix sockets, for Addr and for unlinking on Close.
  return std::make_unique<Listener>(fd, std::string(network), unix_socket ? std::string(address) : "");
}

// Nothing is allocated here; size_ bounds both Room and Peek.
ReadBuffer::ReadBuffer(size_t size) : size_(size) {}

// Compacts before giving room. With start 10 and end 30, 20 bytes move to the front and the room
// becomes size minus 20. A full buffer returns zero room.
std::pair<char*, size_t> ReadBuffer::Room() {
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(size_);
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return {buf_.get() + end_, size_ - end_};
}

// Takes through the first newline or all buffered bytes. The limit is checked before anything is
// appended or consumed: with max 10, 8 bytes already in line and 3 to take, it fails and the
// buffer is unchanged.
Result<bool> ReadBuffer::TakeLine(std::string* line, size_t max) {
  std::string_view avail = Available();
  size_t nl = avail.find('\n');
  size_t take = nl == std::string_view::npos ? avail.size() : nl + 1;
  if (line->size() + take > max) return kLineTooLong;
  line->append(avail.substr(0, take));
  start_ += take;
  return nl != std::string_view::npos;
}

// Resetting both indices leaves the whole buffer free for the next Room.
void ReadBuffer::TakeAll(std::string* out) {
  out->append(Available());
  start_ = end_ = 0;
}

void ReadBuffer::TakeAll(SampleBuffer* out) {
  out->Append(Available());
  start_ = end_ = 0;
}

BufReader::BufReader(Conn& conn, size_t size) : conn_(conn), buf_(size) {}

// With no room nothing is read. TakeLine drains what it scanned and Peek caps n at the buffer
// size, so their loops always find room.
Error BufReader::Fill() {
  auto [room, n] = buf_.Room();
  if (n == 0) return {};
  auto got = conn_.Read(room, n);
  if (!got.ok()) return got.error();
  buf_.Commit(*got);
  return {};
}

// Repeats take-then-fill until a newline arrives. End of stream after part of a line is
// kUnexpectedEOF; with nothing read it stays kEOF.
Result<std::string> BufReader::ReadLine(size_t max) {
  std::string line;
  while (true) {
    auto done = buf_.TakeLine(&line, max);
    if (!done.ok()) return done.error();
    if (*done) return line;
    if (Error e = Fill()) {
      if (Is(e, kEOF) && !line.empty()) return kUnexpectedEOF;
      return e;
    }
  }
}

// The view points into the buffer and is valid only until the next consume or fill.
Result<std::string_view> BufReader::Peek(size_t n) {
  if (n > buf_.size()) n = buf_.size();
  while (buf_.Available().size() < n) {
    if (Error e = Fill()) return e;
  }
  return buf_.Available().substr(0, n);
}

// Buffered bytes go first. Once they run out the buffer is empty, so its whole room serves as
// scratch: bytes read there are appended and never committed.
Error BufReader::ReadFull(std::string* out, size_t n) {
  std::string_view have = buf_.Available().substr(0, n);
  out->append(have);
  buf_.Consume(have.size());
  n -= have.size();
  while (n > 0) {
    // Straight into the reader's own buffer, which is never zero-filled.
    auto [room, size] = buf_.Room();
    auto got = conn_.Read(room, std::min(n, size));
    if (!got.ok()) return Is(got.error(), kEOF) ? kUnexpectedEOF : got.error();
    out->append(room, *got);
    n -= *got;
  }
  return {};
}

// The limit is checked before each append, so *out never grows past max. With max 4096, a 4097th
// byte fails with kTooLarge. End of stream is success.
Error BufReader::ReadAll(std::string* out, size_t max) {
  if (out->size() + buf_.Available().size() > max) return kTooLarge;
  buf_.TakeAll(out);
  // Reads go into a buffer that is never zero-filled, and only what
  // arrived is appended: a small sample costs no 64 KiB clear.
  SampleChunks chunks(buf_);
  while (true) {
    auto [dst, room] = chunks.Next();
    auto got = conn_.Read(dst, room);
    if (!got.ok()) {
      if (Is(got.error(), kEOF)) return {};
      return got.error();
    }
    if (out->size() + *got > max) return kTooLarge;
    out->append(dst, *got);
    chunks.Filled(*got);
  }
}

// Starts in the reader's own buffer, which TakeAll has just emptied, so its whole size is
// available.
SampleChunks::SampleChunks(ReadBuffer& small) {
  auto [room, n] = small.Room();
  dst_ = room;
  room_ = n;
}

// A read that fills the whole room suggests more is coming: a 4096-byte buffer returning 4096
// switches to a 64 KiB block. This happens once, because chunk_ then stays set.
void SampleChunks::Filled(size_t n) {
  // More than one buffer's worth is coming: read in larger steps.
  if (!chunk_ && n == room_) {
    chunk_ = std::make_unique_for_overwrite<char[]>(kChunk);
    dst_ = chunk_.get();
    room_ = kChunk;
  }
}

// The moved-from buffer is left empty and owns nothing.
SampleBuffer::SampleBuffer(SampleBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SampleBuffer& SampleBuffer::operator=(SampleBuffer&& other) noexcept {
  // The self-move guard keeps the block from being freed before it is taken back.
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SampleBuffer::~SampleBuffer() { std::free(data_); }

// Grows to the larger of need and double. Size 100, capacity 128, n 50 gives max(150, 256) = 256;
// from empty it allocates exactly n. A failed realloc keeps the old block and returns no room.
std::pair<char*, size_t> SampleBuffer::Room(size_t n) {
  if (capacity_ - size_ < n) {
    // Doubling keeps the moves few; a first block is of the size asked.
    size_t want = std::max(size_ + n, capacity_ * 2);
    void* grown = std::realloc(data_, want);
    if (grown == nullptr) return {nullptr, 0};
    data_ = static_cast<char*>(grown);
    capacity_ = want;
  }
  return {data_ + size_, capacity_ - size_};
}

void SampleBuffer::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  auto [room, n] = Room(bytes.size());
  // Growth failure is reported as std::bad_alloc, unlike Room, which returns no room.
  if (n < bytes.size()) throw std::bad_alloc();
  std::memcpy(room, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SampleBuffer::Clear() {
  // The pointer is cleared before freeing, and size and capacity are reset, so the buffer can grow
  // again from zero.
  std::free(std::exchange(data_, nullptr));
  size_ = capacity_ = 0;
}

}  // namespace moonquill::agent::probe
