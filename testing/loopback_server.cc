#include "testing/loopback_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace moonquill::testing {

LoopbackServer::~LoopbackServer() { Stop(); }

Error LoopbackServer::Start(std::function<void(int fd)> serve, int receive_buffer) {
  serve_ = std::move(serve);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("cannot open a listening socket");
  // Accepted sockets inherit it.
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address's port is 0, so the system chooses one; getsockname reads back the port it chose.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return Error("cannot listen on 127.0.0.1");
  }
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
  return {};
}

void LoopbackServer::Accept() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Stop shuts the listener down, which makes accept fail with another error and ends this
      // loop.
      return;
    }
    if (!Track(fd) || !Spawn([this, fd] { serve_(fd); })) return;
  }
}

bool LoopbackServer::Track(int fd) {
  std::lock_guard lock(mu_);
  if (stopping_) {
    ::close(fd);
    return false;
  }
  fds_.push_back(fd);
  return true;
}

bool LoopbackServer::Spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  threads_.emplace_back(std::move(fn));
  return true;
}

void LoopbackServer::Stop() {
  if (listen_fd_ < 0) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // Joined outside the lock, since a server function may call Track or Spawn, which take it.
  for (std::thread& t : threads) t.join();
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  ::close(listen_fd_);
  listen_fd_ = -1;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an error return rather than a SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace moonquill::testing
