// Throughput of the SQL front end on a mixed set of statements like those
// a PHP application sends: parse, print, both, and parse with anonymising
// print in reused memory; and heap allocations per statement.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/graph/sqlparser/anonymizing_printer.h"
#include "agent/graph/sqlparser/parser.h"
#include "agent/graph/sqlparser/syntax_tree.h"
#include "agent/graph/sqlparser/tracked_buffer.h"

// Counting replaced allocation functions; GCC cannot see that they pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace moonquill::agent::graph::sqlparser;  // NOLINT

const std::vector<std::string>& Statements() {
  static const std::vector<std::string> kStatements = {
      "SELECT id, name, email FROM users WHERE id = 42",
      "SELECT * FROM wp_options WHERE autoload = 'yes'",
      "SELECT p.ID, p.post_title FROM wp_posts p INNER JOIN wp_term_relationships tr ON p.ID = tr.object_id "
      "WHERE tr.term_taxonomy_id IN (3, 7, 12) AND p.post_status = 'publish' ORDER BY p.post_date DESC LIMIT 0, 10",
      "SELECT COUNT(*) AS n FROM orders WHERE created_at BETWEEN '2024-01-01' AND '2024-02-01' GROUP BY status "
      "HAVING COUNT(*) > 5",
      "INSERT INTO sessions (id, user_id, payload, last_activity) VALUES ('a1b2c3', 17, 'x:1:{s:4:\"data\";}', "
      "1718000000) ON DUPLICATE KEY UPDATE payload = VALUES(payload)",
      "UPDATE products SET stock = stock - 1, updated_at = NOW() WHERE sku = 'AB-123' AND stock > 0",
      "DELETE FROM cache WHERE expires_at < 1718000000 LIMIT 1000",
      "SET NAMES 'utf8mb4'",
      "SELECT /* list */ u.id FROM users u LEFT JOIN profiles pr ON pr.user_id = u.id WHERE u.email LIKE '%@x.org' "
      "AND pr.id IS NULL",
      "SELECT a FROM t WHERE x IN (SELECT y FROM u WHERE z = :z) UNION ALL SELECT b FROM v",
      "SELECT CASE WHEN price > 100 THEN 'high' ELSE 'low' END AS band, SUM(qty) FROM items GROUP BY band",
      "select * from t where a = ? and b = ? and c in (?, ?, ?)",
      "SHOW TABLES",
      "not sql at all, just a value",
      "SELECT a FROM t WHERE a = 1;",
  };
  return kStatements;
}

// Statements per second and heap allocations per statement since `start`.
void Report(benchmark::State& state, uint64_t start) {
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/stmt"] =
      static_cast<double>(allocations.load() - start) / static_cast<double>(state.iterations());
}

void BM_Parse(benchmark::State& state) {
  const auto& statements = Statements();
  size_t i = 0;
  uint64_t start = allocations.load();
  for (auto _ : state) {
    auto r = Parse(statements[i++ % statements.size()]);
    benchmark::DoNotOptimize(r);
  }
  Report(state, start);
}
BENCHMARK(BM_Parse);

void BM_Print(benchmark::State& state) {
  std::vector<StatementPtr> trees;
  for (const auto& s : Statements()) {
    auto r = Parse(s);
    if (r.ok()) trees.push_back(*r);
  }
  size_t i = 0;
  uint64_t start = allocations.load();
  for (auto _ : state) {
    std::string text = String(*trees[i++ % trees.size()]);
    benchmark::DoNotOptimize(text);
  }
  Report(state, start);
}
BENCHMARK(BM_Print);

// Parsed and printed, through a node formatter as the anonymising printer
// does; statements that do not parse cost their parse only.
void BM_ParseAndPrint(benchmark::State& state) {
  const auto& statements = Statements();
  size_t i = 0;
  uint64_t start = allocations.load();
  for (auto _ : state) {
    auto r = Parse(statements[i++ % statements.size()]);
    if (!r.ok()) continue;
    TrackedBuffer buf(
        [](TrackedBuffer& b, const SQLNode& n) {
          if (n.kind == NodeKind::kStrVal || n.kind == NodeKind::kNumVal) return b.WriteString("?");
          n.Format(b);
        },
        128, 4);
    buf.Myprintf("%v", r->get());
    benchmark::DoNotOptimize(buf.String());
  }
  Report(state, start);
}
BENCHMARK(BM_ParseAndPrint);

// The anonymiser's own path: one parser and one printer kept across
// statements, so their memory is reused, and no message composed for the
// statements refused.
void BM_ParseAndAnonymiseReused(benchmark::State& state) {
  const auto& statements = Statements();
  StatementParser parser;
  AnonymousPrinter printer("?", "...");
  size_t i = 0;
  uint64_t start = allocations.load();
  for (auto _ : state) {
    const Statement* tree = parser.TryParse(statements[i++ % statements.size()]);
    if (tree == nullptr) continue;
    benchmark::DoNotOptimize(printer.Print(*tree).size());
  }
  Report(state, start);
}
BENCHMARK(BM_ParseAndAnonymiseReused);

}  // namespace

BENCHMARK_MAIN();
