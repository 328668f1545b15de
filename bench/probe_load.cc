// A load generator for the probe protocol, run against the built
// moonquill-agent and the local service stand-in (both started here; the
// agent is measured from outside its process).
//
//   build/release/bench/probe_load [options]
//     --probes N        concurrent probes, each one profile (default 500)
//     --clients K       threads driving the concurrent probes, each over
//                       an epoll loop of its own (default 4)
//     --samples S       samples per profile, sent one after another (1)
//     --rounds R        bursts of N probes, one after another (1)
//     --serial K        then K probes back to back on one task (0)
//     --idle M          connections held open idle while the probes run (0)
//     --trickle         the idle connections send one byte a second
//     --flood-kib K     the idle connections each send a query line and then
//                       K KiB of header lines, never the empty line (0)
//     --refused N       N peers that each send a query with a made-up
//                       signature and the empty line, then never read (0)
//     --refused-kib K   the made-up signature: 8 digits and K KiB of A (1024)
//     --one-signature   all refused peers send the same signature
//     --block-kib K     their header blocks padded with X-Pad lines to K KiB
//                       (0: no padding)
//     --hold S          seconds the refused peers stay connected, a probe
//                       served every second meanwhile (30)
//     --title-kib K     at the end of the hold, a probe whose header block
//                       carries a profile_title of K KiB (0: none)
//     --config-kib K    during the whole hold, probes that read promptly and
//                       carry a config_yml of about K KiB in their query, back
//                       to back (0: none)
//     --config-clients C  tasks sending those probes at once (1)
//     --big-mb X        then one profile with a sample of X MB (0: none)
//     --big-names K     distinct call names in it (default 1,000,000)
//     --tcp             a TCP socket instead of a unix-domain one
//     --ids-peers N     N peers that, while the probes run, each send first
//                       requests whose agentIds is K KiB of commas, one
//                       after another, reading every answer (0)
//     --ids-kib K       their query line: K KiB, all commas but the other
//                       keys (1024, the longest line the agent reads)
//     --agent PATH      the daemon to run (default: the one built here)
//
// Printed: p50/p90/p99/max of connect -> end of the header section and of
// last byte sent -> profile received by the stand-in, profiles/s, errors,
// the agent's threads, descriptors and resident memory from /proc (idle,
// under load, after), and the ingest rate of the big sample. With
// --refused: resident memory while the refused peers are connected and up
// to 20 s after they close, the probes served meanwhile (and those with a
// config_yml), what the refused peers were answered and what the probe
// with a large header block got.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/http/gzip_stream.h"
#include "agent/http/message.h"
#include "agent/probe/conn.h"
#include "testing/api_routes.h"
#include "testing/child_process.h"
#include "testing/service_standin.h"
#include "testing/temp_dir.h"
#include "url/url.h"

namespace {

using Clock = std::chrono::steady_clock;
using moonquill::agent::probe::BufReader;
using moonquill::agent::probe::Conn;
using moonquill::agent::probe::Dial;
using moonquill::testing::ChildProcess;
using moonquill::testing::CleanEnv;

struct Options {
  int probes = 500;
  int clients = 4;
  int samples = 1;
  int rounds = 1;
  int serial = 0;
  int idle = 0;
  bool trickle = false;
  int flood_kib = 0;
  int big_mb = 0;
  int big_names = 1000000;
  bool tcp = false;
  int refused = 0;
  int refused_kib = 1024;
  bool one_signature = false;
  int block_kib = 0;
  int hold = 30;
  int title_kib = 0;
  int ids_peers = 0;
  int ids_kib = 1024;
  int config_kib = 0;
  int config_clients = 1;
  std::string agent = MOONQUILL_AGENT_BINARY;
};

const std::string kSample =
    "file-format: MoonquillProbe\nCost-Dimensions: wt cpu mu pmu\n\n"
    "main()//1 1000 800 1000 2000\n"
    "main()==>PDO::query?1=SELECT * FROM users WHERE id %3D 42//1 500 400 500 600\n"
    "main()==>foo//2 400 300 400 500\n";

struct Usage {
  long rss_kib = 0;
  long peak_rss_kib = 0;  // since the agent started
  long threads = 0;
  long fds = 0;
};

// The CPU time the process has used, user and system, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Usage ReadUsage(pid_t pid) {
  Usage u;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) u.rss_kib = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) u.peak_rss_kib = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) u.threads = std::stol(line.substr(8));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++u.fds;
  }
  return u;
}

void PrintUsage(const char* label, const Usage& u) {
  std::printf("agent %-14s threads %ld, descriptors %ld, resident %.1f MiB (peak so far %.1f MiB)\n", label,
              u.threads, u.fds, static_cast<double>(u.rss_kib) / 1024.0, static_cast<double>(u.peak_rss_kib) / 1024.0);
}

