// moonquill-agent as a process against the local service stand-in: time
// from start to listening, time from SIGTERM to exit with no connection
// open, resident memory and threads idle and after 1,000 profiles, and the
// peak resident memory while one sample of a million distinct names is
// aggregated, transformed and uploaded.
//
//   build/release/bench/daemon_bench
//
// The counters of ThousandProfiles: rss_idle_kib, rss_after_kib,
// threads_idle, threads_after (the daemon's, read from /proc). Those of
// MillionNamesSample: sample_kib, peak_rss_kib (the daemon's high-water
// mark) and their ratio.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "agent/probe/probe_client.h"
#include "testing/api_routes.h"
#include "testing/child_process.h"
#include "testing/service_standin.h"
#include "testing/temp_dir.h"

namespace {

using moonquill::testing::ChildProcess;
using moonquill::testing::CleanEnv;

const std::string kAgent = MOONQUILL_AGENT_BINARY;

// One stand-in, key set and configuration for the whole program.
struct Setup {
  moonquill::testing::TempDir tmp;
  moonquill::testing::ServiceStandIn service;
  std::unique_ptr<moonquill::testing::ApiRoutes> routes;
  std::string config, spec, socket;
  // The stand-in stops before its routes go: a request still in flight
  // would otherwise run a route that is being destroyed.
  ~Setup() { service.Stop(); }

  Setup() {
    if (service.Start()) std::abort();
    moonquill::testing::ApiRoutes::Options options;
    options.agent_id = "server-1";
    routes = std::make_unique<moonquill::testing::ApiRoutes>(service, options);
    nlohmann::json doc = {{"master-public-key", routes->master_key().KeyText()}};
    spec = tmp.WriteFile("spec.json", doc.dump());
    config = tmp.WriteFile("agent.ini", "[moonquill]\nserver-id=server-1\nserver-token=token-1\n");
    socket = tmp.Path("agent.sock");
  }

  std::unique_ptr<ChildProcess> Daemon() {
    auto p = std::make_unique<ChildProcess>(
        std::vector<std::string>{kAgent, "-config", config, "-spec", spec, "-collector", service.url(), "-socket",
                                 "unix://" + socket, "-log-level", "4"},
        CleanEnv(tmp.path()));
    if (!p->Start()) std::abort();
    return p;
  }

  std::string Query(int i) {
    return routes->SignedQuery("env-1", "slot-" + std::to_string(i));
  }
};

Setup& TheSetup() {
  static auto* s = new Setup;
  return *s;
}

std::pair<long, long> Usage(pid_t pid) {
  auto u = moonquill::testing::UsageOf(pid);
  return {u.rss_kib, u.threads};
}

void StartToListening(benchmark::State& state) {
  auto& s = TheSetup();
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    auto p = s.Daemon();
    if (!p->WaitForErr("Waiting for new connection")) state.SkipWithError("the daemon did not listen");
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    p->Signal(SIGTERM);
    p->Wait();
  }
}
BENCHMARK(StartToListening)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void SigtermToExit(benchmark::State& state) {
  auto& s = TheSetup();
  for (auto _ : state) {
    auto p = s.Daemon();
    if (!p->WaitForErr("Waiting for new connection")) state.SkipWithError("the daemon did not listen");
    auto begin = std::chrono::steady_clock::now();
    p->Signal(SIGTERM);
    if (p->Wait() != 0) state.SkipWithError("the daemon did not exit cleanly");
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
}
BENCHMARK(SigtermToExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void ThousandProfiles(benchmark::State& state) {
  auto& s = TheSetup();
  std::string sample =
      "file-format: MoonquillProbe\nCost-Dimensions: wt cpu mu pmu\n\n"
      "main()//1 1000 800 1000 2000\n"
      "main()==>PDO::query?1=SELECT * FROM users WHERE id %3D 42//1 500 400 500 600\n"
      "main()==>foo//2 400 300 400 500\n";
  std::vector<std::string> queries;
  for (int i = 0; i < 1000; ++i) queries.push_back(s.Query(i));
  for (auto _ : state) {
    state.PauseTiming();
    auto p = s.Daemon();
    if (!p->WaitForErr("Waiting for new connection")) state.SkipWithError("the daemon did not listen");
    size_t before = s.routes->Uploads().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto idle = Usage(p->pid());
    state.ResumeTiming();
    for (const auto& q : queries) {
      auto probe = moonquill::agent::probe::NewProbe("unix", s.socket);
      if (moonquill::Error e = probe.Send(sample, q)) state.SkipWithError(e.message().c_str());
    }
    while (s.routes->Uploads().size() < before + queries.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.PauseTiming();
    // Let the upload tasks end before counting threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto after = Usage(p->pid());
    state.counters["rss_idle_kib"] = static_cast<double>(idle.first);
    state.counters["rss_after_kib"] = static_cast<double>(after.first);
    state.counters["threads_idle"] = static_cast<double>(idle.second);
    state.counters["threads_after"] = static_cast<double>(after.second);
    p->Signal(SIGTERM);
    p->Wait();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(queries.size()));
}
BENCHMARK(ThousandProfiles)->Unit(benchmark::kMillisecond)->Iterations(3);

// One sample whose every line names a new callee of main(): the graph's
// cost per distinct node decides the daemon's peak.
void MillionNamesSample(benchmark::State& state) {
  auto& s = TheSetup();
  std::string sample = "file-format: MoonquillProbe\nCost-Dimensions: wt cpu mu pmu\n\nmain()//1 1000 800 1000 2000\n";
  for (int i = 0; i < 1000000; ++i) {
    sample += "main()==>App\\F" + std::to_string(i) + "::run//1 10 8 100 200\n";
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto p = s.Daemon();
    if (!p->WaitForErr("Waiting for new connection")) state.SkipWithError("the daemon did not listen");
    size_t before = s.routes->Uploads().size();
    std::string q = s.Query(1000000);
    state.ResumeTiming();
    auto probe = moonquill::agent::probe::NewProbe("unix", s.socket);
    if (moonquill::Error e = probe.Send(sample, q)) state.SkipWithError(e.message().c_str());
    while (s.routes->Uploads().size() < before + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.PauseTiming();
    const long peak = moonquill::testing::UsageOf(p->pid()).peak_rss_kib;
    state.counters["sample_kib"] = static_cast<double>(sample.size() / 1024);
    state.counters["peak_rss_kib"] = static_cast<double>(peak);
    state.counters["peak_per_sample"] = static_cast<double>(peak) * 1024 / static_cast<double>(sample.size());
    p->Signal(SIGTERM);
    p->Wait();
    state.ResumeTiming();
  }
}
BENCHMARK(MillionNamesSample)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
