// A real listening agent over loopback, driven by many concurrent probes on
// distinct one-sample profiles, and one large sample.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "agent/probe/agent.h"
#include "agent/sign/test_keys.h"
#include "testing/temp_dir.h"
#include "url/url.h"

using namespace moonquill;
using namespace moonquill::agent;
using namespace moonquill::agent::probe;

namespace {

constexpr std::string_view kSample =
    "file-format: MoonquillProbe\n"
    "Cost-Dimensions: wt cpu mu pmu\n"
    "\n"
    "main()//1 100 80 1000 2000\n"
    "main()==>foo//2 50 40 500 600\n";

// Returns the number that follows the first /proc/self/status line starting with `name`, or 0 when
// no line matches; stol skips the leading spaces and stops at the unit, so "VmRSS:   5120 kB"
// gives 5120.
long StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::string(name).size()));
  }
  return 0;
}

struct Harness {
  // The key set holds only this pair's public key, valid for 24 hours, so queries signed with
  // keys.SignText verify. Port 0 lets the system pick the port that Addr reports. Accept runs on
  // its own thread until Close.
  Harness() : keys(sign::testing::GenerateKeyPair(1)), logs(moonquill::log::kError) {
    KeySet pks;
    pks.Keys.push_back(http::PublicKey{keys.KeyText(), "", ""});
    pks.FetchedAt = std::chrono::system_clock::now();
    pks.MaxAge = std::chrono::hours(24);
    agent = NewAgent({"srv"}, std::make_shared<app::SpecConfig>(), pks, logs.logger());
    (void)agent->Listen(Source("tcp://127.0.0.1:0"));
    accept = std::thread([this] { agent->Accept(); });
  }
  ~Harness() {
    // Close comes before the join so that Accept returns; otherwise the join would block.
    agent->Close();
    accept.join();
  }
  // Expiry is an hour ahead. The atomic counter r makes every query distinct even when probe
  // threads call this at once with the same i. The signature covers exactly `part`.
  std::string Query(int i, int samples = 1) {
    int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
    std::string part = "agentIds=srv&expires=" + std::to_string(exp) + "&aggreg_samples=" +
                       std::to_string(samples) + "&i=" + std::to_string(i) + "&r=" + std::to_string(counter++);
    return part + "&signature=" + url::QueryEscape(keys.SignText(part));
  }
  // One probe; returns the time to the end of the header section.
  double Probe(const std::string& query, std::string_view sample) {
    auto start = std::chrono::steady_clock::now();
    auto conn = Dial("tcp", agent->Addr(), std::chrono::seconds(5));
    // A -1 result marks a failed dial or read, and the caller counts it as an error.
    if (!conn.ok()) return -1;
    (void)(*conn)->WriteAll("Moonquill-Query: " + query + "\n\n");
    BufReader br(**conn);
    // Reads the agent's reply line by line until the first bare "\n", which ends its header
    // section; each line is capped at 1 MiB.
    for (int empty = 0; empty < 1;) {
      auto line = br.ReadLine(1 << 20);
      if (!line.ok()) return -1;
      if (*line == "\n") ++empty;
    }
    // Taken before the sample is written, so the figure covers only connecting and the agent's
    // header answer.
    double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    (void)(*conn)->WriteAll(sample);
    (void)(*conn)->CloseWrite();
    std::string rest;
    (void)br.ReadAll(&rest, 1024);
    return took;
  }

  sign::testing::KeyPair keys;
  agent::log::CaptureLogger logs;
  std::unique_ptr<Agent> agent;
  std::thread accept;
  std::atomic<int> counter{0};
};

void BM_ConcurrentProbes(benchmark::State& state) {
  Harness h;
  const int n = static_cast<int>(state.range(0));
  std::vector<double> latencies;
  long peak_threads = 0;
  int errors = 0;
  for (auto _ : state) {
    std::vector<std::thread> probes;
    std::vector<double> took(n);
    // Each thread builds its query first and then spins on this flag, so all n probes dial at
    // about the same moment.
    std::atomic<bool> go{false};
    for (int i = 0; i < n; ++i) {
      probes.emplace_back([&, i] {
        std::string q = h.Query(i);
        while (!go.load()) std::this_thread::yield();
        took[i] = h.Probe(q, kSample);
      });
    }
    go = true;
    std::thread sampler([&] {
      // Fifty readings 2 ms apart, about 100 ms, keep the highest thread count of this process,
      // which also runs the agent.
      for (int k = 0; k < 50; ++k) {
        peak_threads = std::max(peak_threads, StatusField("Threads:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    for (auto& t : probes) t.join();
    for (int i = 0; i < n; ++i) {
      // One profile is expected per probe, waiting up to 30 s each. A missing profile or a -1 time
      // counts as one error, and the -1 still enters the latencies.
      if (!h.agent->Profiles.RecvFor(std::chrono::seconds(30))) ++errors;
      if (took[i] < 0) ++errors;
      latencies.push_back(took[i]);
    }
    sampler.join();
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["profiles_per_s"] = benchmark::Counter(static_cast<double>(n) * state.iterations(),
                                                        benchmark::Counter::kIsRate);
  // Percentiles are read by index after sorting; with n=500 and one iteration, p50 is element 250
  // and p99 is element 495.
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  state.counters["errors"] = errors;
  state.counters["peak_threads"] = static_cast<double>(peak_threads);
  state.counters["fds_after"] = static_cast<double>(moonquill::testing::OpenDescriptorCount());
  state.counters["rss_kib"] = static_cast<double>(StatusField("VmRSS:"));
}
BENCHMARK(BM_ConcurrentProbes)->Arg(1)->Arg(50)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LargeSample(benchmark::State& state) {
  Harness h;
  std::string sample = "file-format: MoonquillProbe\nCost-Dimensions: wt cpu mu pmu\n\n";
  // Grows the sample to 100u << 20 = 104,857,600 bytes, cycling through 50,000 callee names.
  for (int i = 0; sample.size() < 100u << 20; ++i) {
    sample += "main()==>f" + std::to_string(i % 50000) + "?1=SELECT%20x@2//1 10 8 100 200\n";
  }
  for (auto _ : state) {
    std::string q = h.Query(0);
    auto conn = Dial("tcp", h.agent->Addr(), std::chrono::seconds(5));
    (void)(*conn)->WriteAll("Moonquill-Query: " + q + "\n\n");
    BufReader br(**conn);
    for (int empty = 0; empty < 1;) {
      auto line = br.ReadLine(1 << 20);
      if (!line.ok()) break;
      if (*line == "\n") ++empty;
    }
    (void)(*conn)->WriteAll(sample);
    // The clock starts once the whole sample is written, so each iteration times closing the input
    // through to the profile arriving.
    auto start = std::chrono::steady_clock::now();
    (void)(*conn)->CloseWrite();
    auto got = h.agent->Profiles.RecvFor(std::chrono::seconds(120));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
    if (!got) state.SkipWithError("no profile");
  }
  state.SetBytesProcessed(static_cast<int64_t>(sample.size()) * state.iterations());
}
// Manual time with two iterations, because each iteration sends about 100 MiB.
BENCHMARK(BM_LargeSample)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
