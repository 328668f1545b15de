// The anonymiser's hot paths: one argument value per branch (accepted SQL,
// SQL that falls back, URL, short non-SQL text, a long text of comments that
// never close), a statement mix also used to compare with other
// fingerprinting tools, and TransformGraph over a generated profile of 20k
// nodes, 5k distinct SQL names and 100k edges.
//
//   anonymizer_bench [benchmark flags]
//   anonymizer_bench --statements-out=FILE [COUNT]
//       writes COUNT rounds of the statement mix to FILE, one statement per
//       line ended by ";", for timing another tool on the same input.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "agent/graph/anonymizer.h"
#include "agent/graph/profile.h"

namespace {

std::atomic<int64_t> g_allocations{0};

}  // namespace

// Every allocation is counted; the pairs below are malloc and free, which
// the compiler cannot see match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using moonquill::agent::graph::anonymizeArgument;

// Argument values as they stand in call names ("=" written %3D).
constexpr std::string_view kAcceptedSql =
    "SELECT u.id, u.name, u.email FROM users u JOIN orders o ON o.user_id %3D u.id "
    "WHERE u.id %3D 42 AND o.status IN ('paid', 'shipped') ORDER BY o.created_at DESC LIMIT 10";
constexpr std::string_view kFallbackSql =
    "INSERT INTO events (user_id, kind, payload) VALUES (42, 'login', '{\"ip\":\"10.1.2.3\"}') "
    "ON CONFLICT (user_id) DO UPDATE SET kind %3D 'login' RETURNING id";
constexpr std::string_view kUrl =
    "https://api:s3cret%40payments.example.com/v1/charges?amount%3D1999%26currency%3Deur%26token%3Dtok_123";
constexpr std::string_view kShortText = "user-profile-42";

