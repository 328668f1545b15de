// PostProfile of generated native profile text against the stand-in on
// loopback: wall and CPU time, compression ratio and the peak resident
// memory the upload adds over the profile body it was handed. Small
// profiles, as most uploads are, have their own cases: the time per
// profile of the whole upload, and of compressing the payload alone on
// one thread and on four at once (the upload workers).
//
// The stand-in runs in a child process so that what it receives does not
// count in the figures; the peak is read from VmHWM after resetting it.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "agent/http/agent_service.h"
#include "agent/http/client.h"
#include "agent/http/gzip_stream.h"
#include "agent/log/log.h"
#include "testing/service_standin.h"

namespace {

using moonquill::agent::http::NewAgentService;
using moonquill::agent::http::ProfileRequest;

std::string g_url;

// Call lines of a profile: a few thousand distinct names, costs that vary,
// so that it compresses the way real profiles do.
std::string NativeText(size_t size) {
  std::string out = "file-format: MoonquillProbe\ncost-dimensions: wt cpu mu pmu\n\n";
  out.reserve(size + 256);
  std::mt19937_64 rng(size);
  char line[256];
  while (out.size() < size) {
    const unsigned caller = rng() % 5000, callee = rng() % 5000;
    const int n = std::snprintf(line, sizeof line, "App\\Module%u::handle%u==>PDO::query@%u//%u %u %u %u %u\n",
                                caller % 97, caller, callee, 1 + unsigned(rng() % 40),
                                unsigned(rng() % 100000), unsigned(rng() % 80000), unsigned(rng() % 1000000),
                                unsigned(rng() % 2000000));
    out.append(line, static_cast<size_t>(n));
  }
  out.resize(size);
  return out;
}

long ReadStatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_PostProfile(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  const std::string text = NativeText(size);
  moonquill::agent::log::CaptureLogger log(moonquill::log::kError);
  auto client = moonquill::agent::http::NewClient("id", "token", std::chrono::seconds(5), log.logger());
  auto service = NewAgentService(g_url, "id", "token", client);
  double compressed = 0;
  long peak_over_body_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ProfileRequest req;
    req.slot = "slot-1";
    req.signature = "SIG";
    req.serverIDs = {"id"};
    req.body = text;
    const long before_kb = ReadStatusKb("VmRSS:");
    ResetPeak();
    state.ResumeTiming();
    if (auto err = service->PostProfile(req)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    state.PauseTiming();
    peak_over_body_kb = std::max(peak_over_body_kb, ReadStatusKb("VmHWM:") - before_kb);
    state.ResumeTiming();
  }
  client->Close();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["body_MiB"] = static_cast<double>(size) / (1 << 20);
  state.counters["peak_over_body_MiB"] = static_cast<double>(peak_over_body_kb) / 1024;
  // The ratio of the level the upload picks, measured apart from the timing.
  std::string gz;
  moonquill::agent::http::GzipAppend(text,
                                     size >= moonquill::agent::http::kBestCompressionFrom
                                         ? moonquill::agent::http::kGzipBestCompression
                                         : moonquill::agent::http::kGzipDefaultLevel,
                                     &gz);
  compressed = static_cast<double>(gz.size());
  state.counters["ratio"] = static_cast<double>(size) / compressed;
}
BENCHMARK(BM_PostProfile)->Arg(1)->Arg(19)->Arg(21)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_PostSmallProfile(benchmark::State& state) {
  const std::string text = NativeText(static_cast<size_t>(state.range(0)));
  moonquill::agent::log::CaptureLogger log(moonquill::log::kError);
  auto client = moonquill::agent::http::NewClient("id", "token", std::chrono::seconds(5), log.logger());
  auto service = NewAgentService(g_url, "id", "token", client);
  for (auto _ : state) {
    ProfileRequest req;
    req.slot = "slot-1";
    req.signature = "SIG";
    req.serverIDs = {"id"};
    req.body = text;
    if (auto err = service->PostProfile(req)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  client->Close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostSmallProfile)->Arg(300)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GzipSmallProfile(benchmark::State& state) {
  const std::string text = NativeText(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out;
    if (auto err = moonquill::agent::http::GzipAppend(text, moonquill::agent::http::kGzipDefaultLevel, &out)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GzipSmallProfile)->Arg(300)->Arg(4096)->Arg(65536)->ThreadRange(1, 4)->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int ports[2];
  if (pipe(ports) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(ports[0]);
    moonquill::testing::ServiceStandIn service;
    if (service.Start()) _exit(1);
    service.Route("POST", "/agent-api/v1/profile-slots/{slot}", [](const moonquill::testing::Request& r) {
      return moonquill::testing::Answer::Json(200, "{\"received\":" + std::to_string(r.body.size()) + "}");
    });
    const int port = service.port();
    if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
    close(ports[1]);
    pause();
    _exit(0);
  }
  close(ports[1]);
  int port = 0;
  if (read(ports[0], &port, sizeof port) != sizeof port) return 1;
  g_url = "http://127.0.0.1:" + std::to_string(port);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
