#include "testing/connect_proxy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/text.h"

namespace moonquill::testing {

namespace {

// The longest request head read before the tunnel opens.
constexpr size_t kMaxHead = 16384;

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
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

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// A plain request's head ("GET http://host:port/path HTTP/1.1" and its
// header lines, without the blank line) as the origin takes it: "host:port"
// into `target`, the head with the path alone in its request line and the
// connection closed after the answer into `head`. False when the request
// line holds no absolute http URL.
bool OriginForm(std::string_view request, std::string* target, std::string* head) {
  size_t eol = request.find("\r\n");
  std::string_view line = request.substr(0, eol);
  size_t first = line.find(' ');
  size_t last = line.rfind(' ');
  if (first == std::string_view::npos || last <= first) return false;
  std::string_view uri = line.substr(first + 1, last - first - 1);
  if (!StartsWithNoCase(uri, "http://")) return false;
  uri.remove_prefix(7);
  size_t slash = uri.find('/');
  std::string_view authority = uri.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : uri.substr(slash);
  if (authority.empty()) return false;
  *target = std::string(authority);
  if (authority.find(':') == std::string_view::npos) *target += ":80";
  std::string out = std::string(line.substr(0, first + 1)) + std::string(path) + std::string(line.substr(last)) + "\r\n";
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : request.substr(eol + 2);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view header = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (StartsWithNoCase(header, "connection:") || StartsWithNoCase(header, "proxy-connection:") ||
        StartsWithNoCase(header, "proxy-authorization:")) {
      continue;
    }
    out += std::string(header) + "\r\n";
  }
  *head = out + "Connection: close\r\n\r\n";
  return true;
}

// The target of a "CONNECT host:port HTTP/1.1" head, or the "host:port" of
// a plain request's absolute URL; "" for anything else.
std::string Target(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  if (!line.starts_with("CONNECT ")) {
    std::string target, forward;
    return OriginForm(head, &target, &forward) ? target : "";
  }
  line.remove_prefix(8);
  return std::string(line.substr(0, line.find(' ')));
}

// The value of the head's "Proxy-Authorization" field; "" when absent.
std::string ProxyAuthorization(std::string_view head) {
  static constexpr std::string_view kName = "\r\nproxy-authorization:";
  size_t at = ToLower(head).find(kName);
  if (at == std::string::npos) return "";
  std::string_view value = head.substr(at + kName.size());
  return std::string(TrimSpace(value.substr(0, value.find("\r\n"))));
}

}  // namespace

struct ConnectProxy::Impl {
  Options options;
  int listen_fd = -1;
  int port = 0;
  std::thread acceptor;

  mutable std::mutex mu;
  bool stopping = false;
  std::vector<int> fds;  // every socket of every tunnel, closed by Stop
  std::vector<std::thread> threads;
  std::vector<std::string> targets;

  // Registers a socket for Stop; false (and closed) when stopping.
  bool Track(int fd) {
    std::lock_guard lock(mu);
    if (stopping) {
      ::close(fd);
      return false;
    }
    fds.push_back(fd);
    return true;
  }

  void Accept() {
    for (;;) {
      int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (!Track(client)) return;
      std::lock_guard lock(mu);
      threads.emplace_back([this, client] { Tunnel(client); });
    }
  }

