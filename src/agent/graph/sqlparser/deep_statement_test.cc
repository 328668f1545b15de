// Statements the grammar accepts can nest as deep as they are long: a chain
// of ORs is a left-deep tree, repeated NOTs or signs a right-deep one. They
// must parse, print and be freed without running out of stack.
#include <string>

#include <gtest/gtest.h>

#include "agent/graph/sqlparser/parser.h"
#include "agent/graph/sqlparser/syntax_tree.h"
#include "agent/graph/sqlparser/tracked_buffer.h"

namespace moonquill::agent::graph::sqlparser {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

void ExpectRoundTrip(const std::string& sql, const std::string& canonical) {
  Result<StatementPtr> r = Parse(sql);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(String(**r), canonical);
  // Through a node formatter too, the way the anonymising printer prints.
  size_t nodes = 0;
  TrackedBuffer buf([&](TrackedBuffer& b, const SQLNode& n) {
    ++nodes;
    n.Format(b);
  });
  buf.Myprintf("%v", r->get());
  EXPECT_EQ(buf.String(), canonical);
  EXPECT_GT(nodes, 0u);
}

TEST(DeepStatementTest, LongOrChain) {
  std::string sql = "select a from t where a = 1" + Repeat(" or a = 1", 99999);
  ExpectRoundTrip(sql, sql);
}

TEST(DeepStatementTest, ManyNots) {
  std::string sql = "select a from t where " + Repeat("not ", 50000) + "a = 1";
  ExpectRoundTrip(sql, sql);
}

TEST(DeepStatementTest, ManyUnaryMinuses) {
  ExpectRoundTrip("select " + Repeat("- ", 20000) + "a from t", "select " + Repeat("- ", 19999) + "-a from t");
  ExpectRoundTrip("select " + Repeat("~", 20000) + "a from t", "select " + Repeat("~ ", 19999) + "~a from t");
  // Signs on a number fold into the number however many there are.
  ExpectRoundTrip("select " + Repeat("- ", 20001) + "5 from t", "select -5 from t");
}

TEST(DeepStatementTest, LongArithmeticAndLists) {
  std::string sum = "select 1" + Repeat(" + 1", 100000);
  ExpectRoundTrip(sum, sum);
  std::string in = "select a from t where a in (1" + Repeat(", 1", 100000) + ")";
  ExpectRoundTrip(in, in);
}

TEST(DeepStatementTest, JoinChain) {
  std::string sql = "select a from t" + Repeat(" join t", 20000);
  ExpectRoundTrip(sql, sql);
}

}  // namespace
}  // namespace moonquill::agent::graph::sqlparser