void CountAllocations(benchmark::State& state, int64_t before) {
  state.counters["allocs/call"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_Argument(benchmark::State& state, std::string_view value) {
  const int64_t before = g_allocations.load();
  for (auto _ : state) {
    std::string out = anonymizeArgument(value);
    benchmark::DoNotOptimize(out);
  }
  CountAllocations(state, before);
}
BENCHMARK_CAPTURE(BM_Argument, accepted_sql, kAcceptedSql);
BENCHMARK_CAPTURE(BM_Argument, fallback_sql, kFallbackSql);
BENCHMARK_CAPTURE(BM_Argument, url, kUrl);
BENCHMARK_CAPTURE(BM_Argument, short_text, kShortText);

// "SELECT 1 " and "/* " 40,000 times (120 KB): comments that never close,
// which the fallback once searched the whole text again for, one by one.
std::string_view UnclosedComments() {
  static const std::string* const text = [] {
    auto* s = new std::string("SELECT 1 ");
    for (int i = 0; i < 40000; ++i) *s += "/* ";
    return s;
  }();
  return *text;
}
BENCHMARK_CAPTURE(BM_Argument, unclosed_comments_120k, UnclosedComments())->Unit(benchmark::kMicrosecond);

// Plain SQL, as a fingerprinting tool reads it from a log.
const std::vector<std::string>& StatementMix() {
  static const std::vector<std::string> mix = {
      "SELECT id, name FROM users WHERE id = 42",
      "SELECT * FROM t WHERE a IN (1, 2, 3) AND b = 'x'",
      "SELECT u.id, u.name, u.email FROM users u JOIN orders o ON o.user_id = u.id WHERE u.id = 42 "
      "AND o.status IN ('paid', 'shipped') ORDER BY o.created_at DESC LIMIT 10",
      "INSERT INTO t (a, b, c) VALUES (1, 'x', 2.5), (2, 'y', 3.5)",
      "UPDATE accounts SET balance = balance - 100, updated_at = '2024-01-01 10:00:00' WHERE id = 7",
      "DELETE FROM sessions WHERE expires < 1700000000 LIMIT 1000",
      "SELECT COUNT(DISTINCT user_id) AS n FROM visits WHERE day BETWEEN '2024-01-01' AND '2024-01-31' "
      "GROUP BY country",
      "SELECT a FROM t WHERE x IN (SELECT y FROM u WHERE z = 3) AND name LIKE 'abc%'",
  };
  return mix;
}

void BM_StatementMix(benchmark::State& state) {
  const auto& mix = StatementMix();
  std::vector<std::string> escaped;
  for (const auto& s : mix) escaped.push_back(moonquill::agent::graph::espaceArgValue(s));
  const int64_t before = g_allocations.load();
  for (auto _ : state) {
    for (const auto& value : escaped) {
      std::string out = anonymizeArgument(value);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(mix.size()));
  state.counters["time/statement"] = benchmark::Counter(
      static_cast<double>(state.iterations() * mix.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/statement"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(mix.size()),
      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StatementMix);

// 20k nodes: 5k distinct SQL names, each also seen with another literal so
// that the pass merges nodes, plus plain functions; 100k edges.
moonquill::agent::graph::Profile GeneratedProfile() {
  using namespace moonquill::agent::graph;
  Profile profile = NewProfile();
  Graph& g = profile.graph;
  std::mt19937 rng(7);
  std::vector<std::string> names;
  names.reserve(20000);
  names.push_back("main()");
  for (int i = 0; i < 5000; ++i) {
    names.push_back("PDO::query?1=SELECT c" + std::to_string(i) + " FROM t" + std::to_string(i % 50) +
                    " WHERE id %3D " + std::to_string(i) + " AND k %3D 'v" + std::to_string(i) + "'");
  }
  for (int i = 0; i < 5000; ++i) {
    names.push_back("PDO::query?1=SELECT c" + std::to_string(i) + " FROM t" + std::to_string(i % 50) +
                    " WHERE id %3D " + std::to_string(i + 7) + " AND k %3D 'w'");
  }
  while (names.size() < 20000) names.push_back("App\\Service" + std::to_string(names.size()) + "::run");
  const auto& dims = g.dimensions();
  auto cost = [&](int64_t v) {
    std::vector<int64_t> values(dims->size(), v);
    values[0] = 1;
    return Cost(dims, values);
  };
  g.AddCall("", "main()", cost(1000000), false);
  std::uniform_int_distribution<size_t> callee(1, names.size() - 1);
  std::uniform_int_distribution<size_t> caller(10001, names.size() - 1);
  for (size_t i = 1; i < names.size(); ++i) g.AddCall("main()", names[i], cost(10), false);
  size_t edges = names.size();
  while (edges < 100000) {
    g.AddCall(names[caller(rng)], names[callee(rng)], cost(3), false);
    ++edges;
  }
  return profile;
}

void BM_TransformGraph(benchmark::State& state) {
  auto anonymizer = moonquill::agent::graph::NewAnonymizerTransformer();
  int64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto profile = GeneratedProfile();
    const int64_t before = g_allocations.load();
    state.ResumeTiming();
    benchmark::DoNotOptimize(anonymizer->TransformGraph(profile.graph));
    state.PauseTiming();
    allocations += g_allocations.load() - before;
    state.counters["nodes_after"] = static_cast<double>(profile.graph.NodeCount());
    state.ResumeTiming();
  }
  state.counters["allocs/pass"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TransformGraph)->Unit(benchmark::kMillisecond);

int WriteStatements(const char* path, long rounds) {
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) {
    std::perror(path);
    return 1;
  }
  for (long r = 0; r < rounds; ++r) {
    for (const auto& s : StatementMix()) std::fprintf(f, "%s;\n", s.c_str());
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kOut = "--statements-out=";
  if (argc >= 2 && std::string_view(argv[1]).starts_with(kOut)) {
    const long rounds = argc >= 3 ? std::atol(argv[2]) : 1;
    return WriteStatements(argv[1] + kOut.size(), rounds);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