struct Percentiles {
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

Percentiles Compute(std::vector<double> v) {
  Percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
  p.p50 = at(0.50);
  p.p90 = at(0.90);
  p.p99 = at(0.99);
  p.max = v.back();
  return p;
}

void PrintPercentiles(const char* label, const std::vector<double>& ms) {
  Percentiles p = Compute(ms);
  std::printf("%-34s n=%zu p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms\n", label, ms.size(), p.p50, p.p90,
              p.p99, p.max);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Setup {
  moonquill::testing::TempDir tmp;
  moonquill::testing::ServiceStandIn service;
  std::unique_ptr<moonquill::testing::ApiRoutes> routes;
  std::string config, spec, network, address;
  std::unique_ptr<ChildProcess> daemon;
  // The stand-in stops before its routes go: a request still in flight
  // would otherwise run a route that is being destroyed.
  ~Setup() { service.Stop(); }

  bool Start(const Options& o) {
    if (service.Start()) return false;
    moonquill::testing::ApiRoutes::Options options;
    options.agent_id = "server-1";
    routes = std::make_unique<moonquill::testing::ApiRoutes>(service, options);
    nlohmann::json doc = {{"master-public-key", routes->master_key().KeyText()}};
    spec = tmp.WriteFile("spec.json", doc.dump());
    config = tmp.WriteFile("agent.ini", "[moonquill]\nserver-id=server-1\nserver-token=token-1\n");
    std::string socket;
    if (o.tcp) {
      // A port the system picks, given up just before the agent takes it.
      auto l = moonquill::agent::probe::Listen("tcp", "127.0.0.1:0");
      if (!l.ok()) return false;
      address = (*l)->Addr();
      (*l)->Close();
      network = "tcp";
      socket = "tcp://" + address;
    } else {
      address = tmp.Path("agent.sock");
      network = "unix";
      socket = "unix://" + address;
    }
    daemon = std::make_unique<ChildProcess>(
        std::vector<std::string>{o.agent, "-config", config, "-spec", spec, "-collector", service.url(), "-socket",
                                 socket, "-log-level", "1"},
        CleanEnv(tmp.path()));
    if (!daemon->Start()) return false;
    // Listening once a connection goes through.
    for (int i = 0; i < 3000; ++i) {
      if (Dial(network, address, std::chrono::milliseconds(100)).ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string Query(const std::string& slot, int samples) {
    std::string q = routes->SignedQuery("env-1", slot);
    if (samples != 1) q += "&aggreg_samples=" + std::to_string(samples);
    return q;
  }
};

// One probe connection: the header block, the answer and header section,
// the sample. Times are taken from the probe's side.
struct Exchange {
  Clock::time_point start, header_section, last_byte;
  bool ok = false;
  std::string error;
};

Exchange RunExchange(const Setup& s, const std::string& query, std::string_view sample) {
  Exchange x;
  x.start = Clock::now();
  auto conn = Dial(s.network, s.address, std::chrono::seconds(30));
  if (!conn.ok()) {
    x.error = conn.error().message();
    return x;
  }
  Conn& c = **conn;
  c.SetReadDeadline(Clock::now() + std::chrono::seconds(60));
  c.SetWriteDeadline(Clock::now() + std::chrono::seconds(600));
  if (auto e = c.WriteAll("Moonquill-Query: " + query + "\n\n")) {
    x.error = e.message();
    return x;
  }
  BufReader br(c);
  auto answer = br.ReadLine(1 << 20);
  if (!answer.ok()) {
    x.error = "answer: " + answer.error().message();
    return x;
  }
  if (!answer->starts_with("Moonquill-Response: continue=")) {
    x.error = *answer;
    return x;
  }
  while (true) {
    auto line = br.ReadLine(1 << 20);
    if (!line.ok()) {
      x.error = "header section: " + line.error().message();
      return x;
    }
    if (*line == "\n") break;
  }
  x.header_section = Clock::now();
  if (auto e = c.WriteAll(sample)) {
    x.error = e.message();
    return x;
  }
  c.CloseWrite();
  x.last_byte = Clock::now();
  // The agent closes once it has the sample.
  std::string rest;
  (void)br.ReadAll(&rest, 1 << 20);
  x.ok = true;
  return x;
}

// The concurrent probes of a round, driven by a few threads over epoll so
// that the generator itself adds little waiting: a thread per probe would
// measure the scheduler more than the agent. Each probe makes the same
// exchange as RunExchange, `samples` times, one after the other.
class Burst {
 public:
  Burst(const Setup& s, const std::vector<std::string>& queries, int samples, std::string_view sample)
      : samples_(samples), sample_(sample) {
    std::memset(&addr_, 0, sizeof addr_);
    if (s.network == "unix") {
      auto* un = reinterpret_cast<sockaddr_un*>(&addr_);
      un->sun_family = AF_UNIX;
      std::strncpy(un->sun_path, s.address.c_str(), sizeof un->sun_path - 1);
      addr_len_ = sizeof(sockaddr_un);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr_);
      size_t colon = s.address.rfind(':');
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<uint16_t>(std::atoi(s.address.c_str() + colon + 1)));
      ::inet_pton(AF_INET, s.address.substr(0, colon).c_str(), &in->sin_addr);
      addr_len_ = sizeof(sockaddr_in);
    }
    probes_.resize(queries.size());
    for (size_t i = 0; i < queries.size(); ++i) probes_[i].head = "Moonquill-Query: " + queries[i] + "\n\n";
  }

  // Runs every probe to its end on `clients` threads started together.
  void Run(int clients) {
    clients = std::max(1, std::min(clients, static_cast<int>(probes_.size())));
    std::barrier start(clients + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
      threads.emplace_back([this, t, clients, &start] {
        std::vector<Probe*> mine;
        for (size_t i = static_cast<size_t>(t); i < probes_.size(); i += static_cast<size_t>(clients)) {
          mine.push_back(&probes_[i]);
        }
        start.arrive_and_wait();
        Drive(mine);
      });
    }
    start.arrive_and_wait();
    for (auto& t : threads) t.join();
  }

  const std::vector<Exchange>& Results(size_t i) const { return probes_[i].done; }

 private:
  enum class Phase { kConnecting, kAnswer, kSample, kRest };
  struct Probe {
    std::string head;
    int fd = -1;
    Phase phase = Phase::kConnecting;
    std::string in;
    size_t sent = 0;
    Exchange x;
    std::vector<Exchange> done;
  };

  void Fail(int ep, Probe& p, std::string why) {
    p.x.error = std::move(why);
    Finish(ep, p);
  }

  void Finish(int ep, Probe& p) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, p.fd, nullptr);
    ::close(p.fd);
    p.fd = -1;
    p.done.push_back(p.x);
    --left_;
    if (static_cast<int>(p.done.size()) < samples_ && p.x.ok) Begin(ep, p);
  }

  void Begin(int ep, Probe& p) {
    ++left_;
    p.x = Exchange{};
    p.in.clear();
    p.sent = 0;
    p.x.start = Clock::now();
    p.fd = ::socket(addr_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p.fd < 0) {
      p.x.error = std::string("socket: ") + std::strerror(errno);
      p.done.push_back(p.x);
      --left_;
      return;
    }
    if (addr_.ss_family != AF_UNIX) {
      int one = 1;
      ::setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    p.phase = Phase::kConnecting;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.ptr = &p;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev);
    Connect(ep, p);
  }

  void Connect(int ep, Probe& p) {
    for (;;) {
      if (::connect(p.fd, reinterpret_cast<const sockaddr*>(&addr_), addr_len_) == 0 || errno == EISCONN) break;
      if (errno == EINPROGRESS || errno == EALREADY) return;  // wait for EPOLLOUT
      if (errno == EAGAIN) {
        // A full listen queue refuses a unix-domain connect at once: try
        // again, as a client would.
        std::this_thread::yield();
        continue;
      }
      if (errno == EINTR) continue;
      Fail(ep, p, std::string("connect: ") + std::strerror(errno));
      return;
    }
    p.phase = Phase::kAnswer;
    Send(ep, p, p.head);
  }

  // Sends what is left of `data`; false once the probe failed.
  bool Send(int ep, Probe& p, std::string_view data) {
    while (p.sent < data.size()) {
      ssize_t n = ::send(p.fd, data.data() + p.sent, data.size() - p.sent, MSG_NOSIGNAL);
      if (n > 0) {
        p.sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        return true;  // the rest on EPOLLOUT
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        Fail(ep, p, std::string("send: ") + std::strerror(errno));
        return false;
      }
    }
    return true;
  }

  void OnEvent(int ep, Probe& p, uint32_t events) {
    if (p.phase == Phase::kConnecting) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        Fail(ep, p, std::string("connect: ") + std::strerror(err));
        return;
      }
      Connect(ep, p);
      if (p.fd < 0 || p.phase == Phase::kConnecting) return;
    }
    if ((events & EPOLLOUT) != 0) {
      std::string_view out = p.phase == Phase::kSample ? sample_ : std::string_view(p.head);
      if (p.phase != Phase::kRest && !Send(ep, p, out)) return;
      if (p.phase == Phase::kSample && p.sent == sample_.size()) SampleSent(p);
    }
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (p.phase != Phase::kRest) p.in.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0) {
        Fail(ep, p, std::string("recv: ") + std::strerror(errno));
        return;
      }
      // End of stream.
      if (p.phase == Phase::kRest) {
        p.x.ok = true;
        Finish(ep, p);
      } else {
        Fail(ep, p, p.in.empty() ? "answer: EOF" : "closed early: " + p.in.substr(0, 60));
      }
      return;
    }
    if (p.phase == Phase::kAnswer) Answer(ep, p);
  }

  // The answer line and the header section, then the sample.
  void Answer(int ep, Probe& p) {
    size_t eol = p.in.find('\n');
    if (eol == std::string::npos) return;
    if (!std::string_view(p.in).starts_with("Moonquill-Response: continue=")) {
      Fail(ep, p, p.in.substr(0, eol + 1));
      return;
    }
    // The section ends with an empty line.
    size_t end = p.in.find("\n\n", eol);
    if (end == std::string::npos) return;
    p.x.header_section = Clock::now();
    p.phase = Phase::kSample;
    p.sent = 0;
    if (!Send(ep, p, sample_)) return;
    if (p.sent == sample_.size()) SampleSent(p);
  }

  void SampleSent(Probe& p) {
    ::shutdown(p.fd, SHUT_WR);
    p.x.last_byte = Clock::now();
    p.phase = Phase::kRest;
  }

  void Drive(const std::vector<Probe*>& mine) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    left_ = 0;
    for (Probe* p : mine) Begin(ep, *p);
    std::vector<epoll_event> events(256);
    while (left_ > 0) {
      int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 60000);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        for (Probe* p : mine) {
          if (p->fd >= 0) Fail(ep, *p, "no answer within 60 s");
        }
        break;
      }
      for (int i = 0; i < n; ++i) {
        auto* p = static_cast<Probe*>(events[static_cast<size_t>(i)].data.ptr);
        if (p->fd >= 0) OnEvent(ep, *p, events[static_cast<size_t>(i)].events);
      }
    }
    ::close(ep);
  }

  // Exchanges under way on this thread.
  static thread_local int left_;
  const int samples_;
  const std::string_view sample_;
  sockaddr_storage addr_;
  socklen_t addr_len_ = 0;
  std::vector<Probe> probes_;
};

