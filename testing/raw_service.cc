#include "testing/raw_service.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/text.h"

namespace moonquill::testing {

namespace {

// The longest request head read.
constexpr size_t kMaxHead = 65536;

// The value of the head's "Content-Length" field; 0 when absent.
size_t ContentLength(std::string_view head) {
  static constexpr std::string_view kName = "\r\ncontent-length:";
  const std::string lower = ToLower(head);
  size_t at = lower.find(kName);
  if (at == std::string::npos) return 0;
  std::string_view value = TrimSpace(head.substr(at + kName.size(), head.find("\r\n", at + 2) - at - kName.size()));
  auto n = ParseInt(value, 10, 64);
  return n.ok() && *n > 0 ? static_cast<size_t>(*n) : 0;
}

}  // namespace

struct RawService::Impl {
  std::vector<Answer> answers;
  int listen_fd = -1;
  int port = 0;
  std::thread acceptor;
  std::atomic<size_t> requests{0};

  std::mutex mu;
  std::condition_variable stopped;
  bool stopping = false;
  std::vector<int> fds;
  std::vector<std::thread> threads;

  void Accept() {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mu);
      if (stopping) {
        ::close(fd);
        return;
      }
      fds.push_back(fd);
      threads.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Waits `pause`; false once stopping.
  bool Pause(std::chrono::milliseconds pause) {
    std::unique_lock lock(mu);
    return !stopped.wait_for(lock, pause, [this] { return stopping; });
  }

  void Serve(int fd) {
    std::string got;
    char buf[4096];
    size_t end = std::string::npos;
    while (end == std::string::npos && got.size() < kMaxHead) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
      end = got.find("\r\n\r\n");
    }
    if (end == std::string::npos) return;
    const size_t want = end + 4 + ContentLength(std::string_view(got).substr(0, end));
    while (got.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
    const size_t index = requests++;
    const Answer& answer = answers[std::min(index, answers.size() - 1)];
    for (const Piece& piece : answer) {
      for (size_t i = 0; i < piece.times; ++i) {
        std::string_view data = piece.bytes;
        while (!data.empty()) {
          ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
          if (n <= 0) return;
          data.remove_prefix(static_cast<size_t>(n));
        }
        if (piece.pause.count() > 0 && !Pause(piece.pause)) return;
      }
    }
    ::shutdown(fd, SHUT_WR);
  }
};

RawService::RawService(std::vector<Answer> answers) : impl_(std::make_unique<Impl>()) {
  impl_->answers = std::move(answers);
  if (impl_->answers.empty()) impl_->answers.emplace_back();
}

RawService::~RawService() { Stop(); }

Error RawService::Start() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("cannot open the raw service's socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return Error("cannot listen for the raw service");
  }
  impl_->listen_fd = fd;
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
  return {};
}

void RawService::Stop() {
  if (impl_->listen_fd < 0) return;
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(impl_->threads);
  }
  impl_->stopped.notify_all();
  for (std::thread& t : threads) t.join();
  for (int fd : impl_->fds) ::close(fd);
  impl_->fds.clear();
  ::close(impl_->listen_fd);
  impl_->listen_fd = -1;
}

int RawService::port() const { return impl_->port; }

std::string RawService::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

size_t RawService::requests() const { return impl_->requests; }

}  // namespace moonquill::testing
