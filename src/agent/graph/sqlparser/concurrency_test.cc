/*
 * Checks that parsing and printing give the same text when eight threads run at once. One thread
 * first records each statement's canonical text or error. Each worker then reparses every
 * statement five times and reprints one shared tree, counting any differences in its own counter.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/graph/sqlparser/parser.h"
#include "agent/graph/sqlparser/statement_generator.h"
#include "agent/graph/sqlparser/syntax_tree.h"

namespace moonquill::agent::graph::sqlparser {
namespace {

// Several aggregation tasks parse at once: the parser keeps no shared state,
// and one tree may be printed from several threads.
TEST(ConcurrencyTest, EightThreadsParseAndPrint) {
  StatementGenerator gen(3);
  std::vector<std::string> statements;
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    // Every tenth statement (i = 9, 19, …) is mutated, so some texts are refused and error
    // messages are compared as well as printed trees.
    statements.push_back(i % 10 == 9 ? gen.Mutate(gen.Statement()) : gen.Statement());
    Result<StatementPtr> r = Parse(statements.back());
    expected.push_back(r.ok() ? String(**r) : "error: " + r.error().message());
  }
  Result<StatementPtr> shared = Parse("select a, b from t where c in (1, 2) and d = 'x'");
  ASSERT_TRUE(shared.ok());
  std::string sharedText = String(**shared);

  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (size_t i = 0; i < statements.size(); ++i) {
          // Each thread starts at a different offset, so threads parse different statements at the
          // same moment; thread 2 starts at (0 + 74) % 300 = 74.
          size_t k = (i + static_cast<size_t>(t) * 37) % statements.size();
          Result<StatementPtr> r = Parse(statements[k]);
          std::string got = r.ok() ? String(**r) : "error: " + r.error().message();
          if (got != expected[k]) ++mismatches[t];
          if (String(**shared) != sharedText) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace moonquill::agent::graph::sqlparser