thread_local int Burst::left_ = 0;

// Connections made to the agent that are not probes, and the task that
// feeds them. A derived set stops its task (CloseAll) before its own
// members go.
class Peers {
 public:
  void CloseAll() {
    stop_ = true;
    if (task_.joinable()) task_.join();
    conns_.clear();
  }
  size_t open() const { return conns_.size(); }
  int failed() const { return failed_; }
  const std::string& last_error() const { return last_error_; }

 protected:
  // One more connection; false when none could be made.
  bool Connect(const Setup& s) {
    // A full listen queue refuses a unix-domain connect at once: wait for
    // the agent to take the ones before it, as a client would retry.
    auto c = Dial(s.network, s.address, std::chrono::seconds(30));
    for (int tries = 0; !c.ok() && tries < 1000; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      c = Dial(s.network, s.address, std::chrono::seconds(30));
    }
    if (!c.ok()) {
      ++failed_;
      last_error_ = c.error().message();
      return false;
    }
    conns_.push_back(std::move(*c));
    return true;
  }

  std::vector<std::unique_ptr<Conn>> conns_;
  std::atomic<bool> stop_{false};
  std::thread task_;
  int failed_ = 0;
  std::string last_error_;
};

// Connections that hold the agent open without being probes.
class IdlePeers : public Peers {
 public:
  IdlePeers(const Setup& s, int n, bool trickle, size_t flood_bytes) {
    for (int i = 0; i < n; ++i) (void)Connect(s);
    if (flood_bytes > 0) {
      // Each peer's header block, sent as fast as the agent reads it, round
      // robin; a peer the agent has closed stops.
      task_ = std::thread([this, flood_bytes] {
        std::string line = "X-Flood: " + std::string(1000, 'f') + "\n";
        std::vector<size_t> sent(conns_.size(), 0);
        std::vector<bool> done(conns_.size(), false);
        for (size_t i = 0; i < conns_.size(); ++i) {
          std::string query = "Moonquill-Query: a=1&signature=x\n";
          done[i] = ::send(conns_[i]->fd(), query.data(), query.size(), MSG_NOSIGNAL) < 0;
        }
        for (size_t left = conns_.size(); left > 0 && !stop_.load();) {
          bool moved = false;
          for (size_t i = 0; i < conns_.size() && !stop_.load(); ++i) {
            if (done[i]) continue;
            ssize_t n = ::send(conns_[i]->fd(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
              sent[i] += static_cast<size_t>(n);
              flooded_ += static_cast<size_t>(n);
              moved = true;
            }
            if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || sent[i] >= flood_bytes) {
              if (n < 0) ++refused_;
              done[i] = true;
              --left;
            }
          }
          if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        flood_done_ = true;
      });
    } else if (trickle) {
      task_ = std::thread([this] {
        while (!stop_.load()) {
          auto begin = Clock::now();
          for (auto& c : conns_) {
            if (stop_.load()) break;
            ::send(c->fd(), "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          }
          auto left = std::chrono::seconds(1) - (Clock::now() - begin);
          for (int i = 0; i < 20 && !stop_.load(); ++i) std::this_thread::sleep_for(left / 20);
        }
      });
    }
  }
  ~IdlePeers() { CloseAll(); }
  size_t flooded() const { return flooded_.load(); }
  int refused() const { return refused_.load(); }
  bool flood_done() const { return flood_done_.load(); }

 private:
  std::atomic<size_t> flooded_{0};
  std::atomic<int> refused_{0};
  std::atomic<bool> flood_done_{false};
};

// Peers that send a header block whose signature nobody made and then
// never read what the agent answers: what they make the agent hold, and
// for how long.
class RefusedPeers : public Peers {
 public:
  RefusedPeers(const Setup& s, const Options& o) {
    for (int i = 0; i < o.refused; ++i) {
      if (!Connect(s)) continue;
      char digits[16];
      std::snprintf(digits, sizeof digits, "%08d", o.one_signature ? 12345678 : i);
      std::string block = "Moonquill-Query: agentIds=server-1&expires=4102444800&signature=" + std::string(digits) +
                          std::string(static_cast<size_t>(o.refused_kib) << 10, 'A') + "\n";
      const size_t want = static_cast<size_t>(o.block_kib) << 10;
      const std::string pad = "X-Pad: " + std::string(1000, 'p') + "\n";
      while (block.size() + pad.size() + 1 <= want) block += pad;
      block += "\n";
      blocks_.push_back(std::move(block));
    }
    // One after another, each block whole before the next peer sends, as
    // the agent reads them; a peer it closes stops.
    task_ = std::thread([this] {
      for (size_t i = 0; i < conns_.size() && !stop_.load(); ++i) {
        conns_[i]->SetWriteDeadline(Clock::now() + std::chrono::seconds(30));
        (void)conns_[i]->WriteAll(blocks_[i]);
        std::string().swap(blocks_[i]);
      }
      sent_all_ = true;
    });
  }
  ~RefusedPeers() { CloseAll(); }
  bool sent_all() const { return sent_all_.load(); }
  // Peers that have been answered something so far.
  int Answered() const {
    int n = 0;
    for (const auto& c : conns_) {
      char byte;
      n += ::recv(c->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
    return n;
  }
  // What the peers have been answered so far (looked at, not read: the
  // agent's writes stay blocked), and how many the agent has closed.
  std::string Answers() const {
    std::map<std::string, int> seen;
    int closed = 0;
    for (const auto& c : conns_) {
      char head[24];
      ssize_t n = ::recv(c->fd(), head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
      seen[n > 0 ? std::string(head, static_cast<size_t>(n)) : n == 0 ? "(closed, nothing)" : "(nothing yet)"]++;
      pollfd p{c->fd(), POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0) ++closed;
    }
    std::string out;
    for (const auto& [head, n] : seen) out += "  x" + std::to_string(n) + " " + head + "\n";
    return out + "  closed by the agent (end of stream seen): " + std::to_string(closed) + "\n";
  }

 private:
  std::vector<std::string> blocks_;
  std::atomic<bool> sent_all_{false};
};

// A config_yml value of about `kib` KiB, as a probe puts it in its query:
// project YAML, gzip (stored, so that the size stays), base64, escaped.
std::string ConfigYml(int kib) {
  std::string yaml = "metrics: {}\n";
  const size_t want = static_cast<size_t>(kib) * 768;  // base64 makes 4 of 3
  while (yaml.size() < want) yaml += "# " + std::string(60, 'c') + "\n";
  std::string gz;
  (void)moonquill::agent::http::GzipAppend(yaml, 0, &gz);
  return moonquill::url::QueryEscape(moonquill::agent::http::Base64Encode(gz));
}

// Probes with a config_yml, back to back on a few tasks until stopped:
// how many were served, and what the others got.
class ConfigProbes {
 public:
  ConfigProbes(Setup& s, const Options& o) : config_(ConfigYml(o.config_kib)) {
    for (int t = 0; t < o.config_clients; ++t) {
      tasks_.emplace_back([this, &s, t] {
        for (int i = 0; !stop_.load(); ++i) {
          std::string query = s.Query("yml-" + std::to_string(t) + "-" + std::to_string(i), 1) + "&config_yml=" + config_;
          Exchange x = RunExchange(s, query, kSample);
          std::lock_guard<std::mutex> lock(mu_);
          if (x.ok) {
            ++served_;
          } else {
            ++failures_[x.error.substr(0, 160)];
          }
        }
      });
    }
  }
  ~ConfigProbes() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : tasks_) {
      if (t.joinable()) t.join();
    }
  }
  void Print(size_t block_bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    int refused = 0;
    for (const auto& [text, n] : failures_) refused += n;
    std::printf("probes with a config_yml (header block %.1f KiB) during the hold: %d served, %d not\n",
                static_cast<double>(block_bytes) / 1024.0, served_, refused);
    for (const auto& [text, n] : failures_) std::printf("  x%d: %s\n", n, text.c_str());
  }
  size_t size() const { return config_.size(); }

 private:
  const std::string config_;
  std::vector<std::thread> tasks_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  int served_ = 0;
  std::map<std::string, int> failures_;
};

// The refused peers' attack: resident memory while they hold the agent
// and after they close, probes served meanwhile, and what a probe with a
// large header block gets at the end of the hold.
void RunRefusedAttack(Setup& s, const Options& o, pid_t pid) {
  std::printf("refused peers: %d, signature of %d KiB%s, header blocks %s\n", o.refused, o.refused_kib,
              o.one_signature ? " (one for all)" : "",
              o.block_kib > 0 ? (std::to_string(o.block_kib) + " KiB").c_str() : "unpadded");
  auto start = Clock::now();
  RefusedPeers peers(s, o);
  if (peers.failed() > 0) std::printf("%d refused peers could not connect: %s\n", peers.failed(), peers.last_error().c_str());
  std::atomic<bool> sampling{true};
  std::atomic<long> most{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      long rss = ReadUsage(pid).rss_kib;
      for (long m = most.load(); rss > m && !most.compare_exchange_weak(m, rss);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::unique_ptr<ConfigProbes> config_probes;
  if (o.config_kib > 0) config_probes = std::make_unique<ConfigProbes>(s, o);
  int served = 0, refused = 0;
  std::map<std::string, int> failures;
  for (int second = 1; second <= o.hold; ++second) {
    auto tick = start + std::chrono::seconds(second);
    std::this_thread::sleep_until(tick);
    Exchange x = RunExchange(s, s.Query("during-" + std::to_string(second), 1), kSample);
    if (x.ok) {
      ++served;
    } else {
      ++refused;
      ++failures[x.error.substr(0, 100)];
    }
    if (second % 5 == 0 || second == o.hold) {
      std::printf("  at %3d s: resident %.1f MiB, %d peers answered%s\n", second,
                  static_cast<double>(ReadUsage(pid).rss_kib) / 1024.0, peers.Answered(),
                  peers.sent_all() ? "" : " (peers still sending)");
    }
  }
  std::printf("probes during the hold: %d served, %d not\n", served, refused);
  for (const auto& [text, n] : failures) std::printf("  x%d: %s\n", n, text.c_str());
  if (config_probes) {
    config_probes->Stop();
    // The block: the query line, with the signed query, and the empty line.
    config_probes->Print(config_probes->size() + s.Query("yml-0-0", 1).size() + 31);
  }
  if (o.title_kib > 0) {
    std::string query = s.Query("title", 1) + "&profile_title=" + std::string(static_cast<size_t>(o.title_kib) << 10, 't');
    Exchange x = RunExchange(s, query, kSample);
    std::printf("probe with a %d KiB header block at %.0f s: %s\n", o.title_kib,
                std::chrono::duration<double>(Clock::now() - start).count(),
                x.ok ? "served (continue, header section, sample taken)" : x.error.substr(0, 200).c_str());
  }
  std::printf("answers the refused peers have (first bytes):\n%s", peers.Answers().c_str());
  std::printf("resident at most while held: %.1f MiB\n", static_cast<double>(most.load()) / 1024.0);
  peers.CloseAll();
  auto closed = Clock::now();
  for (int after : {1, 5, 10, 20}) {
    std::this_thread::sleep_until(closed + std::chrono::seconds(after));
    std::printf("  %2d s after they closed: resident %.1f MiB\n", after,
                static_cast<double>(ReadUsage(pid).rss_kib) / 1024.0);
  }
  sampling = false;
  sampler.join();
  Exchange x = RunExchange(s, s.Query("after", 1), kSample);
  std::printf("probe after the attack: %s\n", x.ok ? "served" : x.error.substr(0, 200).c_str());
}

// Peers that send first requests whose agentIds is a long list of empty
// ids, each refused (not targeted), and read every answer at once: the
// agent's work on them is all there is to it.
class IdsPeers {
 public:
  IdsPeers(const Setup& s, int n, int kib) : commas_(Commas(kib)) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this, &s, i] {
      while (!stop_.load()) (void)Once(s, "p" + std::to_string(i) + "-" + std::to_string(sent_.load()));
    });
  }
  ~IdsPeers() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // One request; true when it was answered 204.
  bool Once(const Setup& s, const std::string& signature) {
    auto c = Dial(s.network, s.address, std::chrono::seconds(30));
    if (!c.ok()) return false;
    (*c)->SetReadDeadline(Clock::now() + std::chrono::seconds(60));
    (*c)->SetWriteDeadline(Clock::now() + std::chrono::seconds(60));
    if ((*c)->WriteAll("Moonquill-Query: agentIds=" + commas_ + "&expires=4102444800&signature=" + signature + "\n\n")) {
      return false;
    }
    BufReader br(**c);
    std::string answer;
    (void)br.ReadAll(&answer, 4 << 20);
    bool refused = answer.starts_with("Moonquill-Error: 204 ");
    ++sent_;
    answered_ += refused;
    return refused;
  }
  int sent() const { return sent_.load(); }
  int answered() const { return answered_.load(); }
  size_t commas() const { return commas_.size(); }

 private:
  static std::string Commas(int kib) {
    const size_t other = std::strlen("Moonquill-Query: agentIds=&expires=4102444800&signature=p000-0000000\n");
    const size_t line = static_cast<size_t>(kib) << 10;
    return std::string(line > other ? line - other : 0, ',');
  }
  const std::string commas_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0}, answered_{0};
  std::vector<std::thread> threads_;
};

// The agent's CPU for one such request, measured over `n` one after another.
void MeasureIdsAlone(const Setup& s, const Options& o, pid_t pid, int n) {
  IdsPeers one(s, 0, o.ids_kib);
  double before = CpuSeconds(pid);
  auto start = Clock::now();
  int refused = 0;
  for (int i = 0; i < n; ++i) refused += one.Once(s, "alone-" + std::to_string(i));
  double cpu = CpuSeconds(pid) - before;
  std::printf("agentIds of %zu commas, %d requests one after another: %d answered 204, agent CPU %.1f ms "
              "per request, %.1f ms per request from connect to end of answer\n",
              one.commas(), n, refused, cpu * 1e3 / n, Ms(Clock::now() - start) / n);
}

void RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    auto number = [&](int* into) {
      const char* v = next();
      if (!v) return false;
      *into = std::atoi(v);
      return true;
    };
    bool ok = true;
    if (a == "--probes") ok = number(&o->probes);
    else if (a == "--clients") ok = number(&o->clients);
    else if (a == "--samples") ok = number(&o->samples);
    else if (a == "--rounds") ok = number(&o->rounds);
    else if (a == "--serial") ok = number(&o->serial);
    else if (a == "--idle") ok = number(&o->idle);
    else if (a == "--big-mb") ok = number(&o->big_mb);
    else if (a == "--big-names") ok = number(&o->big_names);
    else if (a == "--trickle") o->trickle = true;
    else if (a == "--flood-kib") ok = number(&o->flood_kib);
    else if (a == "--tcp") o->tcp = true;
    else if (a == "--refused") ok = number(&o->refused);
    else if (a == "--refused-kib") ok = number(&o->refused_kib);
    else if (a == "--one-signature") o->one_signature = true;
    else if (a == "--block-kib") ok = number(&o->block_kib);
    else if (a == "--hold") ok = number(&o->hold);
    else if (a == "--title-kib") ok = number(&o->title_kib);
    else if (a == "--ids-peers") ok = number(&o->ids_peers);
    else if (a == "--ids-kib") ok = number(&o->ids_kib);
    else if (a == "--config-kib") ok = number(&o->config_kib);
    else if (a == "--config-clients") ok = number(&o->config_clients);
    else if (a == "--agent") {
      const char* v = next();
      ok = v != nullptr;
      if (v) o->agent = v;
    } else ok = false;
    if (!ok) {
      std::fprintf(stderr, "probe_load: bad argument %s (see the head of bench/probe_load.cc)\n", a.c_str());
      return false;
    }
  }
  return true;
}

