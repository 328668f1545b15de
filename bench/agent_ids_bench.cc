// The agent's answer to a first request, as the connection driver asks for
// it once the header block is read: the cost of the agent-id list against
// other fields of the same size. Each query is refused (not targeted, or a
// signature nobody made), so only the checks before the signature's run.
//
//   build/release/bench/agent_ids_bench
//
// Per case: the time and the heap bytes taken by one answer (parsing the
// header block into a request, then the answer), for a field of 1 MiB.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "agent/log/log.h"
#include "agent/probe/protocol.h"
#include "agent/probe/slots.h"

// Counting replaced allocation functions; GCC cannot see that they pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<uint64_t> allocated_bytes{0};

}  // namespace

void* operator new(size_t size) {
  allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace moonquill::agent;  // NOLINT

constexpr size_t kFieldBytes = size_t{1} << 20;

// The queries of the cases: a field of kFieldBytes in a first request that
// is refused.
std::string CaseQuery(int which) {
  const std::string rest = "&expires=4102444800&signature=x";
  switch (which) {
    case 0:  // a megabyte of commas: a million empty ids
      return "agentIds=" + std::string(kFieldBytes, ',') + rest;
    case 1:  // the same with the agent's own id among them: refused by the signature
      return "agentIds=srv" + std::string(kFieldBytes, ',') + rest;
    case 2:  // one long id
      return "agentIds=" + std::string(kFieldBytes, 'a') + rest;
    default:  // another field of the same size
      return "agentIds=other&profile_title=" + std::string(kFieldBytes, 't') + rest;
  }
}

void BM_FirstRequestAnswer(benchmark::State& state) {
  const std::string line = "Moonquill-Query: " + CaseQuery(static_cast<int>(state.range(0)));
  log::CaptureLogger logs(moonquill::log::kError);
  uint64_t bytes_before = allocated_bytes.load();
  for (auto _ : state) {
    auto request = probe::NewRequest({line});
    if (!request.ok()) {
      state.SkipWithError("the query does not parse");
      break;
    }
    probe::Profile profile({"srv"}, [](const std::string&, const std::string&) { return false; }, logs.logger());
    auto [answer, final] = profile.Handle(*request, false);
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
  state.counters["heap_MiB_per_answer"] =
      static_cast<double>(allocated_bytes.load() - bytes_before) / static_cast<double>(state.iterations()) / 1048576.0;
}
BENCHMARK(BM_FirstRequestAnswer)
    ->ArgName("case")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
