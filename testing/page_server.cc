// moonquill-page-server: a web page whose server carries a language probe,
// for tests, benchmarks and the demo of the curl command. A request with an
// "X-Moonquill-Query" header is profiled as a probe would: the query goes
// to the agent named on the command line, a small sample follows, and the
// agent's answer comes back in an "X-Moonquill-Response" (or
// "X-Moonquill-Error") header. Other modes script what a page may answer.
//
//   moonquill-page-server [--agent tcp://127.0.0.1:8307 | unix:///path] [--mode MODE]
//       [--log FILE] [--delay MS] [--size BYTES] [--sample-text TEXT]
//       [--tls-cert PEM --tls-key PEM]
//
// Modes:
//   probe      the default: the probe's work as above
//   no-header  a plain page, no probe answer
//   error      "X-Moonquill-Error: 101 Probe failure for tests"
//   maybe      "X-Moonquill-Response: continue=maybe"
//   wait       "X-Moonquill-Response: continue=true&wait=250"
//   continue   "X-Moonquill-Response: continue=true&progress=0&wait=0", no agent
//   varnish    no probe answer, "Via: 1.1 varnish (cache)"
//   redirect   "/" answers 302 to "/landing" with the probe's answer;
//              "/landing" is a plain page
//   slow       the probe's work, then the answer after --delay ms
//   big        a body of --size bytes, "X-Moonquill-Response: continue=false"
//   auth-basic, auth-digest, auth-ntlm, auth-negotiate
//              a page that wants credentials: a request without an
//              Authorization header is answered 401 with a challenge of
//              that scheme, on a connection kept open (unless the request
//              had a body); one with them gets the probe's work. Basic
//              takes "user:pass" only (other credentials get the 401
//              again); Digest takes any answer to its challenge; NTLM
//              answers its first message with a challenge and takes the
//              third; Negotiate takes none (a test machine has no
//              Kerberos ticket to give)
//
// With --tls-cert and --tls-key the page is served over TLS only.
//
// Prints "listening on http://127.0.0.1:PORT" (https:// with TLS) once it
// accepts connections; with --log, appends one line per request: its path,
// a tab, its query header. Ends on SIGINT or SIGTERM. Every answer but the
// auth modes' 401 closes its connection.
// (A hand-made server: the probe needs the header values exactly as sent,
// which the usual test server library decodes.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/probe/probe_client.h"
#include "agent/probe/source.h"
#include "base/text.h"

using namespace moonquill;

namespace {

constexpr std::string_view kSample =
    "file-format: MoonquillProbe\n"
    "Cost-Dimensions: wt cpu mu pmu\n"
    "\n"
    "main()//1 100 80 1000 2000\n"
    "main()==>render//2 50 40 500 600\n";

struct Settings {
  std::string agent;
  std::string mode = "probe";
  std::string log;
  std::string sample{kSample};
  int delay_ms = 1000;
  int64_t size = 500 * 1000 * 1000;
};

std::string Trimmed(std::string s) { return std::string(TrimSpace(s)); }

// The probe's part: hands the query and a sample to the agent and gives
// the header the page answers with.
std::pair<std::string, std::string> Profile(const Settings& s, const std::string& query) {
  agent::probe::Source source(s.agent);
  auto probe = agent::probe::NewProbe(source.Protocol(), source.Addr());
  auto answer = probe.SendSignature(query);
  if (!answer.ok()) return {"X-Moonquill-Error", "101 " + answer.error().message()};
  const auto& response = *answer;
  if (response->IsError()) {
    probe.Close();
    return {"X-Moonquill-Error", Trimmed(response->String())};
  }
  if (!response->IsAborted()) {
    if (Error e = probe.ReadHeaders(); !e) {
      (void)probe.Write(s.sample);
    }
  }
  probe.Close();
  return {"X-Moonquill-Response", Trimmed(response->String())};
}

// One request head as it arrived: header values are kept raw, since the
// probe must forward the query exactly as it was signed.
struct Head {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (EqualFold(k, name)) return v;
    }
    return "";
  }
};

