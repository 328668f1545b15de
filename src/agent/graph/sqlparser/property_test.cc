/*
 * Property tests that drive the parser with generated statements, mutated statements and random
 * bytes. Each input either fails to parse with an error, or parses to a tree whose print parses
 * back to the same print. StatementGenerator supplies seeded input so that any failure repeats,
 * ExpectStable is the shared round-trip check, and each loop stops at its first failure.
 */
#include <string>

#include <gtest/gtest.h>

#include "agent/graph/sqlparser/parser.h"
#include "agent/graph/sqlparser/statement_generator.h"
#include "agent/graph/sqlparser/syntax_tree.h"

namespace moonquill::agent::graph::sqlparser {
namespace {

// Printing a parsed statement and parsing the print again gives the same
// print: the canonical text is a fixed point.
void ExpectStable(const std::string& sql) {
  // Input that does not parse is ignored here, because each caller decides for itself whether
  // rejection is allowed.
  Result<StatementPtr> first = Parse(sql);
  if (!first.ok()) return;
  std::string once = String(**first);
  Result<StatementPtr> second = Parse(once);
  ASSERT_TRUE(second.ok()) << "input: " << sql << "\nprint: " << once << "\nerror: " << second.error().message();
  EXPECT_EQ(String(**second), once) << "input: " << sql;
}

// Every generated statement must parse, and its root kind is tallied into five buckets.
// Statement() picks each of its five branches with equal odds, so 4000 draws give roughly 800 per
// bucket, and the bound of 400 catches a kind that is no longer produced.
TEST(PropertyTest, GeneratedStatementsParseAndPrintStably) {
  StatementGenerator gen(20240601);
  int kinds[5] = {};
  for (int i = 0; i < 4000; ++i) {
    std::string sql = gen.Statement();
    Result<StatementPtr> r = Parse(sql);
    ASSERT_TRUE(r.ok()) << sql << "\n" << r.error().message();
    switch ((*r)->kind) {
      case NodeKind::kSelect:
      // Select(2) can append a set operation and come back as a Union, so both kinds share the
      // SELECT bucket.
      case NodeKind::kUnion: ++kinds[0]; break;
      case NodeKind::kInsert: ++kinds[1]; break;
      case NodeKind::kUpdate: ++kinds[2]; break;
      case NodeKind::kDelete: ++kinds[3]; break;
      case NodeKind::kSet: ++kinds[4]; break;
      default: FAIL() << sql;
    }
    ExpectStable(sql);
    // ASSERT_TRUE inside ExpectStable only leaves that helper, so the loop checks HasFailure to
    // stop at the first bad statement.
    if (HasFailure()) return;
  }
  for (int k : kinds) EXPECT_GT(k, 400);
}

// Mutated statements are mostly rejected; none may crash, and those still
// accepted print stably.
TEST(PropertyTest, MutatedStatementsNeverCrash) {
  StatementGenerator gen(7);
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string sql = gen.Statement();
    for (int m = 0; m < 10; ++m) {
      std::string mutated = gen.Mutate(sql);
      Result<StatementPtr> r = Parse(mutated);
      if (!r.ok()) {
        // A rejection must still carry a non-empty message.
        EXPECT_FALSE(r.error().message().empty());
        continue;
      }
      ++accepted;
      ExpectStable(mutated);
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(accepted, 1000);
}

TEST(PropertyTest, ArbitraryBytesNeverCrash) {
  std::mt19937 rng(99);
  for (int i = 0; i < 20000; ++i) {
    // The length runs from 0 to 39 bytes, so the empty text is tried too, and any byte value may
    // appear.
    std::string text(rng() % 40, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    // Every other text gets a statement keyword in front, so the random bytes are reached after
    // the first token.
    if (i % 2 == 0) text = "select " + text;
    Result<StatementPtr> r = Parse(text);
    if (r.ok()) ExpectStable(text);
  }
}

}  // namespace
}  // namespace moonquill::agent::graph::sqlparser
