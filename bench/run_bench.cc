// The client's file commands and the run command's proxy, measured from
// outside: `moonquill convert` and `moonquill upload` of a generated 200 MB
// callgrind file as processes (MB/s from start to exit, peak resident memory
// per input byte), against the callgrind reader alone in a process of its
// own; and the latency the proxy adds to one probe sample against talking to
// the agent directly (median and 99th percentile of 100 samples).
//
//   build/release/bench/run_bench [--benchmark_filter=Proxy]
//
// Counters: mb_per_s, peak_rss_x (peak resident memory / input size), and
// for the proxy direct_p50_us, direct_p99_us, proxy_p50_us, proxy_p99_us,
// added_p50_us, added_p99_us.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/graph/callgrind_reader.h"
#include "agent/graph/profile.h"
#include "agent/log/log.h"
#include "agent/probe/agent.h"
#include "agent/probe/probe_client.h"
#include "agent/probe/proxy.h"
#include "agent/sign/test_keys.h"
#include "testing/api_routes.h"
#include "testing/child_process.h"
#include "testing/service_standin.h"
#include "testing/temp_dir.h"
#include "url/url.h"

extern char** environ;

namespace {

using namespace moonquill;
using namespace std::chrono_literals;

const std::string kClient = MOONQUILL_CLIENT_BINARY;
constexpr size_t kFileBytes = size_t{200} << 20;
// A PHP application's profile as Xdebug writes it: a few thousand
// functions in a few hundred files, each calling a few callees of its own,
// one block per call with its cost and the calls it made, names and files
// compressed after their first use. Written in pieces so that the generator
// holds little of it.
constexpr int kFunctions = 4000;
// fl and cfl use f % kFiles, so the 4000 functions share 400 files, ten to a file. For example,
// function 405 goes in file 5, written as fl=(6).
constexpr int kFiles = 400;

// Function and file ids are f+1 and i+1, so they start at 1 and leave (0) for the {main} entry in
// the trailer. Each name or path is written only on its first use, tracked in named and filed.
// Function 12 first appears as "fn=(13) App\Module12\Service->method12" and after that only as
// "fn=(13)".
void WriteCallgrind(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "version: 1\ncreator: xdebug 3.2.0 (PHP 8.2.36)\ncmd: /var/www/app/public/index.php\npart: 1\n"
         "positions: line\n\nevents: Time_(10ns) Memory_(bytes)\n\n";
  std::mt19937 rng(11);
  std::vector<bool> named(kFunctions, false), filed(kFiles, false);
  std::string block;
  size_t written = 0;
  auto file = [&](const char* key, int f) {
    const int i = f % kFiles;
    block += key;
    block += "=(" + std::to_string(i + 1) + ")";
    if (!filed[i]) {
      block += " /var/www/app/src/Module" + std::to_string(i) + ".php";
      filed[i] = true;
    }
    block += '\n';
  };
  auto function = [&](const char* key, int f) {
    block += key;
    block += "=(" + std::to_string(f + 1) + ")";
    if (!named[f]) {
      block += " App\\Module" + std::to_string(f % 97) + "\\Service->method" + std::to_string(f);
      named[f] = true;
    }
    block += '\n';
  };
  // written counts only the blocks, not the header. The generator holds one block at a time, which
  // it clears and refills for each call.
  while (written < kFileBytes) {
    block.clear();
    const int f = static_cast<int>(rng() % kFunctions);
    file("fl", f);
    function("fn", f);
    block += std::to_string(rng() % 400) + " " + std::to_string(rng() % 100000) + " " + std::to_string(rng() % 5000) +
             "\n";
    // Each block has 0 to 3 callees. A callee is (f*31 + c*7 + 0..2) % 4000, so a caller has at
    // most nine distinct callees. For f=10 and c=2 the callee is 324, 325 or 326.
    for (int c = static_cast<int>(rng() % 4); c > 0; --c) {
      const int callee = static_cast<int>((f * 31 + c * 7 + rng() % 3) % kFunctions);
      file("cfl", callee);
      function("cfn", callee);
      block += "calls=1 0 0\n" + std::to_string(rng() % 400) + " " + std::to_string(rng() % 1000000) + " " +
               std::to_string(rng() % 50000) + "\n";
    }
    block += "\n";
    out << block;
    written += block.size();
  }
  // {main} calls the function with id 1, which is f=0, so the call graph has a root.
  out << "fl=(1)\nfn=(0) {main}\n1 100 0\ncfl=(1)\ncfn=(1)\ncalls=1 0 0\n1 5000000 4000\n\nsummary: 9999999 4000\n";
}

// status is -1 when the spawn fails or the child does not exit normally. max_rss_kib is the
// child's ru_maxrss, taken from wait4.
struct Measured {
  int status = -1;
  double seconds = 0;
  long max_rss_kib = 0;
};

// Runs the program to its end with standard output on /dev/null.
Measured RunMeasured(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawn gives the child envp in place of this process's environment, so the child sees
  // only env.
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard error goes to /dev/null too, so the client's output costs no terminal time.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Measured m;
  // The clock starts before the spawn, so seconds covers the child from its start to its exit.
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  // posix_spawn does not search PATH, so kClient must be a path the benchmark can open.
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) return m;
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  m.max_rss_kib = ru.ru_maxrss;
  posix_spawn_file_actions_destroy(&fa);
  return m;
}