struct Reply {
  std::string status = "200 OK";
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t body_size = -1;  // a body of that many bytes instead of the page
  bool keep_open = false;   // the connection serves the next request
  Reply& With(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

constexpr size_t kMaxHead = 64 * 1024;

// One accepted connection, plain or over TLS.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;

  ssize_t Read(char* buf, size_t size) {
    if (ssl == nullptr) return read(fd, buf, size);
    int n = SSL_read(ssl, buf, static_cast<int>(size));
    return n > 0 ? n : -1;
  }
  ssize_t Write(std::string_view data) {
    if (ssl == nullptr) return send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    return n > 0 ? n : -1;
  }
};

// Reads up to the blank line that ends the head.
bool ReadHead(Conn& conn, std::string* raw) {
  char buf[4096];
  while (raw->find("\r\n\r\n") == std::string::npos) {
    if (raw->size() > kMaxHead) return false;
    ssize_t n = conn.Read(buf, sizeof buf);
    if (n <= 0) return false;
    raw->append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::optional<Head> ParseHead(std::string_view raw) {
  Head head;
  size_t eol = raw.find("\r\n");
  std::string_view line = raw.substr(0, eol);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return std::nullopt;
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  head.path = std::string(target.substr(0, target.find('?')));
  raw.remove_prefix(eol + 2);
  while (!raw.empty() && !raw.starts_with("\r\n")) {
    eol = raw.find("\r\n");
    line = raw.substr(0, eol);
    raw.remove_prefix(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
  }
  return head;
}

bool WriteAll(Conn& conn, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = conn.Write(data);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void WriteReply(Conn& conn, const Reply& r) {
  static const std::string kPage = "<html>page</html>\n";
  int64_t size = r.body_size >= 0 ? r.body_size : static_cast<int64_t>(kPage.size());
  std::string head = "HTTP/1.1 " + r.status + "\r\n";
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  head += "Content-Type: text/html\r\nContent-Length: " + std::to_string(size) + "\r\n";
  head += r.keep_open ? "\r\n" : "Connection: close\r\n\r\n";
  if (!WriteAll(conn, head)) return;
  if (r.body_size < 0) {
    WriteAll(conn, kPage);
    return;
  }
  static const std::string block(64 * 1024, 'x');
  for (int64_t left = size; left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    if (!WriteAll(conn, std::string_view(block).substr(0, n))) return;
    left -= static_cast<int64_t>(n);
  }
}

// An auth mode's 401 for a request without acceptable credentials, or
// nothing when the request may have the page.
std::optional<Reply> AskForCredentials(const std::string& mode, const Head& req) {
  // What NTLM's first and third messages begin with, in Base64.
  static constexpr std::string_view kNtlmFirst = "NTLM TlRMTVNTUAAB", kNtlmThird = "NTLM TlRMTVNTUAAD";
  // A challenge of the smallest form curl takes: signature, type 2, an
  // empty target name, flags, the server's nonce.
  static constexpr std::string_view kNtlmChallenge = "NTLM TlRMTVNTUAACAAAAAAAAAAAAAAABAgAAERERERERERE=";
  const std::string credentials = req.Header("Authorization");
  std::string challenge;
  if (mode == "auth-basic") {
    if (credentials == "Basic dXNlcjpwYXNz") return std::nullopt;  // user:pass
    challenge = "Basic realm=\"pages\"";
  } else if (mode == "auth-digest") {
    if (credentials.starts_with("Digest ")) return std::nullopt;
    challenge = "Digest realm=\"pages\", nonce=\"6b244c05\", qop=\"auth\"";
  } else if (mode == "auth-ntlm") {
    if (credentials.starts_with(kNtlmThird)) return std::nullopt;
    challenge = credentials.starts_with(kNtlmFirst) ? kNtlmChallenge : "NTLM";
  } else if (mode == "auth-negotiate") {
    challenge = "Negotiate";
  } else {
    return std::nullopt;
  }
  Reply r;
  r.status = "401 Unauthorized";
  r.keep_open = true;
  return r.With("WWW-Authenticate", challenge);
}

int Usage() {
  std::cerr << "usage: moonquill-page-server [--agent ADDR] [--mode MODE] [--log FILE] [--delay MS] [--size BYTES]"
               " [--sample-text TEXT] [--tls-cert PEM --tls-key PEM]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  std::string tls_cert, tls_key;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--agent") {
      s.agent = value;
    } else if (arg == "--mode") {
      s.mode = value;
    } else if (arg == "--log") {
      s.log = value;
    } else if (arg == "--sample-text") {
      s.sample = value;
    } else if (arg == "--tls-cert") {
      tls_cert = value;
    } else if (arg == "--tls-key") {
      tls_key = value;
    } else if (arg == "--delay" || arg == "--size") {
      auto n = ParseInt(value);
      if (!n.ok() || *n < 0) return Usage();
      if (arg == "--delay") s.delay_ms = static_cast<int>(*n);
      else s.size = *n;
    } else {
      return Usage();
    }
  }

  if (tls_cert.empty() != tls_key.empty()) return Usage();
  SSL_CTX* tls = nullptr;
  if (!tls_cert.empty()) {
    tls = SSL_CTX_new(TLS_server_method());
    if (tls == nullptr || SSL_CTX_use_certificate_chain_file(tls, tls_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, tls_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::cerr << "moonquill-page-server: cannot load the certificate and key\n";
      return 1;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::mutex log_mu;
  auto handle = [&](const Head& req) {
    Reply res;
    std::string query = req.Header("X-Moonquill-Query");
    if (!s.log.empty()) {
      std::lock_guard<std::mutex> lock(log_mu);
      std::ofstream(s.log, std::ios::app) << req.path << "\t" << query << "\n";
    }
    const std::string& m = s.mode;
    if (m == "no-header") return res;
    if (m == "error") return res.With("X-Moonquill-Error", "101 Probe failure for tests");
    if (m == "maybe") return res.With("X-Moonquill-Response", "continue=maybe");
    if (m == "wait") return res.With("X-Moonquill-Response", "continue=true&wait=250");
    if (m == "continue") return res.With("X-Moonquill-Response", "continue=true&progress=0&wait=0");
    if (m == "varnish") return res.With("Via", "1.1 varnish (cache)");
    if (auto ask = AskForCredentials(m, req)) return *ask;
    if (m == "redirect" && req.path == "/landing") return res;
    if (m == "big") {
      res.body_size = s.size;
      return res.With("X-Moonquill-Response", "continue=false");
    }
    if (!query.empty() && !s.agent.empty()) {
      auto [name, value] = Profile(s, query);
      res.With(name, value);
    }
    if (m == "redirect") {
      res.status = "302 Found";
      res.With("Location", "/landing");
    }
    if (m == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
    return res;
  };

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::cerr << "moonquill-page-server: cannot listen\n";
    return 1;
  }
  std::thread([&] {
    while (true) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread([fd, tls, &handle] {
        Conn conn{fd};
        if (tls != nullptr) {
          conn.ssl = SSL_new(tls);
          SSL_set_fd(conn.ssl, fd);
        }
        std::string raw;
        bool open = conn.ssl == nullptr || SSL_accept(conn.ssl) == 1;
        while (open && ReadHead(conn, &raw)) {
          const size_t end = raw.find("\r\n\r\n") + 4;
          auto head = ParseHead(std::string_view(raw).substr(0, end));
          if (!head) break;
          raw.erase(0, end);
          Reply reply = handle(*head);
          WriteReply(conn, reply);
          // No mode reads a body: a request that sent one ends the
          // connection, so that its body is not taken for the next request.
          open = reply.keep_open && head->Header("Content-Length").empty() && head->Header("Transfer-Encoding").empty();
        }
        if (conn.ssl != nullptr) {
          SSL_shutdown(conn.ssl);
          SSL_free(conn.ssl);
          ERR_clear_error();
        }
        close(fd);
      }).detach();
    }
  }).detach();
  std::printf("listening on %s://127.0.0.1:%d\n", tls != nullptr ? "https" : "http", ntohs(addr.sin_port));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
