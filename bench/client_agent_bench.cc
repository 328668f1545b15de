// `moonquill agent` as a process against the local service stand-in, fed
// through a TCP socket: 1,000 profiles (profiles per second), resident
// memory and threads idle and after them, and the time from SIGINT to exit
// with no connection open.
//
//   build/release/bench/client_agent_bench
//
// The counters of ThousandProfiles: rss_idle_kib, rss_after_kib,
// threads_idle, threads_after (the client's, read from /proc).
#include <benchmark/benchmark.h>
#include <signal.h>

#include <nlohmann/json.hpp>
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
using moonquill::testing::UsageOf;

const std::string kClient = MOONQUILL_CLIENT_BINARY;

// One stand-in, key set, HOME and configuration for the whole program.
struct Setup {
  moonquill::testing::TempDir home;
  moonquill::testing::ServiceStandIn service;
  std::unique_ptr<moonquill::testing::ApiRoutes> routes;
  std::string spec;
  // The stand-in stops before its routes go: a request still in flight
  // would otherwise run a route that is being destroyed.
  ~Setup() { service.Stop(); }

  Setup() {
    if (service.Start()) std::abort();
    routes = std::make_unique<moonquill::testing::ApiRoutes>(service);
    nlohmann::json doc = {{"master-public-key", routes->master_key().KeyText()}};
    spec = home.WriteFile("spec.json", doc.dump());
    home.WriteFile(".moonquill.ini", "[moonquill]\nendpoint=" + service.url() +
                                         "\nclient-id=client-1\nclient-token=client-token-1\n");
  }

  // The agent command on a port of the system's choice; `address`
  // receives the one it listens on.
  std::unique_ptr<ChildProcess> Agent(std::string* address) {
    auto p = std::make_unique<ChildProcess>(
        std::vector<std::string>{kClient, "agent", "-socket", "tcp://127.0.0.1:0", "-spec", spec},
        CleanEnv(home.path()));
    if (!p->Start() || !p->WaitForOut("export MOONQUILL_AGENT_SOCKET=")) std::abort();
    const std::string out = p->Out();
    const std::string mark = "Agent listening on ";
    size_t at = out.find(mark) + mark.size();
    *address = out.substr(at, out.find('\n', at) - at);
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

void ThousandProfiles(benchmark::State& state) {
  auto& s = TheSetup();
  const std::string sample =
      "file-format: MoonquillProbe\nCost-Dimensions: wt cpu mu pmu\n\n"
      "main()//1 1000 800 1000 2000\n"
      "main()==>PDO::query?1=SELECT * FROM users WHERE id %3D 42//1 500 400 500 600\n"
      "main()==>foo//2 400 300 400 500\n";
  std::vector<std::string> queries;
  for (int i = 0; i < 1000; ++i) queries.push_back(s.Query(i));
  for (auto _ : state) {
    state.PauseTiming();
    std::string address;
    auto p = s.Agent(&address);
    size_t before = s.routes->Uploads().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto idle = UsageOf(p->pid());
    state.ResumeTiming();
    for (const auto& q : queries) {
      auto probe = moonquill::agent::probe::NewProbe("tcp", address);
      if (moonquill::Error e = probe.Send(sample, q)) state.SkipWithError(e.message().c_str());
    }
    while (s.routes->Uploads().size() < before + queries.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.PauseTiming();
    // Let the upload tasks end before counting threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto after = UsageOf(p->pid());
    state.counters["rss_idle_kib"] = static_cast<double>(idle.rss_kib);
    state.counters["rss_after_kib"] = static_cast<double>(after.rss_kib);
    state.counters["threads_idle"] = static_cast<double>(idle.threads);
    state.counters["threads_after"] = static_cast<double>(after.threads);
    p->Signal(SIGINT);
    if (p->Wait() != 0) state.SkipWithError("the agent did not exit cleanly");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(queries.size()));
}
// Wall time: the profiles per second are the agent's, not this process's CPU.
BENCHMARK(ThousandProfiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void SigintToExit(benchmark::State& state) {
  auto& s = TheSetup();
  for (auto _ : state) {
    std::string address;
    auto p = s.Agent(&address);
    auto begin = std::chrono::steady_clock::now();
    p->Signal(SIGINT);
    if (p->Wait() != 0) state.SkipWithError("the agent did not exit cleanly");
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
}
BENCHMARK(SigintToExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