// The reader alone, in a child process of its own (so that its peak
// resident memory is its own).
Measured ReaderAlone(const std::string& path) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::ifstream in(path, std::ios::binary);
    agent::graph::Profile p = agent::graph::NewProfile();
    // _exit skips the static destructors and atexit handlers the child copied from the benchmark.
    // The exit code is 1 when the decode returns an error.
    _exit(agent::graph::DecodeValgrindReader(in, p) ? 1 : 0);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Measured m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  m.max_rss_kib = ru.ru_maxrss;
  return m;
}

struct FileSetup {
  testing::TempDir tmp;
  std::string path;
  size_t size = 0;
  FileSetup() {
    path = tmp.Path("big.callgrind");
    WriteCallgrind(path);
    struct stat st {};
    ::stat(path.c_str(), &st);
    size = static_cast<size_t>(st.st_size);
  }
};

// The setup is built on the first call, and each benchmark makes that call before its timed loop,
// so generating the file is never timed. It is never deleted, so its destructor never runs and the
// file stays for every benchmark.
FileSetup& File() {
  static FileSetup* setup = new FileSetup();
  return *setup;
}

void Report(benchmark::State& state, const Measured& m, size_t bytes) {
  if (m.status != 0) state.SkipWithError("the program failed");
  // Here a megabyte is 1 << 20 bytes. For example, 200 MiB in 4 s gives 50. peak_rss_x is 2.0 when
  // the child peaks at 409,600 KiB on the 209,715,200-byte file.
  state.counters["mb_per_s"] = static_cast<double>(bytes) / (1 << 20) / m.seconds;
  state.counters["peak_rss_x"] = static_cast<double>(m.max_rss_kib) * 1024 / static_cast<double>(bytes);
  state.counters["seconds"] = m.seconds;
}

void BM_CallgrindReaderAlone(benchmark::State& state) {
  FileSetup& f = File();
  for (auto _ : state) Report(state, ReaderAlone(f.path), f.size);
}
// The work runs in a child process, where this thread's CPU time barely moves, so real time is
// measured. One iteration is enough for a 200 MB run.
BENCHMARK(BM_CallgrindReaderAlone)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ConvertCommand(benchmark::State& state) {
  FileSetup& f = File();
  auto env = testing::CleanEnv(f.tmp.path(), {{"MOONQUILL_EXP_CONVERT", "1"}});
  for (auto _ : state) Report(state, RunMeasured({kClient, "convert", f.path}, env), f.size);
}
BENCHMARK(BM_ConvertCommand)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_UploadCommand(benchmark::State& state) {
  FileSetup& f = File();
  testing::ServiceStandIn service;
  if (service.Start()) std::abort();
  testing::ApiRoutes routes(service);
  nlohmann::json spec = {{"master-public-key", routes.master_key().KeyText()}};
  std::string spec_path = f.tmp.WriteFile("spec.json", spec.dump());
  auto env = testing::CleanEnv(f.tmp.path());
  for (auto _ : state) {
    Report(state,
           RunMeasured({kClient, "upload", "-endpoint", service.url(), "-spec", spec_path, "-client-id", "c",
                        "-client-token", "t", "-quiet", f.path},
                       env),
           f.size);
  }
  // Iterations(1) means exactly one upload should arrive.
  if (routes.Uploads().size() != 1) state.SkipWithError("no upload reached the stand-in");
  // The stand-in stops before its routes go.
  service.Stop();
}
BENCHMARK(BM_UploadCommand)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// --- the proxy's relay cost

