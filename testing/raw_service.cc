/*
 * Serves each loopback connection with one request: Impl::Serve reads the request head and the
 * body its Content-Length announces. It then either relays the request through PassOn to
 * Front::port or writes the next scripted Answer piece by piece. All connection threads share the
 * answers, the front settings and the atomic request counter. Stop sets the mu-guarded stop flag
 * and wakes every pausing answer before it stops the server.
 */
#include "testing/raw_service.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "base/text.h"
#include "testing/loopback_server.h"

namespace moonquill::testing {

namespace {

// The longest request head read.
constexpr size_t kMaxHead = 65536;

// The value of the head's "Content-Length" field; 0 when absent.
size_t ContentLength(std::string_view head) {
  // The name includes the line break before it, so only a field at the start of a header line
  // matches and the request line never does. The search runs on a lowercased copy, and its offsets
  // are then used on `head` itself.
  static constexpr std::string_view kName = "\r\ncontent-length:";
  const std::string lower = ToLower(head);
  size_t at = lower.find(kName);
  if (at == std::string::npos) return 0;
  // The value runs to the next line break, or to the end of the head for the last field, since
  // substr clips an oversize length: "...\r\nContent-Length: 12" gives "12".
  std::string_view value = TrimSpace(head.substr(at + kName.size(), head.find("\r\n", at + 2) - at - kName.size()));
  auto n = ParseInt(value, 10, 64);
  // A missing, unparsable, zero or negative value all count as no body.
  return n.ok() && *n > 0 ? static_cast<size_t>(*n) : 0;
}

// The request `head` (without its blank line) with its connection closed
// after the answer.
std::string ClosingAfterAnswer(std::string_view head) {
  std::string out;
  while (!head.empty()) {
    const size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    // The last line has no line break because the blank line was cut off, so npos ends the loop.
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    // Every existing Connection field is dropped, whatever its case, so only the appended close is
    // sent.
    if (!ToLower(line).starts_with("connection:")) out += std::string(line) + "\r\n";
  }
  return out + "Connection: close\r\n\r\n";
}

}  // namespace

struct RawService::Impl {
  std::vector<Answer> answers;
  Front front;
  LoopbackServer server;
  // Counts only requests answered from `answers`; passed-on requests leave it unchanged.
  std::atomic<size_t> requests{0};

  std::mutex mu;
  std::condition_variable stopped;
  bool stopping = false;

  // Waits `pause`; false once stopping.
  bool Pause(std::chrono::milliseconds pause) {
    std::unique_lock lock(mu);
    // Returns false when Stop wakes it or has already set stopping, which ends the answer early.
    return !stopped.wait_for(lock, pause, [this] { return stopping; });
  }

  void Serve(int fd) {
    std::string got;
    char buf[4096];
    size_t end = std::string::npos;
    // Reads until the blank line ends the head. A client that closes, errors or sends kMaxHead
    // bytes without one gets nothing.
    while (end == std::string::npos && got.size() < kMaxHead) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
      end = got.find("\r\n\r\n");
    }
    if (end == std::string::npos) return;
    // A head ending at offset 40 with Content-Length 5 needs 40 + 4 + 5 = 49 bytes; any bytes
    // beyond that are read but ignored.
    const size_t want = end + 4 + ContentLength(std::string_view(got).substr(0, end));
    while (got.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
    // With no front port, every request is answered here.
    if (front.port > 0 && !got.starts_with(front.raw_for)) {
      PassOn(fd, ClosingAfterAnswer(std::string_view(got).substr(0, end)) + got.substr(end + 4));
      return;
    }
    const size_t index = requests++;
    // The constructor keeps `answers` non-empty, so the index is valid: request 5 with 3 answers
    // gets answers[2].
    const Answer& answer = answers[std::min(index, answers.size() - 1)];
    for (const Piece& piece : answer) {
      for (size_t i = 0; i < piece.times; ++i) {
        // A failed send means the client went, so the rest of the answer is dropped without the
        // shutdown.
        if (!SendAll(fd, piece.bytes)) return;
        if (piece.pause.count() > 0 && !Pause(piece.pause)) return;
      }
    }
    ::shutdown(fd, SHUT_WR);
  }

  // Sends `request` to the server behind and its answer, up to its close,
  // back on `fd`.
  void PassOn(int fd, const std::string& request) {
    int upstream = ConnectLoopback(front.port);
    // Any failure here leaves `fd` without an answer.
    if (upstream < 0 || !server.Track(upstream) || !SendAll(upstream, request)) return;
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
      // Copies until the upstream closes or fails, or the client stops taking bytes.
      if (n <= 0 || !SendAll(fd, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    ::shutdown(fd, SHUT_WR);
  }
};

RawService::RawService(std::vector<Answer> answers) : RawService(std::move(answers), Front()) {}

RawService::RawService(std::vector<Answer> answers, Front front) : impl_(std::make_unique<Impl>()) {
  impl_->answers = std::move(answers);
  impl_->front = std::move(front);
  // An empty list becomes one empty answer, which sends nothing and half-closes at once.
  if (impl_->answers.empty()) impl_->answers.emplace_back();
}

RawService::~RawService() { Stop(); }

Error RawService::Start() {
  return impl_->server.Start([this](int fd) { impl_->Serve(fd); });
}

// stopping is set under mu before the notify, so a Pause that checks it just afterwards cannot
// miss the wakeup. It stays set afterwards.
void RawService::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  impl_->server.Stop();
}

int RawService::port() const { return impl_->server.port(); }

std::string RawService::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

size_t RawService::requests() const { return impl_->requests; }

}  // namespace moonquill::testing