  void Tunnel(int client) {
    std::string head;
    char buf[4096];
    size_t end = std::string::npos;
    for (;;) {
      while (end == std::string::npos && head.size() < kMaxHead) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, static_cast<size_t>(n));
        end = head.find("\r\n\r\n");
      }
      if (end == std::string::npos) return;
      if (options.proxy_authorization.empty() ||
          ProxyAuthorization(std::string_view(head).substr(0, end)) == options.proxy_authorization) {
        break;
      }
      {
        std::lock_guard lock(mu);
        targets.push_back(Target(std::string_view(head).substr(0, end)));
      }
      // The connection stays open for the request with credentials.
      if (!SendAll(client,
                   "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"moonquill\"\r\n"
                   "Content-Length: 0\r\n\r\n")) {
        return;
      }
      head.erase(0, end + 4);
      end = head.find("\r\n\r\n");
    }
    if (end == std::string::npos) return;
    // "CONNECT host:port HTTP/1.1", or a plain request to forward.
    std::string_view line(head.data(), head.find("\r\n"));
    std::string target;
    std::string forward;
    const bool plain = line.rfind("CONNECT ", 0) != 0;
    if (!plain) {
      line.remove_prefix(8);
      target = std::string(line.substr(0, line.find(' ')));
    } else if (!OriginForm(std::string_view(head).substr(0, end), &target, &forward)) {
      target.clear();
    }
    {
      std::lock_guard lock(mu);
      targets.push_back(target);
    }
    auto host = options.hosts.find(target.substr(0, target.rfind(':')));
    int upstream = host == options.hosts.end() ? -1 : ConnectLoopback(host->second);
    if (upstream < 0 || !Track(upstream)) {
      (void)SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      ::shutdown(client, SHUT_RDWR);
      return;
    }
    if (plain ? !SendAll(upstream, forward) : !SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
      return;
    }
    // Bytes the client sent after its request head belong to the tunnel.
    if (head.size() > end + 4 && !SendAll(upstream, std::string_view(head).substr(end + 4))) return;
    std::thread down([this, client, upstream] { Copy(upstream, client, options.answer_chunk, options.answer_pause); });
    if (options.buffers) {
      CopyHeld(client, upstream, options.chunk, options.pause);
    } else {
      Copy(client, upstream, options.chunk, options.pause);
    }
    down.join();
  }

  // As Copy, but everything `from` sends is read as it comes and held
  // until it is passed on.
  static void CopyHeld(int from, int to, size_t chunk, std::chrono::milliseconds pause) {
    std::mutex m;
    std::condition_variable cv;
    std::string held;
    bool ended = false;
    std::thread reader([&] {
      std::vector<char> buf(65536);
      for (;;) {
        ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
        std::lock_guard lock(m);
        if (n <= 0) {
          ended = true;
          cv.notify_one();
          return;
        }
        held.append(buf.data(), static_cast<size_t>(n));
        cv.notify_one();
      }
    });
    const size_t most = chunk > 0 ? chunk : 1;
    for (;;) {
      std::string next;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return ended || !held.empty(); });
        if (held.empty()) break;
        next = held.substr(0, most);
        held.erase(0, next.size());
      }
      if (!SendAll(to, next)) {
        ::shutdown(from, SHUT_RD);  // wakes the reader
        break;
      }
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    ::shutdown(to, SHUT_WR);
    reader.join();
  }

  // Copies until `from` ends, then ends `to`'s writing side.
  static void Copy(int from, int to, size_t chunk, std::chrono::milliseconds pause) {
    std::vector<char> buf(chunk > 0 ? chunk : 1);
    for (;;) {
      ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (!SendAll(to, std::string_view(buf.data(), static_cast<size_t>(n)))) break;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    ::shutdown(to, SHUT_WR);
  }
};

ConnectProxy::ConnectProxy(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

ConnectProxy::~ConnectProxy() { Stop(); }

Error ConnectProxy::Start() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("cannot open the proxy's socket");
  if (impl_->options.pause.count() > 0 && !impl_->options.buffers) {
    // Accepted sockets take this: the proxy holds little of what it has
    // not passed on yet, so the client's upload waits for it.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return Error("cannot listen for the proxy");
  }
  impl_->listen_fd = fd;
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
  return {};
}

void ConnectProxy::Stop() {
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
  for (std::thread& t : threads) t.join();
  for (int fd : impl_->fds) ::close(fd);
  impl_->fds.clear();
  ::close(impl_->listen_fd);
  impl_->listen_fd = -1;
}

int ConnectProxy::port() const { return impl_->port; }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> ConnectProxy::Targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

}  // namespace moonquill::testing
