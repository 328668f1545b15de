/*
 * Pins the parser's behaviour through its printed and structural results. A table of cases maps
 * inputs to canonical text, where keywords are lowered, synonyms are folded and DDL is reduced to
 * a name. A second table maps rejected inputs to their exact error messages. Further tests inspect
 * tree fields directly: INSERT SET shape, LIMIT fields and Limits values, sign folding, which
 * names lose case, operator and join grouping, the nesting limit, independence from the caller's
 * buffer, and aggregate detection. Results are compared as strings, so an accepted text and a
 * refused one fit the same table.
 */
#include "agent/graph/sqlparser/parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/graph/sqlparser/syntax_tree.h"
#include "agent/graph/sqlparser/tracked_buffer.h"

namespace moonquill::agent::graph::sqlparser {
namespace {

// The canonical text of `sql`, or "error: <message>".
std::string Canonical(std::string_view sql) {
  // Both outcomes become one string, so a table row can expect either a printed statement or an
  // error message.
  Result<StatementPtr> r = Parse(sql);
  if (!r.ok()) return "error: " + r.error().message();
  return String(**r);
}

// One table row; the same fixture serves both the accepted and the rejected suites.
struct Case {
  std::string input;
  std::string output;  // the canonical text, or "error: <message>"
};

class CanonicalTest : public ::testing::TestWithParam<Case> {};

// Streaming the input names the failing row, since parameter indices alone do not show which text
// broke.
TEST_P(CanonicalTest, Prints) { EXPECT_EQ(Canonical(GetParam().input), GetParam().output) << GetParam().input; }

// Each row fixes one normalisation the printer performs, for example `<>` printed as `!=`, OUTER
// dropped from joins, `asc` added to unmarked ORDER BY terms, double quotes becoming single
// quotes, and SHOW, DESCRIBE and EXPLAIN printing as `other`.
INSTANTIATE_TEST_SUITE_P(
    Examples, CanonicalTest,
    ::testing::Values(
        Case{"SELECT DISTINCT a AS x, T.* FROM db.T t1 LEFT OUTER JOIN u ON t1.id = u.id WHERE NOT (b <> 2) "
             "LIMIT 10 OFFSET 5",
             "select distinct a as x, T.* from db.T t1 left join u on t1.id = u.id where not (b != 2) limit 10 "
             "offset 5"},
        Case{"INSERT INTO t SET a = 'x''y'", "insert into t(a) values ('x\\'y')"},
        Case{"CREATE TABLE Foo (id INT)", "create table Foo"}, Case{"SHOW TABLES", "other"},
        Case{"select `select` from t", "select `select` from t"},
        Case{"select a from t WHERE a <> 1", "select a from t where a != 1"},
        Case{"select a from t INNER JOIN u", "select a from t join u"},
        Case{"select a from t LEFT OUTER JOIN u", "select a from t left join u"},
        Case{"select a from t RIGHT OUTER JOIN u", "select a from t right join u"},
        Case{"select a from t cross join u natural join v straight_join w",
             "select a from t cross join u natural join v straight_join w"},
        Case{"select a from t order by b, c desc, d ASC", "select a from t order by b asc, c desc, d asc"},
        Case{"select -5 from t", "select -5 from t"}, Case{"select - -a from t", "select - -a from t"},
        Case{"select - - 5 from t", "select 5 from t"}, Case{"select +5, +a, ~a, -(5)", "select 5, +a, ~a, -(5)"},
        Case{"select a from t LIMIT 5, 10", "select a from t limit 5, 10"},
        Case{"select a from t LIMIT 10 OFFSET 5", "select a from t limit 10 offset 5"},
        Case{"insert into t values (1)", "insert into t values (1)"},
        Case{"select 'a\nb' from t", "select 'a\\nb' from t"},
        Case{"select \"x\" from t", "select 'x' from t"},
        Case{"select Users.ID FROM Users", "select Users.id from Users"},
        Case{"select 1", "select 1"},
        Case{"select /* a */ /* b */ x from t", "select /* a */ /* b */ x from t"},
        Case{"select x /* skipped */ from t", "select x from t"},
        Case{"select -- line\n x from t", "select -- line\n x from t"},
        Case{"insert /* c */ into t(a, b) values (1, :x), (2, ?)", "insert /* c */ into t(a, b) values (1, :x), (2, ?)"},
        Case{"update /* c */ t set a = 1, b = b + 1 where id = $1 order by c limit 1",
             "update /* c */ t set a = 1, b = b + 1 where id = $1 order by c asc limit 1"},
        Case{"delete /* c */ from db.t where a in ::ids", "delete /* c */ from db.t where a in ::ids"},
        Case{"set /* c */ autocommit = 1, names = 'utf8'", "set /* c */ autocommit = 1, names = 'utf8'"},
        Case{"select a from t union select b from u union all select c from v",
             "select a from t union select b from u union all select c from v"},
        Case{"select a from t minus select b from u except select c from v intersect select d from w",
             "select a from t minus select b from u except select c from v intersect select d from w"},
        Case{"select count(*), COUNT(DISTINCT a), f(), IF(a, 1, 2), values(b) from t",
             "select count(*), count(distinct a), f(), if(a, 1, 2), values(b) from t"},
        Case{"select case when a = 1 then 'x' when a = 2 then 'y' else 'z' end from t",
             "select case when a = 1 then 'x' when a = 2 then 'y' else 'z' end from t"},
        Case{"select CASE a WHEN b = 1 THEN 2 END", "select case a when b = 1 then 2 end"},
        Case{"select a from t where a between 1 and 2 and b not between 3 and 4",
             "select a from t where a between 1 and 2 and b not between 3 and 4"},
        Case{"select a from t where a is null or b is not null", "select a from t where a is null or b is not null"},
        Case{"select a from t where a like 'x%' and b not like 'y' and c not in (1, 2) and d in (select e from f)",
             "select a from t where a like 'x%' and b not like 'y' and c not in (1, 2) and d in (select e from f)"},
        Case{"select a from t where exists (select 1) and keyrange(1, 'z')",
             "select a from t where exists (select 1) and keyrange(1, 'z')"},
        Case{"select a from t where a <=> b and a <= b and a >= b and a < b and a > b",
             "select a from t where a <=> b and a <= b and a >= b and a < b and a > b"},
        Case{"select a & b | c ^ d + e - f * g / h % i << j >> k from t",
             "select a & b | c ^ d + e - f * g / h % i << j >> k from t"},
        Case{"select a from t use index (i1, I2) join u ignore index (j) join v force index (k)",
             "select a from t use index (i1, i2) join u ignore index (j) join v force index (k)"},
        Case{"select a from t as T1, (select 1) as s, (u join v using (x, y))",
             "select a from t as T1, (select 1) as s, (u join v using (x, y))"},
        Case{"select a from t group by a, b having count(*) > 1", "select a from t group by a, b having count(*) > 1"},
        Case{"select a from t for update", "select a from t for update"},
        Case{"SELECT a FROM t LOCK IN SHARE MODE", "select a from t lock in share mode"},
        Case{"insert into t (a) select b from u on duplicate key update a = values(a)",
             "insert into t(a) select b from u on duplicate key update a = values(a)"},
        Case{"insert into t values (select 1)", "insert into t values (select 1)"},
        Case{"select a from t where (a) = 1", "select a from t where (a) = 1"},
        Case{"select a from t where (a = 1 or b = 2) and not c = 3",
             "select a from t where (a = 1 or b = 2) and not c = 3"},
        Case{"create table if not exists db.t (a int)", "create table db"},
        Case{"create unique index i using btree on T (a)", "alter table T"},
        Case{"create view V as select 1", "create table v"}, Case{"alter ignore table t add x", "alter table t"},
        Case{"alter table t rename to u", "rename table t u"}, Case{"alter table t rename u", "rename table t u"},
        Case{"alter view v as select 2", "alter table v"}, Case{"rename table t to u", "rename table t u"},
        Case{"drop table if exists t", "drop table t"}, Case{"drop index i on t", "alter table t"},
        Case{"drop view if exists v", "drop table v"}, Case{"analyze table t", "alter table t"},
        Case{"SHOW FULL PROCESSLIST", "other"}, Case{"describe t", "other"}, Case{"explain select 1", "other"},
        Case{"select 0x1F, 0777, 1.5e-3, .5, 1., 1e", "select 0x1F, 0777, 1.5e-3, .5, 1., 1e"},
        Case{"select 5--3\n from t", "select 5 from t"}));

// The accept/reject table: every text here is rejected, with this message.
INSTANTIATE_TEST_SUITE_P(
    Rejected, CanonicalTest,
    ::testing::Values(
        Case{"select a from t;", "error: syntax error at position 17"},
        Case{"select a b c", "error: syntax error at position 13 near 'c'"},
        Case{"select a from t where a or b", "error: syntax error at position 27 near 'or'"},
        Case{"select a from t where active", "error: syntax error at position 30"},
        Case{"select a from t LOCK IN EXCLUSIVE MODE", "error: expecting share at position 39 near 'MODE'"},
        Case{"select a from t lock in share mood", "error: expecting mode at position 35 near 'mood'"},
        Case{"drop table t, u", "error: syntax error at position 14"},
        Case{"alter table db.t drop x", "error: syntax error at position 16"},
        Case{"select a from (t1, t2)", "error: syntax error at position 19"},
        Case{"select case a when 1 then 2 end", "error: syntax error at position 26 near 'then'"},
        Case{"", "error: syntax error at position 2"}, Case{"selec 1", "error: syntax error at position 6 near 'selec'"},
        Case{"select # from t", "error: syntax error at position 9 near '#'"},
        Case{"select 089 from t", "error: syntax error at position 11 near '089'"},
        Case{"select 'abc", "error: syntax error at position 13 near 'abc'"},
        Case{"select a from t where a = \xc3\xa9", "error: syntax error at position 28 near '\xc3'"},
        Case{"select a from t where a = 1 and", "error: syntax error at position 33"},
        Case{"update t set a = 1 limit", "error: syntax error at position 26"}));

// `insert … set a = 1, b = 2` must build the same tree as the column-list form: two columns and
// one row of two values. Equal printed text alone would not prove the shapes match.
TEST(ParseTest, InsertSetEqualsInsertValues) {
  EXPECT_EQ(Canonical("insert into t set a = 1, b = 2"), Canonical("insert into t (a, b) values (1, 2)"));
  Result<StatementPtr> r = Parse("insert into t set a = 1, b = 2");
  ASSERT_TRUE(r.ok());
  // The result of As is checked against null before use, since the node may be of another kind.
  const auto* ins = As<Insert>(r->get());
  ASSERT_NE(ins, nullptr);
  ASSERT_NE(ins->Columns, nullptr);
  EXPECT_EQ(ins->Columns->Exprs.size(), 2u);
  // Rows is a Values list whose elements are ValTuple rows; SET yields exactly one of them.
  const auto* rows = As<Values>(ins->Rows);
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(As<ValTuple>((*rows)[0])->Exprs.size(), 2u);
}

// `limit 5, 10` and `limit 10 offset 5` store the same offset 5 and row count 10. Only
// UseOffsetFormat tells them apart, which is what lets the printer restore the form that was
// written.
TEST(ParseTest, LimitFields) {
  struct {
    const char* sql;
    const char* offset;
    const char* rowcount;
    bool useOffset;
  } cases[] = {
      {"select a from t limit 5", nullptr, "5", false},
      {"select a from t limit 5, 10", "5", "10", false},
      {"select a from t limit 10 offset 5", "5", "10", true},
  };
  for (const auto& c : cases) {
    Result<StatementPtr> r = Parse(c.sql);
    ASSERT_TRUE(r.ok()) << c.sql;
    const Limit* l = As<Select>(r->get())->Limit;
    ASSERT_NE(l, nullptr);
    // With only a row count, Offset stays null rather than holding a zero.
    if (c.offset == nullptr) {
      EXPECT_EQ(l->Offset, nullptr);
    } else {
      EXPECT_EQ(As<NumVal>(l->Offset)->Value, c.offset);
    }
    EXPECT_EQ(As<NumVal>(l->Rowcount)->Value, c.rowcount);
    EXPECT_EQ(l->UseOffsetFormat, c.useOffset);
  }
}

// Two minus signs on 5 fold to the number "5" and one to "-5". Once parentheses intervene, as in
// `-(5)`, the sign stays a UnaryExpr.
TEST(ParseTest, SignsFoldIntoNumbers) {
  Result<StatementPtr> r = Parse("select - - 5, -5, -(5) from t");
  ASSERT_TRUE(r.ok());
  const SelectExprs& exprs = *As<Select>(r->get())->SelectExprs;
  EXPECT_EQ(As<NumVal>(As<NonStarExpr>(exprs[0])->Expr)->Value, "5");
  EXPECT_EQ(As<NumVal>(As<NonStarExpr>(exprs[1])->Expr)->Value, "-5");
  EXPECT_NE(As<UnaryExpr>(As<NonStarExpr>(exprs[2])->Expr), nullptr);
}

// Column names, function names and column aliases are lowered (ID → id, F → f, Y → y). The
// qualifier, the table name and the table alias keep their case (Users, Users, U).
TEST(ParseTest, NamesKeepOrLoseTheirCase) {
  Result<StatementPtr> r = Parse("select Users.ID, F(x) AS Y FROM Users U");
  ASSERT_TRUE(r.ok());
  const auto* sel = As<Select>(r->get());
  const auto* col = As<ColName>(As<NonStarExpr>((*sel->SelectExprs)[0])->Expr);
  EXPECT_EQ(col->Qualifier.text, "Users");
  EXPECT_EQ(col->Name.text, "id");
  const auto* fn = As<NonStarExpr>((*sel->SelectExprs)[1]);
  EXPECT_EQ(As<FuncExpr>(fn->Expr)->Name.text, "f");
  EXPECT_EQ(fn->As->As.text, "y");
  const auto* table = As<AliasedTableExpr>((*sel->From)[0]);
  EXPECT_EQ(As<TableName>(table->Expr)->Name.text, "Users");
  EXPECT_EQ(table->As->As.text, "U");
}

TEST(ParseTest, Grouping) {
  std::vector<StatementPtr> keep;  // the trees the checks below point into
  // The returned pointer points into the tree, so the StatementPtr must be pushed into keep before
  // r goes out of scope. Otherwise the tree is freed with its last pointer and the checks read
  // freed memory.
  auto first = [&](const char* sql) {
    Result<StatementPtr> r = Parse(sql);
    EXPECT_TRUE(r.ok()) << sql;
    keep.push_back(*r);
    return As<NonStarExpr>((*As<Select>(r->get())->SelectExprs)[0])->Expr;
  };
  // a | (b & c)
  EXPECT_EQ(As<BinaryExpr>(first("select a | b & c"))->Operator, "|");
  // a + (b << c)
  EXPECT_EQ(As<BinaryExpr>(first("select a + b << c"))->Operator, "+");
  // a * (b ^ c)
  EXPECT_EQ(As<BinaryExpr>(first("select a * b ^ c"))->Operator, "*");
  // (- a) ^ b
  EXPECT_EQ(As<BinaryExpr>(first("select - a ^ b"))->Operator, "^");
  // (a - b) - c
  const auto* sub = As<BinaryExpr>(first("select a - b - c"));
  // Subtraction groups from the left: the top node of `a - b - c` is the second minus, and its
  // Left is another minus.
  EXPECT_EQ(As<BinaryExpr>(sub->Left)->Operator, "-");

  auto from = [&](const char* sql) {
    Result<StatementPtr> r = Parse(sql);
    EXPECT_TRUE(r.ok()) << sql;
    keep.push_back(*r);
    return As<Select>(r->get())->From;
  };
  // (t1 JOIN t2) JOIN t3 ON x = y
  const auto* j = As<JoinTableExpr>((*from("select * from t1 join t2 join t3 on x = y"))[0]);
  ASSERT_NE(j, nullptr);
  EXPECT_NE(j->On, nullptr);
  EXPECT_NE(As<JoinTableExpr>(j->LeftExpr), nullptr);
  // t1 JOIN t2, t3
  EXPECT_EQ(from("select * from t1 join t2, t3")->size(), 2u);
  // the whole OR is the join condition
  const auto* on = As<JoinTableExpr>((*from("select * from t1 join t2 on a = 1 or b = 2"))[0]);
  // OR binds inside the ON condition, so On holds the whole OrExpr rather than only `a = 1`.
  EXPECT_NE(As<OrExpr>(on->On), nullptr);
  // USING belongs to the last join
  const auto* u = As<JoinTableExpr>((*from("select * from t1 join t2 join t3 using (x)"))[0]);
  // USING likewise goes to the outermost join, with the earlier join nested as its LeftExpr.
  EXPECT_NE(u->Using, nullptr);
  EXPECT_NE(As<JoinTableExpr>(u->LeftExpr), nullptr);
  // set operations group from the left
  Result<StatementPtr> r = Parse("select 1 union select 2 union select 3");
  ASSERT_TRUE(r.ok());
  // Three selects joined by UNION give a Union whose Left is itself a Union.
  EXPECT_NE(As<Union>(As<Union>(r->get())->Left), nullptr);
}

TEST(ParseTest, NestingLimit) {
  auto nested = [](int depth) {
    return "select " + std::string(depth, '(') + "1" + std::string(depth, ')') + " from t";
  };
  // 199 parentheses open at once is the deepest text accepted; one more fails.
  EXPECT_TRUE(Parse(nested(kMaxNesting - 1)).ok());
  Result<StatementPtr> r = Parse(nested(kMaxNesting));
  ASSERT_FALSE(r.ok());
  // The error reports position 208 for this 200-parenthesis text.
  EXPECT_EQ(r.error().message(), "max nesting level reached at position 208");
  // Parentheses closed in between do not add up.
  std::string flat = "select 1 from t where a in (1)";
  // The text ends up with 301 parenthesised lists, but each one closes before the next opens, so
  // at most one is open at any time and the limit is never reached.
  for (int i = 0; i < 300; ++i) flat += " or a in (1)";
  EXPECT_TRUE(Parse(flat).ok());
}

// Parse copies the text into the tree's arena, so overwriting the caller's string with 'x'
// characters must leave the printed tree unchanged.
TEST(ParseTest, TreeOutlivesTheText) {
  std::string text = "select a, 'b' from t where c = :d";
  Result<StatementPtr> r = Parse(text);
  ASSERT_TRUE(r.ok());
  std::string expected = String(**r);
  text.assign(text.size(), 'x');
  EXPECT_EQ(String(**r), expected);
}

// Limits turns a Limit node into values. A missing clause or missing offset gives empty values.
// Numbers are read with their base prefix, so 0x10 becomes 16 and 010 becomes 8. Placeholders such
// as `:o` and `?` are kept as text.
TEST(LimitsTest, Values) {
  struct {
    const char* sql;
    LimitValue offset;
    LimitValue rowcount;
  } ok[] = {
      {"select a from t", {}, {}},
      {"select a from t limit 10", {}, int64_t{10}},
      {"select a from t limit 0x10, 010", int64_t{16}, int64_t{8}},
      {"select a from t limit :o, :r", std::string(":o"), std::string(":r")},
      {"select a from t limit ? offset 3", int64_t{3}, std::string("?")},
  };
  for (const auto& c : ok) {
    Result<StatementPtr> r = Parse(c.sql);
    ASSERT_TRUE(r.ok()) << c.sql;
    // For `select a from t` the Limit is null, and Limits still succeeds with both values empty.
    Result<LimitValues> v = Limits(As<Select>(r->get())->Limit);
    ASSERT_TRUE(v.ok()) << c.sql << ": " << v.error().message();
    EXPECT_EQ(v->Offset, c.offset) << c.sql;
    EXPECT_EQ(v->Rowcount, c.rowcount) << c.sql;
  }
  // Each of these texts parses; the refusal comes from Limits. It rejects negative numbers,
  // non-integers, values beyond 64 bits, and any node that is neither a number nor a placeholder.
  // The message names whether the offset or the row count was at fault.
  struct {
    const char* sql;
    const char* error;
  } bad[] = {
      {"select a from t limit -1", "negative limit: -1"},
      {"select a from t limit -2, 1", "negative offset: -2"},
      {"select a from t limit 1.5", "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"select a from t limit 99999999999999999999", "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"select a from t limit b", "unexpected node for rowcount: ColName{b}"},
      {"select a from t limit 'x', 1", "unexpected node for offset: StrVal{'x'}"},
  };
  for (const auto& c : bad) {
    Result<StatementPtr> r = Parse(c.sql);
    // Parsing must succeed here, so that a failure below is attributed to Limits and not to the
    // grammar.
    ASSERT_TRUE(r.ok()) << c.sql;
    Result<LimitValues> v = Limits(As<Select>(r->get())->Limit);
    ASSERT_FALSE(v.ok()) << c.sql;
    EXPECT_EQ(v.error().message(), c.error);
  }
}

// IsAggregate picks out COUNT and group_concat, whatever case they are written in, while concat is
// an ordinary function despite the similar name.
TEST(ParseTest, AggregateFunctions) {
  Result<StatementPtr> r = Parse("select COUNT(a), group_concat(b), concat(c)");
  ASSERT_TRUE(r.ok());
  const SelectExprs& e = *As<Select>(r->get())->SelectExprs;
  EXPECT_TRUE(As<FuncExpr>(As<NonStarExpr>(e[0])->Expr)->IsAggregate());
  EXPECT_TRUE(As<FuncExpr>(As<NonStarExpr>(e[1])->Expr)->IsAggregate());
  EXPECT_FALSE(As<FuncExpr>(As<NonStarExpr>(e[2])->Expr)->IsAggregate());
}

}  // namespace
}  // namespace moonquill::agent::graph::sqlparser
