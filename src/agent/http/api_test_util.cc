#include "agent/http/api_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace moonquill::agent::http {

namespace {

// Bound, 1 MiB, on a buffered head and on a declared body length; past it Serve returns without
// answering.
constexpr size_t kMaxRequest = 1 << 20;

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a peer that has closed fail with an error instead of raising
    // SIGPIPE in the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::shared_ptr<Client> TestClient(const std::string& user, const std::string& password,
                                   agent::log::Logger& logger) {
  return NewClient(user, password, std::chrono::seconds(5), logger);
}

DroppingServer::DroppingServer(Mode mode) : mode_(mode) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 from value-initialisation, so bind takes any free port and getsockname
  // reads the chosen one back into addr.
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The test is marked failed but the object still constructs: port_ stays 0 and no acceptor
    // starts, so the destructor's joinable check skips the join.
    ADD_FAILURE() << "dropping server: cannot listen";
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The destructor's shutdown of the listening socket makes accept4 fail here, ending the
      // thread.
      if (fd < 0) return;  // shut down
      std::lock_guard<std::mutex> lock(mu_);
      // Checked under mu_: a connection accepted once stopping has begun is closed and gets no
      // worker.
      if (stopping_) {
        ::close(fd);
        return;
      }
      conns_.push_back(fd);
      ++connections_;
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

DroppingServer::~DroppingServer() {
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // shutdown rather than close wakes workers blocked in recv while their descriptors stay open
    // until the joins below.
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  for (int fd : conns_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string DroppingServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void DroppingServer::Serve(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    size_t head_end;
    // Bytes past the blank line stay in buf, so a pipelined next request is not lost.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0 || buf.size() > kMaxRequest) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    const std::string head = buf.substr(0, head_end);
    size_t length = 0;
    const size_t cl = head.find("Content-Length: ");
    // 16 is the length of "Content-Length: "; the match is case-sensitive, and with no such header
    // the body counts as empty.
    if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
    if (length > kMaxRequest) return;
    // Example: a head ending at offset 100 with length 2 needs 106 bytes buffered (100 + 4 + 2).
    while (buf.size() < head_end + 4 + length) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    // Drops exactly this request; any bytes of the next one on the connection remain for the next
    // pass.
    buf.erase(0, head_end + 4 + length);
    const bool post = head.rfind("POST ", 0) == 0;
    if (post) ++posts_;
    // The POST is counted before the connection is shut, so posts() includes dropped requests.
    if (post && mode_ == Mode::kDropPosts) {
      ::shutdown(fd, SHUT_RDWR);  // no answer at all
      ++closed_;
      return;
    }
    if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")) {
      return;
    }
    // Closes after the first answer without a "Connection: close" header.
    if (mode_ == Mode::kAnswerThenClose) {
      ::shutdown(fd, SHUT_RDWR);
      ++closed_;
      return;
    }
  }
}

}  // namespace moonquill::agent::http
