/*
 * Checks the anonymising printer end to end: each statement is parsed, printed through
 * AnonymousString or a reused AnonymousPrinter, and compared with the expected text. The Anonymous
 * helper turns a refused statement into a "parse error: " string, so refusals are compared the
 * same way as successes. The tests cover how runs of list elements collapse, custom placeholders
 * being passed down, a 20000-term OR chain, one tree printed from eight threads at once, and a
 * reused parser and printer whose output must match a fresh parse and print.
 */
#include "agent/graph/sqlparser/anonymizing_printer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/graph/sqlparser/parser.h"

namespace moonquill::agent::graph::sqlparser {
namespace {

// Each call parses with its own parser. The tree stays alive until the function returns, and
// `**statement` unwraps the result and then the pointer it holds to reach the SQLNode.
std::string Anonymous(const std::string& sql) {
  auto statement = Parse(sql);
  if (!statement.ok()) return "parse error: " + statement.error().message();
  return AnonymousString(**statement, "?", "...");
}

TEST(AnonymousStringTest, Table) {
  // In these cases, "a, b, count(*)" gives "..., count(*)" because a and b form one run of two and
  // the function is kept. "a, count(*), b" gives two runs of one, so each prints "?". "CREATE
  // TABLE t (id INT)" loses its columns because the DDL print names only the table.
  const struct {
    std::string sql;
    std::string want;
  } cases[] = {
      {"SELECT id, name FROM users WHERE id = 42", "select ... from users where id = ?"},
      {"SELECT * FROM t WHERE a IN (1, 2, 3) AND b = 'x'", "select * from t where a in (...) and b = ?"},
      {"SELECT a FROM t", "select ? from t"},
      {"SELECT count(*), max(price) FROM orders", "select count(*), max(?) from orders"},
      {"SELECT a, b, count(*) FROM t", "select ..., count(*) from t"},
      {"SELECT a, count(*), b FROM t", "select ?, count(*), ? from t"},
      {"SELECT * FROM t WHERE a IN (1, :x)", "select * from t where a in (?, :x)"},
      {"INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y')", "insert into t(...) values (...), (...)"},
      {"INSERT INTO t VALUES (?, ?)", "insert into t values (?, ?)"},
      {"UPDATE t SET a = 1 WHERE id = :id", "update t set a = ? where id = :id"},
      {"SELECT a FROM t WHERE x IN (SELECT y FROM u WHERE z = 3)",
       "select ? from t where x in (select ? from u where z = ?)"},
      {"SELECT * FROM t WHERE a = 1 ORDER BY b LIMIT 10", "select * from t where a = ? order by b asc limit ?"},
      {"SELECT * FROM t WHERE a BETWEEN 1 AND 5 OR b IS NULL",
       "select * from t where a between ? and ? or b is null"},
      {"SELECT CASE WHEN a = 1 THEN 'x' END FROM t", "select ? from t"},
      {"SELECT COUNT(DISTINCT a) AS n FROM t GROUP BY b", "select count(distinct ?) as n from t group by b"},
      {"SELECT /* list */ a FROM t", "select /* list */ ? from t"},
      {"SELECT a FROM t1 JOIN t2 USING (id, x)", "select ? from t1 join t2 using (...)"},
      {"DELETE FROM t WHERE id = 3 LIMIT 1", "delete from t where id = ? limit ?"},
      {"SELECT * FROM t WHERE a = NULL", "select * from t where a = null"},
      {"CREATE TABLE t (id INT)", "create table t"},
      {"SHOW TABLES", "other"},
      {"SELECT :a, :b", "select :a, :b"},
      {"SELECT * FROM t WHERE b = -5", "select * from t where b = ?"},
      {"SELECT * FROM t WHERE b = -c", "select * from t where b = -c"},
      // A plain element's alias goes with it, a kept one's stays.
      {"SELECT a AS x, f(1) AS y FROM t", "select ?, f(?) as y from t"},
      {"SELECT (SELECT 1), t.*, a, b FROM t", "select (select ?), t.*, ... from t"},
      {"SELECT a FROM t WHERE b IN ::ids AND c = 'it''s'", "select ? from t where b in ::ids and c = ?"},
      {"SELECT a FROM t ORDER BY 1, b DESC LIMIT 5, 10", "select ? from t order by ? asc, b desc limit ?, ?"},
      {"INSERT INTO t SET a = 1, b = 'x' ON DUPLICATE KEY UPDATE b = 'y'",
       "insert into t(...) values (...) on duplicate key update b = ?"},
      {"SELECT f() FROM t", "select f() from t"},
  };
  // The SQL is streamed with each failure so that a mismatch names its case.
  for (const auto& c : cases) {
    EXPECT_EQ(Anonymous(c.sql), c.want) << c.sql;
  }
}

// Here "a, b" is a run of two and prints "<n>". "IN (1)" is a run of one and 'x' is a literal, so
// both print "<1>".
TEST(AnonymousStringTest, OtherReplacementsArePassedDown) {
  auto statement = Parse("SELECT a, b FROM t WHERE c IN (1) AND d = 'x'");
  ASSERT_TRUE(statement.ok());
  EXPECT_EQ(AnonymousString(**statement, "<1>", "<n>"), "select <n> from t where c in (<1>) and d = <1>");
}

// The printer shares no state between calls; a deep tree prints without
// exhausting the stack.
TEST(AnonymousStringTest, DeepTree) {
  std::string sql = "SELECT a FROM t WHERE a = 1";
  std::string want = "select ? from t where a = ?";
  // Each term adds one OR level to the tree and one " or a = ?" to the expected text, so the full
  // 20001-term print is compared.
  for (int i = 0; i < 20000; ++i) {
    sql += " OR a = 1";
    want += " or a = ?";
  }
  EXPECT_EQ(Anonymous(sql), want);
}

TEST(AnonymousStringTest, OneTreeFromEightThreads) {
  auto statement = Parse("SELECT a, f(1) FROM t WHERE b IN (1, 2) AND c = 'x'");
  ASSERT_TRUE(statement.ok());
  // Each thread counts its mismatches in its own slot, so no counter is shared between threads.
  // The slots are read only after every join.
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (AnonymousString(**statement, "?", "...") != "select ?, f(?) from t where b in (...) and c = ?") {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0);
}

// One parser and one printer over many statements: small after large ones
// (the reused memory must not leak old text), a refused one in between, a
// literal larger than any block the parser keeps.
TEST(StatementParserTest, ReusedMemoryPrintsLikeFreshMemory) {
  std::string deep = "SELECT a FROM t WHERE a = 1";
  for (int i = 0; i < 5000; ++i) deep += " OR b = 'x" + std::to_string(i) + "'";
  // 3 << 20 is 3,145,728 characters, larger than the arena's 1 MiB kMaxBlockSize, so Reset frees
  // the block that held it instead of keeping it.
  const std::string huge = "SELECT a FROM t WHERE s = '" + std::string(3 << 20, 'q') + "' AND b IN (1, 2)";
  const std::vector<std::string> statements = {
      "SELECT id, name FROM users WHERE id = 42",
      deep,
      "SELECT a FROM t",
      "SELECT a FROM t WHERE",
      "INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y')",
      huge,
      "UPDATE t SET a = 'it''s' WHERE id = :id",
      deep,
      "SELECT :a, :b",
      "SHOW TABLES",
  };
  StatementParser parser;
  AnonymousPrinter printer("?", "...");
  // The second round runs every statement again on memory the first round already filled. Each
  // small statement then follows a large one on reused blocks.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& sql : statements) {
      auto reused = parser.Parse(sql);
      // Print's view is valid only until the next Print, so it is copied into a std::string first.
      const std::string got =
          reused.ok() ? std::string(printer.Print(**reused)) : "parse error: " + reused.error().message();
      // Anonymous parses freshly each time and gives the reference text. Only the first 60
      // characters are streamed, which keeps a failure about the 3 MiB statement readable.
      EXPECT_EQ(got, Anonymous(sql)) << sql.substr(0, 60);
    }
  }
}

}  // namespace
}  // namespace moonquill::agent::graph::sqlparser