// Waits until the stand-in has `want` uploads or `limit` passed.
bool WaitForUploads(const Setup& s, size_t want, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (s.routes->UploadCount() < want) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) return 2;
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  Setup s;
  if (!s.Start(o)) {
    std::fprintf(stderr, "probe_load: the agent did not start\n%s", s.daemon ? s.daemon->Err().c_str() : "");
    return 1;
  }
  pid_t pid = s.daemon->pid();
  std::printf("agent %s on %s://%s, %d probes x %d samples, %d rounds, %d idle%s\n", o.agent.c_str(),
              s.network.c_str(), s.address.c_str(), o.probes, o.samples, o.rounds, o.idle,
              o.trickle ? " (one byte a second)" : "");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Usage idle_usage = ReadUsage(pid);
  PrintUsage("idle", idle_usage);

  if (o.refused > 0) RunRefusedAttack(s, o, pid);

  std::unique_ptr<IdlePeers> peers;
  if (o.idle > 0) {
    peers = std::make_unique<IdlePeers>(s, o.idle, o.trickle, static_cast<size_t>(o.flood_kib) << 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (o.flood_kib > 0) {
      // Until every peer has sent its block or been closed by the agent.
      auto until = Clock::now() + std::chrono::seconds(120);
      while (!peers->flood_done() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::printf("flood: %.1f MiB of header lines sent, %d peers closed by the agent%s\n",
                  static_cast<double>(peers->flooded()) / 1048576.0, peers->refused(),
                  peers->flood_done() ? "" : " (still sending after 120 s)");
    }
    std::printf("idle peers open %zu, failed %d%s%s\n", peers->open(), peers->failed(),
                peers->failed() > 0 ? ", last: " : "", peers->last_error().c_str());
    PrintUsage("with idle", ReadUsage(pid));
  }

  std::unique_ptr<IdsPeers> ids_peers;
  if (o.ids_peers > 0) {
    MeasureIdsAlone(s, o, pid, 20);
    ids_peers = std::make_unique<IdsPeers>(s, o.ids_peers, o.ids_kib);
  }

  std::vector<double> to_header, to_upload;
  int errors = 0;
  std::map<std::string, int> error_texts;
  Usage peak{};
  auto begin_all = Clock::now();
  const double cpu_before = CpuSeconds(pid);
  size_t profiles_done = 0;
  for (int round = 0; round < o.rounds; ++round) {
    std::vector<std::string> queries;
    std::vector<std::string> slots;
    for (int i = 0; i < o.probes; ++i) {
      slots.push_back("r" + std::to_string(round) + "-p" + std::to_string(i));
      queries.push_back(s.Query(slots.back(), o.samples));
    }
    size_t uploads_before = s.routes->UploadCount();
    Burst burst(s, queries, o.samples, kSample);
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling.load()) {
        Usage u = ReadUsage(pid);
        peak.threads = std::max(peak.threads, u.threads);
        peak.fds = std::max(peak.fds, u.fds);
        peak.rss_kib = std::max(peak.rss_kib, u.rss_kib);
        peak.peak_rss_kib = std::max(peak.peak_rss_kib, u.peak_rss_kib);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    burst.Run(o.clients);
    int ok_profiles = 0;
    std::map<std::string, Clock::time_point> last_byte_of;
    for (int i = 0; i < o.probes; ++i) {
      bool all = true;
      for (const auto& x : burst.Results(static_cast<size_t>(i))) {
        if (!x.ok) {
          ++errors;
          ++error_texts[x.error.substr(0, 80)];
          all = false;
          continue;
        }
        to_header.push_back(Ms(x.header_section - x.start));
      }
      if (all && !burst.Results(static_cast<size_t>(i)).empty()) {
        ++ok_profiles;
        last_byte_of[slots[static_cast<size_t>(i)]] = burst.Results(static_cast<size_t>(i)).back().last_byte;
      }
    }
    if (!WaitForUploads(s, uploads_before + static_cast<size_t>(ok_profiles), std::chrono::seconds(120))) {
      std::printf("round %d: only %zu of %d profiles uploaded\n", round, s.routes->UploadCount() - uploads_before,
                  ok_profiles);
    }
    sampling = false;
    sampler.join();
    auto uploads = s.routes->Uploads();
    std::map<std::string, int> seen;
    for (size_t u = uploads_before; u < uploads.size(); ++u) {
      auto it = last_byte_of.find(uploads[u].slot);
      ++seen[uploads[u].slot];
      if (it != last_byte_of.end() && seen[uploads[u].slot] == 1) to_upload.push_back(Ms(uploads[u].received_at - it->second));
    }
    int twice = 0;
    for (const auto& [slot, n] : seen) twice += n > 1;
    if (twice > 0) std::printf("round %d: %d profiles uploaded more than once\n", round, twice);
    profiles_done += seen.size();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - begin_all).count();
  if (o.probes > 0 && o.rounds > 0) {
    PrintPercentiles("connect -> end of header section", to_header);
    PrintPercentiles("last byte sent -> uploaded", to_upload);
    std::printf("profiles %zu in %.3f s: %.0f profiles/s, errors %d\n", profiles_done, seconds,
                static_cast<double>(profiles_done) / seconds, errors);
    if (profiles_done > 0) {
      std::printf("agent CPU %.3f s: %.0f us per profile\n", CpuSeconds(pid) - cpu_before,
                  (CpuSeconds(pid) - cpu_before) * 1e6 / static_cast<double>(profiles_done));
    }
    for (const auto& [text, n] : error_texts) std::printf("  error x%d: %s\n", n, text.c_str());
    PrintUsage("peak", peak);
  }

  if (ids_peers) {
    ids_peers->Stop();
    std::printf("agentIds peers %d: %d requests during the probes, %d answered 204\n", o.ids_peers,
                ids_peers->sent(), ids_peers->answered());
  }

  if (o.serial > 0) {
    std::vector<double> serial;
    int serial_errors = 0;
    size_t before = s.routes->UploadCount();
    for (int i = 0; i < o.serial; ++i) {
      Exchange x = RunExchange(s, s.Query("serial-" + std::to_string(i), 1), kSample);
      if (!x.ok) {
        ++serial_errors;
        continue;
      }
      serial.push_back(Ms(x.header_section - x.start));
    }
    PrintPercentiles("back to back: connect -> header", serial);
    WaitForUploads(s, before + serial.size(), std::chrono::seconds(60));
    std::printf("back to back errors %d, uploaded %zu\n", serial_errors, s.routes->UploadCount() - before);
  }

  if (peers) {
    PrintUsage("before closing", ReadUsage(pid));
    peers->CloseAll();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    PrintUsage("idle closed", ReadUsage(pid));
  }

  if (o.big_mb > 0) {
    std::string big = "file-format: MoonquillProbe\nCost-Dimensions: wt cpu mu pmu\n\n";
    size_t want = static_cast<size_t>(o.big_mb) * 1000 * 1000;
    for (int i = 0; big.size() < want; ++i) {
      big += "main()==>f" + std::to_string(i % std::max(1, o.big_names)) + "//1 10 8 100 200\n";
    }
    size_t before = s.routes->UploadCount();
    Usage big_peak{};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling.load()) {
        big_peak.rss_kib = std::max(big_peak.rss_kib, ReadUsage(pid).rss_kib);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    Exchange x = RunExchange(s, s.Query("big", 1), big);
    // The agent closes after it has read the whole sample.
    auto read_all = Clock::now();
    if (!x.ok) {
      std::printf("big sample failed: %s\n", x.error.c_str());
    } else {
      double secs = std::chrono::duration<double>(read_all - x.header_section).count();
      std::printf("big sample %.1f MB ingested in %.3f s: %.0f MB/s\n", static_cast<double>(big.size()) / 1e6, secs,
                  static_cast<double>(big.size()) / 1e6 / secs);
      WaitForUploads(s, before + 1, std::chrono::seconds(300));
      std::printf("big sample uploaded after %.3f s\n", std::chrono::duration<double>(Clock::now() - x.last_byte).count());
    }
    sampling = false;
    sampler.join();
    std::printf("agent resident at the big sample's peak %.1f MiB\n", static_cast<double>(big_peak.rss_kib) / 1024.0);
  }

  std::this_thread::sleep_for(std::chrono::seconds(1));
  PrintUsage("after", ReadUsage(pid));
  auto stop_at = Clock::now();
  s.daemon->Signal(SIGTERM);
  int code = s.daemon->Wait(std::chrono::seconds(120));
  std::printf("agent exit %d after SIGTERM in %.3f s\n", code, std::chrono::duration<double>(Clock::now() - stop_at).count());
  return errors == 0 ? 0 : 1;
}
