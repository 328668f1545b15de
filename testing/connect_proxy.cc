#include "testing/connect_proxy.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/text.h"
#include "testing/loopback_server.h"

namespace moonquill::testing {

namespace {

// The longest request head read before the tunnel opens.
constexpr size_t kMaxHead = 16384;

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
  SSL_CTX* tls = nullptr;  // set for an https:// proxy
  LoopbackServer server;

  mutable std::mutex mu;
  std::vector<std::string> targets;

  bool Track(int fd) { return server.Track(fd); }

  void Serve(int client) {
    if (tls == nullptr) {
      Tunnel(client);
      return;
    }
    // The proxy's own work runs on the plain end of a socket pair; the
    // other end is the client's, behind TLS.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    const bool tracked = Track(pair[0]);
    if (!Track(pair[1]) || !tracked) return;
    if (!server.Spawn([this, client, outer = pair[0]] { Terminate(client, outer); })) return;
    Tunnel(pair[1]);
  }

  // Speaks TLS with the client on `client` and passes the plain bytes to
  // and from `plain`, until both sides have ended.
  void Terminate(int client, int plain) {
    // A client gone while its answer is written must not end the process.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    SSL* ssl = SSL_new(tls);
    if (ssl == nullptr || SSL_set_fd(ssl, client) != 1 || SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(plain, SHUT_RDWR);
      return;
    }
    std::vector<char> buf(16384);
    bool from_client = true, from_proxy = true;
    while (from_client || from_proxy) {
      pollfd p[2] = {{from_client ? client : -1, POLLIN, 0}, {from_proxy ? plain : -1, POLLIN, 0}};
      if (from_client && SSL_pending(ssl) > 0) {
        p[0].revents = POLLIN;
      } else if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (from_client && p[0].revents != 0) {
        int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) {
          from_client = false;
          ::shutdown(plain, SHUT_WR);
        } else if (!SendAll(plain, std::string_view(buf.data(), static_cast<size_t>(n)))) {
          break;
        }
      }
      if (from_proxy && p[1].revents != 0) {
        ssize_t n = ::recv(plain, buf.data(), buf.size(), 0);
        if (n <= 0) {
          from_proxy = false;
          SSL_shutdown(ssl);
          ::shutdown(client, SHUT_WR);
        } else if (SSL_write(ssl, buf.data(), static_cast<int>(n)) <= 0) {
          break;
        }
      }
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(plain, SHUT_RDWR);
    SSL_free(ssl);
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

ConnectProxy::~ConnectProxy() {
  Stop();
  SSL_CTX_free(impl_->tls);
}

Error ConnectProxy::Start() {
  const Options& o = impl_->options;
  if (!o.cert.empty() && !o.key.empty() && impl_->tls == nullptr) {
    impl_->tls = SSL_CTX_new(TLS_server_method());
    if (impl_->tls == nullptr || SSL_CTX_use_certificate_chain_file(impl_->tls, o.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->tls, o.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Error("cannot load the proxy's certificate");
    }
  }
  // With a pause, the proxy holds little of what it has not passed on yet,
  // so the client's upload waits for it.
  const int receive_buffer = o.pause.count() > 0 && !o.buffers ? 4096 : 0;
  return impl_->server.Start([this](int fd) { impl_->Serve(fd); }, receive_buffer);
}

void ConnectProxy::Stop() { impl_->server.Stop(); }

int ConnectProxy::port() const { return impl_->server.port(); }

std::string ConnectProxy::url() const {
  return std::string(impl_->tls != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> ConnectProxy::Targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

}  // namespace moonquill::testing
