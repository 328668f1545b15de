// moonquill as a process: time from start to the first byte of `help` and
// of `version` and the client's resident memory then (each the median of
// 20 runs); and one pre-flight chain (Validate through the promotion of a
// new reference) against the local service stand-in, in wall time and
// requests made.
//
//   build/release/bench/client_bench
//
// Counters: rss_kib (the client's VmRSS when its first byte arrived, or its
// peak when it had already exited), requests (per chain).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "agent/app/fix_args.h"
#include "agent/app/flag_set.h"
#include "agent/cli/commands.h"
#include "agent/cli/config.h"
#include "testing/api_routes.h"
#include "testing/client_routes.h"
#include "testing/service_standin.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kClient = MOONQUILL_CLIENT_BINARY;

long VmRSS(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Starts the client with `arg`, waits for the first byte on either
// output; the seconds that took and the resident memory then.
std::pair<double, long> FirstByte(const std::string& arg) {
  int pipes[2];
  if (pipe2(pipes, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipes[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipes[1], 2);
  std::vector<char*> argv = {const_cast<char*>(kClient.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid;
  auto start = Clock::now();
  if (posix_spawn(&pid, kClient.c_str(), &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(pipes[1]);
  pollfd p{pipes[0], POLLIN, 0};
  (void)poll(&p, 1, 10000);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  long rss = VmRSS(pid);
  char buf[65536];
  while (read(pipes[0], buf, sizeof buf) > 0) {
  }
  close(pipes[0]);
  int status;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (rss == 0) rss = usage.ru_maxrss;
  return {seconds, rss};
}

void StartToFirstByte(benchmark::State& state, const std::string& arg) {
  long rss = 0;
  for (auto _ : state) {
    auto [seconds, kib] = FirstByte(arg);
    state.SetIterationTime(seconds);
    rss = kib;
  }
  state.counters["rss_kib"] = static_cast<double>(rss);
}

void Help(benchmark::State& state) { StartToFirstByte(state, "help"); }
void Version(benchmark::State& state) { StartToFirstByte(state, "version"); }

BENCHMARK(Help)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);
BENCHMARK(Version)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);

struct Service {
  moonquill::testing::ServiceStandIn service;
  std::unique_ptr<moonquill::testing::ApiRoutes> api;
  std::unique_ptr<moonquill::testing::ClientRoutes> routes;
  // The stand-in stops before its routes go: a request still in flight
  // would otherwise run a route that is being destroyed.
  ~Service() { service.Stop(); }
  Service() {
    if (service.Start()) std::abort();
    api = std::make_unique<moonquill::testing::ApiRoutes>(service);
    routes = std::make_unique<moonquill::testing::ClientRoutes>(service, *api);
    using namespace moonquill::testing;
    routes->SetEnvironments({PersonalEnv("env-1", {NoReferenceSlot(), ReferenceSlot(1, "slot-1", "Home"),
                                                   FreeSlot(2, "slot-2")}),
                             NamedEnv("env-2", "Shop", {NoReferenceSlot(), ReferenceSlot(1, "slot-3")})});
  }
};

// Validate, EnsureClientConfiguration, AskReference,
// UpdateProfileSlotLabel, AskSignature, PromoteAsNewReference for
// "curl -env env-1 -new-reference -reference '2 Nightly'".
void PreflightChain(benchmark::State& state) {
  static auto* s = new Service;
  // No configuration file of the machine's user is read.
  moonquill::testing::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  size_t requests = 0;
  for (auto _ : state) {
    moonquill::agent::app::FlagSet global;
    moonquill::agent::cli::Config config(global);
    config.DefineFlags();
    moonquill::agent::cli::RegisterCommands(config);
    std::vector<std::string> args = {"curl",         "-config",      "/dev/null", "-endpoint", s->service.url(),
                                     "-client-id",   "id",           "-client-token", "token", "-v", "1",
                                     "-env",         "env-1",        "-new-reference", "-reference", "2 Nightly",
                                     "http://x/"};
    auto fixed = moonquill::agent::app::FixArgs(args, config.GetCommandNames(), config.Flags);
    if (moonquill::agent::app::ParseArgs(config.Flags, fixed)) std::abort();
    config.Args = config.Flags.Fs().Args();
    config.Command = config.Args.front();
    size_t before = s->service.RequestCount();
    int code = config.Validate();
    if (code == 0) code = config.EnsureClientConfiguration();
    if (code == 0) code = config.AskReference();
    if (code == 0) code = config.UpdateProfileSlotLabel();
    if (code == 0) code = config.AskSignature();
    if (code == 0) code = config.PromoteAsNewReference();
    if (code != 0) state.SkipWithError("the chain failed");
    requests = s->service.RequestCount() - before;
  }
  state.counters["requests"] = static_cast<double>(requests);
}

BENCHMARK(PreflightChain)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
