// The profile graph's hot path: decoding samples in the native format into
// one profile, writing it back, pruning it, and the memory a profile holds
// after many samples.
//
// The samples are generated: 50k distinct call names of 30 to 200 bytes
// (some with "?1=" arguments, some with "@N" recursion levels) and 200k
// edges with five values each, the same seed every run.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "agent/graph/native_format.h"
#include "agent/graph/profile.h"
#include "agent/graph/pruner.h"

namespace {

using namespace moonquill::agent::graph;
using moonquill::Error;

constexpr int kNames = 50000;
constexpr int kEdges = 200000;

std::vector<std::string> MakeNames(std::mt19937_64& rng) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_\\";
  std::vector<std::string> names;
  names.reserve(kNames);
  names.emplace_back("main()");
  for (int i = 1; i < kNames; ++i) {
    size_t len = 30 + rng() % 171;
    std::string name = "App\\Module" + std::to_string(i) + "::";
    while (name.size() < len) name += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    switch (rng() % 4) {
      case 0:
        name += "?1=SELECT * FROM t WHERE id %3D " + std::to_string(rng() % 1000);
        break;
      case 1:
        name += "@" + std::to_string(1 + rng() % 5);
        break;
      default:
        break;
    }
    names.push_back(std::move(name));
  }
  return names;
}

// One sample; `seed` changes the values, not the edges.
std::string MakeSample(uint64_t seed) {
  std::mt19937_64 rng(42);
  std::vector<std::string> names = MakeNames(rng);
  std::mt19937_64 values(seed);
  std::string out =
      "file-format: MoonquillProbe\n"
      "Cost-Dimensions: wt cpu mu pmu\n"
      "Graph-Root-Id: main()\n"
      "Probed-Language: php\n"
      "\n"
      "main()//1 1000000 900000 50000000 60000000\n";
  for (int i = 0; i < kEdges; ++i) {
    // Callers skew to the first names, like real call trees.
    const std::string& caller = names[rng() % (1 + rng() % kNames)];
    const std::string& callee = names[1 + rng() % (kNames - 1)];
    out += caller;
    out += "==>";
    out += callee;
    out += "//";
    out += std::to_string(1 + values() % 20) + " " + std::to_string(values() % 100000) + " " +
           std::to_string(values() % 80000) + " " + std::to_string(values() % 1000000) + " " +
           std::to_string(values() % 2000000);
    out += '\n';
  }
  return out;
}

const std::string& Sample() {
  static const std::string* sample = new std::string(MakeSample(1));
  return *sample;
}

// Blocks from the heap and blocks mapped on their own: large tables and
// chunks are the latter, and they belong to the profile as much.
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void BM_DecodeFirstSample(benchmark::State& state) {
  const std::string& sample = Sample();
  for (auto _ : state) {
    Profile p = NewProfile();
    if (Error err = Unmarshall(sample, p, nullptr)) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(p.graph.NodeCount());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample.size()));
}
BENCHMARK(BM_DecodeFirstSample)->MinTime(3)->Unit(benchmark::kMillisecond);

void BM_DecodeLaterSample(benchmark::State& state) {
  const std::string& sample = Sample();
  Profile p = NewProfile();
  (void)Unmarshall(sample, p, nullptr);
  p.headers_locked = true;
  for (auto _ : state) {
    if (Error err = Unmarshall(sample, p, nullptr)) state.SkipWithError(err.message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample.size()));
}
BENCHMARK(BM_DecodeLaterSample)->MinTime(3)->Unit(benchmark::kMillisecond);

void BM_DecodeLaterSampleFromStream(benchmark::State& state) {
  const std::string& sample = Sample();
  Profile p = NewProfile();
  (void)Unmarshall(sample, p, nullptr);
  p.headers_locked = true;
  for (auto _ : state) {
    state.PauseTiming();
    std::istringstream in(sample);
    state.ResumeTiming();
    if (Error err = UnmarshallReader(in, p, nullptr)) state.SkipWithError(err.message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample.size()));
}
BENCHMARK(BM_DecodeLaterSampleFromStream)->MinTime(3)->Unit(benchmark::kMillisecond);

void BM_Marshall(benchmark::State& state) {
  Profile p = NewProfile();
  (void)Unmarshall(Sample(), p, nullptr);
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = Marshall(p);
    bytes += text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Marshall)->MinTime(3)->Unit(benchmark::kMillisecond);

void BM_Prune(benchmark::State& state) {
  auto pruner = NewThresholdTransformer(1, {"App\\Module1::"});
  size_t deleted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Profile p = NewProfile();
    (void)Unmarshall(Sample(), p, nullptr);
    state.ResumeTiming();
    (void)pruner->TransformGraph(p.graph);
    state.PauseTiming();
    deleted = 0;
    for (const Node& n : p.graph.nodes()) deleted += n.deleted;
    state.ResumeTiming();
  }
  state.counters["nodes_deleted"] = static_cast<double>(deleted);
}
BENCHMARK(BM_Prune)->MinTime(3)->Unit(benchmark::kMillisecond);

// Heap held by one profile after 1 and after 100 samples with the same
// edges: it must grow with distinct edges, not with samples.
void BM_MemoryAfterSamples(benchmark::State& state) {
  std::vector<std::string> samples;
  for (uint64_t s = 1; s <= 4; ++s) samples.push_back(MakeSample(s));
  for (auto _ : state) {
    malloc_trim(0);
    size_t before = HeapInUse();
    auto p = std::make_unique<Profile>(NewProfile());
    (void)Unmarshall(samples[0], *p, nullptr);
    p->headers_locked = true;
    size_t after_one = HeapInUse() - before;
    for (int i = 1; i < state.range(0); ++i) (void)Unmarshall(samples[i % samples.size()], *p, nullptr);
    size_t after_all = HeapInUse() - before;
    state.counters["heap_after_1_MiB"] = static_cast<double>(after_one) / (1 << 20);
    state.counters["heap_after_n_MiB"] = static_cast<double>(after_all) / (1 << 20);
    state.counters["nodes"] = static_cast<double>(p->graph.NodeCount());
    size_t edges = 0;
    for (const Node& n : p->graph.nodes()) edges += n.callees.size();
    state.counters["edges"] = static_cast<double>(edges);
    state.counters["sample_MiB"] = static_cast<double>(samples[0].size()) / (1 << 20);
  }
}
BENCHMARK(BM_MemoryAfterSamples)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