constexpr int kSamples = 100;
constexpr std::string_view kSample =
    "file-format: MoonquillProbe\nCost-Dimensions: wt cpu mu pmu\n\nmain()//1 100 80 1000 2000\n"
    "main()==>foo//2 50 40 500 600\n";

// v is taken by value, so the caller's order is kept. The rank is truncated. With 100 samples,
// p=0.5 picks index 49, and p=0.99 picks index 98, the second largest.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The same agent takes a direct series and then a series through a proxy. Each sample builds a new
// probe, so every timing includes the connection.
void BM_ProxyAddedLatency(benchmark::State& state) {
  auto keys = agent::sign::testing::GenerateKeyPair(21);
  agent::probe::KeySet pks;
  pks.Keys.push_back(agent::http::PublicKey{keys.KeyText(), "", ""});
  pks.FetchedAt = std::chrono::system_clock::now();
  pks.MaxAge = std::chrono::hours(24);
  // The logger is never freed, so the agent and the proxy that keep it never outlive it.
  agent::log::Logger& quiet = *new agent::log::Logger("bench");
  auto agent = agent::probe::NewAgent({"srv"}, std::make_shared<agent::app::SpecConfig>(), pks, quiet);
  if (agent->Listen(agent::probe::Source("tcp://:0"))) std::abort();
  std::thread accept([&] { agent->Accept(); });
  // Each received profile is counted off ProfilesWG. The loop ends once Recv returns false, which
  // follows Profiles.Close at the end.
  std::thread drain([&] {
    while (agent->Profiles.Recv()) agent->ProfilesWG.Done();
  });
  // The probes use the same protocol the agent listens on.
  const std::string network = agent::probe::Source("tcp://:0").Protocol();
  auto query = [&](int n) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // The signed query expires an hour from now. profileSlot differs between query(1) and
    // query(2), so the two series are kept apart.
    std::string signed_part = "agentIds=srv&expires=" + std::to_string(now.count() + 3600) + "&profileSlot=s" +
                              std::to_string(n) + "&collabToken=ct&userId=u&aggreg_samples=" + std::to_string(kSamples);
    return signed_part + "&signature=" + url::QueryEscape(keys.SignText(signed_part));
  };
  auto series = [&](const std::string& address, const std::string& q) {
    std::vector<double> us;
    for (int i = 0; i < kSamples; ++i) {
      auto start = std::chrono::steady_clock::now();
      agent::probe::Probe probe = agent::probe::NewProbe(network, address);
      if (probe.Send(kSample, q)) std::abort();
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    return us;
  };
  for (auto _ : state) {
    std::vector<double> direct = series(agent->Addr(), query(1));
    agent::probe::SyncedWaiting sw;
    std::string q = query(2);
    // The proxy gets the signed query and kSamples. Its relay thread is joined after the series,
    // which waits for Start to return.
    auto proxy = agent::probe::NewProxy(agent::probe::Source("tcp://:0"), agent->Addr(), q, kSamples, quiet, sw);
    if (proxy->Listen()) std::abort();
    std::thread relay([&] { proxy->Start(); });
    std::vector<double> relayed = series(proxy->Addr(), q);
    relay.join();
    proxy->Close();
    double d50 = Percentile(direct, 0.5), d99 = Percentile(direct, 0.99);
    double p50 = Percentile(relayed, 0.5), p99 = Percentile(relayed, 0.99);
    state.counters["direct_p50_us"] = d50;
    state.counters["direct_p99_us"] = d99;
    state.counters["proxy_p50_us"] = p50;
    state.counters["proxy_p99_us"] = p99;
    state.counters["added_p50_us"] = p50 - d50;
    state.counters["added_p99_us"] = p99 - d99;
  }
  // The agent closes before accept is joined, and Profiles closes before drain is joined. Each
  // join waits for a loop that only the preceding close can end.
  agent->Close();
  accept.join();
  agent->Profiles.Close();
  drain.join();
}
BENCHMARK(BM_ProxyAddedLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
