// A load generator for the probe protocol, run against the built
// moonquill-agent and the local service stand-in (both started here; the
// agent is measured from outside its process).
//
//   build/release/bench/probe_load [options]
//     --probes N        concurrent probes, each one profile (default 500)
//     --samples S       samples per profile, sent one after another (1)
//     --rounds R        bursts of N probes, one after another (1)
//     --serial K        then K probes back to back on one task (0)
//     --idle M          connections held open idle while the probes run (0)
//     --trickle         the idle connections send one byte a second
//     --big-mb X        then one profile with a sample of X MB (0: none)
//     --big-names K     distinct call names in it (default 1,000,000)
//     --tcp             a TCP socket instead of a unix-domain one
//     --agent PATH      the daemon to run (default: the one built here)
//
// Printed: p50/p90/p99/max of connect -> end of the header section and of
// last byte sent -> profile received by the stand-in, profiles/s, errors,
// the agent's threads, descriptors and resident memory from /proc (idle,
// under load, after), and the ingest rate of the big sample.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/probe/conn.h"
#include "testing/api_routes.h"
#include "testing/child_process.h"
#include "testing/service_standin.h"
#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using moonquill::agent::probe::BufReader;
using moonquill::agent::probe::Conn;
using moonquill::agent::probe::Dial;
using moonquill::testing::ChildProcess;
using moonquill::testing::CleanEnv;

struct Options {
  int probes = 500;
  int samples = 1;
  int rounds = 1;
  int serial = 0;
  int idle = 0;
  bool trickle = false;
  int big_mb = 0;
  int big_names = 1000000;
  bool tcp = false;
  std::string agent = MOONQUILL_AGENT_BINARY;
};

const std::string kSample =
    "file-format: MoonquillProbe\nCost-Dimensions: wt cpu mu pmu\n\n"
    "main()//1 1000 800 1000 2000\n"
    "main()==>PDO::query?1=SELECT * FROM users WHERE id %3D 42//1 500 400 500 600\n"
    "main()==>foo//2 400 300 400 500\n";

struct Usage {
  long rss_kib = 0;
  long threads = 0;
  long fds = 0;
};

Usage ReadUsage(pid_t pid) {
  Usage u;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) u.rss_kib = std::stol(line.substr(6));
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
  std::printf("agent %-14s threads %ld, descriptors %ld, resident %.1f MiB\n", label, u.threads, u.fds,
              static_cast<double>(u.rss_kib) / 1024.0);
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

// Connections that hold the agent open without being probes.
class IdlePeers {
 public:
  IdlePeers(const Setup& s, int n, bool trickle) {
    for (int i = 0; i < n; ++i) {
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
        continue;
      }
      conns_.push_back(std::move(*c));
    }
    if (trickle) {
      trickler_ = std::thread([this] {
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
  void CloseAll() {
    stop_ = true;
    if (trickler_.joinable()) trickler_.join();
    conns_.clear();
  }
  size_t open() const { return conns_.size(); }
  int failed() const { return failed_; }
  const std::string& last_error() const { return last_error_; }

 private:
  std::vector<std::unique_ptr<Conn>> conns_;
  std::atomic<bool> stop_{false};
  std::thread trickler_;
  int failed_ = 0;
  std::string last_error_;
};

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
    else if (a == "--samples") ok = number(&o->samples);
    else if (a == "--rounds") ok = number(&o->rounds);
    else if (a == "--serial") ok = number(&o->serial);
    else if (a == "--idle") ok = number(&o->idle);
    else if (a == "--big-mb") ok = number(&o->big_mb);
    else if (a == "--big-names") ok = number(&o->big_names);
    else if (a == "--trickle") o->trickle = true;
    else if (a == "--tcp") o->tcp = true;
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

  std::unique_ptr<IdlePeers> peers;
  if (o.idle > 0) {
    peers = std::make_unique<IdlePeers>(s, o.idle, o.trickle);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("idle peers open %zu, failed %d%s%s\n", peers->open(), peers->failed(),
                peers->failed() > 0 ? ", last: " : "", peers->last_error().c_str());
    PrintUsage("with idle", ReadUsage(pid));
  }

  std::vector<double> to_header, to_upload;
  int errors = 0;
  std::map<std::string, int> error_texts;
  Usage peak{};
  auto begin_all = Clock::now();
  size_t profiles_done = 0;
  for (int round = 0; round < o.rounds; ++round) {
    std::vector<std::string> queries;
    std::vector<std::string> slots;
    for (int i = 0; i < o.probes; ++i) {
      slots.push_back("r" + std::to_string(round) + "-p" + std::to_string(i));
      queries.push_back(s.Query(slots.back(), o.samples));
    }
    size_t uploads_before = s.routes->UploadCount();
    std::vector<std::vector<Exchange>> results(static_cast<size_t>(o.probes));
    std::barrier start(o.probes + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < o.probes; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        for (int k = 0; k < o.samples; ++k) results[static_cast<size_t>(i)].push_back(RunExchange(s, queries[static_cast<size_t>(i)], kSample));
      });
    }
    start.arrive_and_wait();
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling.load()) {
        Usage u = ReadUsage(pid);
        peak.threads = std::max(peak.threads, u.threads);
        peak.fds = std::max(peak.fds, u.fds);
        peak.rss_kib = std::max(peak.rss_kib, u.rss_kib);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    for (auto& t : threads) t.join();
    int ok_profiles = 0;
    std::map<std::string, Clock::time_point> last_byte_of;
    for (int i = 0; i < o.probes; ++i) {
      bool all = true;
      for (const auto& x : results[static_cast<size_t>(i)]) {
        if (!x.ok) {
          ++errors;
          ++error_texts[x.error.substr(0, 80)];
          all = false;
          continue;
        }
        to_header.push_back(Ms(x.header_section - x.start));
      }
      if (all && !results[static_cast<size_t>(i)].empty()) {
        ++ok_profiles;
        last_byte_of[slots[static_cast<size_t>(i)]] = results[static_cast<size_t>(i)].back().last_byte;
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
    for (const auto& [text, n] : error_texts) std::printf("  error x%d: %s\n", n, text.c_str());
    PrintUsage("peak", peak);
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
