// Throughput and peak memory of the foreign-format readers on large
// generated files: callgrind as Xdebug writes it (the big ones users
// convert), both a large random one and one of the very shape of a real
// profile of a PHP script (xdebug_callgrind.h), callgrind as valgrind
// writes it (valgrind_callgrind.h: a C program's, and a long chain of
// calls over many events), XHProf and nested V8 CPU
// profiles; and callgrind files with as
// many events as the readers take whose calls cost in none of them, which
// would take the events times the calls in memory if every value were kept.
//
// Counters: bytes_per_second (MB/s of input), and peak_x, the most memory
// the decode held at once (beyond the input text, which a file read would
// not hold) as a multiple of the input size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <istream>
#include <streambuf>
#include <string>

#include "agent/graph/callgrind_reader.h"
#include "agent/graph/chrome_cpu_reader.h"
#include "agent/graph/profile.h"
#include "agent/graph/xhprof_reader.h"
#include "valgrind_callgrind.h"
#include "wide_callgrind.h"
#include "xdebug_callgrind.h"

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void Track(int64_t delta) {
  int64_t now = g_live.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  Track(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  Track(-static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace moonquill::agent::graph {
namespace {

constexpr size_t kCallgrindBytes = size_t{64} << 20;
constexpr size_t kXHProfBytes = size_t{16} << 20;
constexpr size_t kV8Bytes = size_t{16} << 20;
constexpr int kFunctions = 5000;

std::string FunctionName(int i) { return "App\\Module" + std::to_string(i % 97) + "\\Service->method" + std::to_string(i); }

// An Xdebug profile: one block per call, each with its own cost and the
// calls it made, names compressed after their first use.
const std::string& CallgrindText() {
  static const std::string text = [] {
    std::mt19937 rng(7);
    std::string s =
        "version: 1\ncreator: xdebug 3.2.0 (PHP 8.2.36)\ncmd: /var/www/app/public/index.php\npart: 1\n"
        "positions: line\n\nevents: Time_(10ns) Memory_(bytes)\n\n";
    std::vector<bool> named(kFunctions, false);
    auto fn = [&](const char* key, int i) {
      s += key;
      s += "=(" + std::to_string(i + 1) + ")";
      if (!named[i]) {
        s += " " + FunctionName(i);
        named[i] = true;
      }
      s += '\n';
    };
    while (s.size() < kCallgrindBytes) {
      int f = static_cast<int>(rng() % kFunctions);
      s += "fl=(1) /var/www/app/src/Module.php\n";
      fn("fn", f);
      s += std::to_string(rng() % 400) + " " + std::to_string(rng() % 100000) + " " + std::to_string(rng() % 5000) + "\n";
      for (int c = static_cast<int>(rng() % 4); c > 0; --c) {
        s += "cfl=(1)\n";
        // Each function calls a few callees of its own, as real code does.
        fn("cfn", static_cast<int>((f * 31 + c * 7 + rng() % 3) % kFunctions));
        s += "calls=1 0 0\n" + std::to_string(rng() % 400) + " " + std::to_string(rng() % 1000000) + " " +
             std::to_string(rng() % 50000) + "\n";
      }
      s += "\n";
    }
    s += "fl=(1)\nfn=(0) {main}\n1 100 0\ncfl=(1)\ncfn=(1)\ncalls=1 0 0\n1 5000000 4000\n\nsummary: 9999999 4000\n";
    return s;
  }();
  return text;
}

std::string PhpString(const std::string& v) { return "s:" + std::to_string(v.size()) + ":\"" + v + "\";"; }

const std::string& XHProfText() {
  static const std::string text = [] {
    std::mt19937 rng(8);
    std::string body = PhpString("main()") + "a:5:{s:2:\"ct\";i:1;s:2:\"wt\";i:900000;s:3:\"cpu\";i:800000;"
                                             "s:2:\"mu\";i:30000000;s:3:\"pmu\";i:32000000;}";
    int entries = 1;
    while (body.size() < kXHProfBytes) {
      std::string key = FunctionName(static_cast<int>(rng() % kFunctions)) + "==>" +
                        FunctionName(static_cast<int>(rng() % kFunctions)) + "@" + std::to_string(entries % 3 + 1);
      body += PhpString(key) + "a:5:{s:2:\"ct\";i:" + std::to_string(rng() % 100) + ";s:2:\"wt\";i:" +
              std::to_string(rng() % 100000) + ";s:3:\"cpu\";i:" + std::to_string(rng() % 100000) +
              ";s:2:\"mu\";i:" + std::to_string(rng() % 1000000) + ";s:3:\"pmu\";i:" +
              std::to_string(rng() % 1000000) + ";}";
      ++entries;
    }
    return "a:" + std::to_string(entries) + ":{" + body + "}";
  }();
  return text;
}

// A nested V8 profile: a wide, moderately deep call tree.
const std::string& V8Text() {
  static const std::string text = [] {
    std::mt19937 rng(9);
    std::string s = R"J({"startTime": 100.0, "endTime": 160.0, "samples": [], "timestamps": [], "head": )J";
    int open = 0;
    int uid = 0;
    s += R"J({"functionName": "(root)", "url": "", "lineNumber": 0, "hitCount": 0, "callUID": 0, "children": [)J";
    ++open;
    bool first = true;
    while (s.size() < kV8Bytes) {
      if (!first) s += ",";
      first = false;
      int f = static_cast<int>(rng() % kFunctions);
      s += R"J({"functionName": "fn)J" + std::to_string(f) + R"J(", "url": "file:///srv/app/lib/m)J" +
           std::to_string(f % 50) + R"J(.js", "lineNumber": )J" + std::to_string(f % 900 + 1) +
           R"J(, "columnNumber": 3, "hitCount": )J" + std::to_string(rng() % 20) + R"J(, "callUID": )J" +
           std::to_string(f) + R"J(, "id": )J" + std::to_string(++uid) + R"J(, "children": [)J";
      ++open;
      first = true;
      // Close one to three levels now and then, keeping the depth below 40.
      if (open > 40 || rng() % 3 == 0) {
        for (int k = static_cast<int>(rng() % 3) + 1; k > 0 && open > 1; --k) {
          s += "]}";
          --open;
        }
        first = false;
      }
    }
    while (open-- > 0) s += "]}";
    s += "}";
    return s;
  }();
  return text;
}

// The text as a stream without a copy, so that peak_x counts the decoder's
// own memory only (a file would be read in chunks).
class ViewBuf : public std::streambuf {
 public:
  explicit ViewBuf(const std::string& s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

template <typename Decode>
void Run(benchmark::State& state, const std::string& text, Decode decode) {
  int64_t peak = 0;
  for (auto _ : state) {
    ViewBuf buf(text);
    std::istream in(&buf);
    Profile p = NewProfile();
    const int64_t base = g_live.load();
    g_peak.store(base);
    Error err = decode(in, p);
    peak = std::max(peak, g_peak.load() - base);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(p.graph.NodeCount());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["input_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_x"] = static_cast<double>(peak) / static_cast<double>(text.size());
}

void BM_Callgrind(benchmark::State& state) {
  Run(state, CallgrindText(), [](std::istream& in, Profile& p) { return DecodeValgrindReader(in, p); });
}
void BM_XHProf(benchmark::State& state) {
  Run(state, XHProfText(), [](std::istream& in, Profile& p) { return DecodeXHProf(in, p); });
}
void BM_ChromeCPU(benchmark::State& state) {
  Run(state, V8Text(), [](std::istream& in, Profile& p) { return DecodeChromeCPU(in, p, "big.cpuprofile"); });
}

// What Xdebug writes for a PHP script run 400 times: about 8 MB.
void BM_CallgrindXdebugScript(benchmark::State& state) {
  static const std::string text = moonquill::bench::XdebugCallgrind(400);
  Run(state, text, [](std::istream& in, Profile& p) { return DecodeValgrindReader(in, p); });
}

// What valgrind's callgrind tool writes for a C program, 64 MB: positions
// "line" (arg 0) or "instr line" (arg 1, --dump-instr=yes).
void BM_CallgrindValgrind(benchmark::State& state) {
  static const std::string lines = moonquill::bench::ValgrindCallgrind(kCallgrindBytes, false);
  static const std::string instr = moonquill::bench::ValgrindCallgrind(kCallgrindBytes, true);
  Run(state, state.range(0) == 0 ? lines : instr,
      [](std::istream& in, Profile& p) { return DecodeValgrindReader(in, p); });
}

// A chain of 215,000 functions (about 16 MB) over 13 events (arg 13) or
// kMaxCostDimensions (arg 128): what the search for functions run without
// a call holds beside the graph, per node and event.
void BM_CallgrindValgrindChain(benchmark::State& state) {
  const std::string text = moonquill::bench::ValgrindChain(static_cast<size_t>(state.range(0)), 215000);
  Run(state, text, [](std::istream& in, Profile& p) { return DecodeValgrindReader(in, p); });
}

// kMaxCostDimensions events, with callers x callees calls.
void BM_CallgrindManyEvents(benchmark::State& state) {
  static const std::string small = moonquill::bench::WideCallgrind(kMaxCostDimensions, 100, 1000);
  static const std::string large = moonquill::bench::WideCallgrind(kMaxCostDimensions, 1000, 1000);
  Run(state, state.range(0) == 100 ? small : large,
      [](std::istream& in, Profile& p) { return DecodeValgrindReader(in, p); });
}

BENCHMARK(BM_Callgrind)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_CallgrindXdebugScript)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_CallgrindValgrind)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_CallgrindValgrindChain)->Arg(13)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallgrindManyEvents)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XHProf)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ChromeCPU)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
}  // namespace moonquill::agent::graph

BENCHMARK_MAIN();
