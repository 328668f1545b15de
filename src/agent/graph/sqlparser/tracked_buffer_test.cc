/*
 * Exercises TrackedBuffer on syntax-tree nodes built in an Arena: the order of text around
 * children, literal and name encoding, bind-location offsets, node formatters that replace or wrap
 * children, and trees deep enough to need the work list. TreeTest's helpers allocate every node in
 * arena_, which owns them for the test. The last two tests check list growth in the arena and
 * FuncExpr's aggregate names.
 */
#include "agent/graph/sqlparser/tracked_buffer.h"

#include <string>

#include <gtest/gtest.h>

#include "agent/graph/sqlparser/arena.h"
#include "agent/graph/sqlparser/syntax_tree.h"

namespace moonquill::agent::graph::sqlparser {
namespace {

class TreeTest : public ::testing::Test {
 protected:
  // The qualifier defaults to empty; with one, as in TextAfterAChildFollowsTheChild, the column
  // prints as T.`select`.
  const ColName* Col(std::string_view name, std::string_view qualifier = {}) {
    auto* c = arena_.New<ColName>();
    c->Name = {name};
    c->Qualifier = {qualifier};
    return c;
  }
  const NumVal* Num(std::string_view v) {
    auto* n = arena_.New<NumVal>();
    n->Value = v;
    return n;
  }
  const StrVal* Str(std::string_view v) {
    auto* n = arena_.New<StrVal>();
    n->Value = v;
    return n;
  }
  const ComparisonExpr* Cmp(const ValExpr* l, std::string_view op, const ValExpr* r) {
    auto* c = arena_.New<ComparisonExpr>();
    c->Left = l;
    c->Operator = op;
    c->Right = r;
    return c;
  }

  Arena arena_;
};

TEST_F(TreeTest, TextAfterAChildFollowsTheChild) {
  auto* tuple = arena_.New<ValTuple>();
  tuple->Exprs.items.Append(arena_, Num("1"));
  tuple->Exprs.items.Append(arena_, Str("x'y"));
  tuple->Exprs.items.Append(arena_, Col("select", "T"));
  // The three children print in order with the separators written after each; the string's quote
  // comes out as \' and the keyword column name gets backquotes.
  EXPECT_EQ(String(*tuple), "(1, 'x\\'y', T.`select`)");
}

TEST_F(TreeTest, StringsUseTheLiteralEncoding) {
  // The length is given explicitly because the literal starts with a NUL byte; each of the ten
  // bytes maps to its escape, e.g. \x1a becomes \Z while z passes unchanged.
  EXPECT_EQ(String(*Str(std::string_view("\0'\"\b\n\r\t\x1a\\z", 10))), "'\\0\\'\\\"\\b\\n\\r\\t\\Z\\\\z'");
}

TEST_F(TreeTest, UnaryOnUnaryKeepsABlank) {
  auto* inner = arena_.New<UnaryExpr>();
  inner->Operator = '-';
  inner->Expr = Col("a");
  auto* outer = arena_.New<UnaryExpr>();
  outer->Operator = '-';
  outer->Expr = inner;
  // Nested negation keeps a blank between the operators; a single one has none.
  EXPECT_EQ(String(*outer), "- -a");
  EXPECT_EQ(String(*inner), "-a");
}

TEST_F(TreeTest, BindVariablesAreTracked) {
  auto* arg = arena_.New<ValArg>();
  arg->Value = ":id";
  TrackedBuffer buf;
  // Traced: "a = " is 4 bytes and "b = " brings the offset to 8; ":id" is 3 long and is the only
  // bind location.
  buf.Myprintf("%v = %v", Col("a"), Cmp(Col("b"), "=", arg));
  EXPECT_EQ(buf.String(), "a = b = :id");
  ASSERT_EQ(buf.BindLocations().size(), 1u);
  EXPECT_EQ(buf.BindLocations()[0].offset, 8u);
  EXPECT_EQ(buf.BindLocations()[0].length, 3u);
}

// A printer that replaces literals: the way another printer takes over.
TEST_F(TreeTest, NodeFormatterReplacesChildren) {
  auto* where = arena_.New<Where>();
  where->Type = "where";
  where->Expr = Cmp(Col("a"), "=", Str("secret"));
  std::string seen;
  // The formatter sees every node, the root Where included, in the order they are reached. It
  // replaces literals and lets every other node fall back to its own Format.
  TrackedBuffer buf([&](TrackedBuffer& b, const SQLNode& node) {
    seen += std::string(KindName(node.kind)) + " ";
    if (node.kind == NodeKind::kStrVal || node.kind == NodeKind::kNumVal) {
      b.WriteString("?");
      return;
    }
    node.Format(b);
  });
  buf.Myprintf("%v", where);
  // The leading blank comes from Where's own format.
  EXPECT_EQ(buf.String(), " where a = ?");
  EXPECT_EQ(seen, "Where ComparisonExpr ColName StrVal ");
}

TEST_F(TreeTest, FormatterMayWriteAroundScheduledChildren) {
  auto* tuple = arena_.New<ValTuple>();
  for (const char* v : {"1", "2", "3"}) tuple->Exprs.items.Append(arena_, Num(v));
  // For the list node the formatter writes its own brackets and separators around WriteNode calls.
  // The last text is longer than an Item's 16-byte inline room.
  TrackedBuffer buf([](TrackedBuffer& b, const SQLNode& node) {
    if (node.kind != NodeKind::kValExprs) return node.Format(b);
    const auto& list = static_cast<const ValExprs&>(node);
    b.WriteString("[");
    for (const ValExpr* e : list) {
      b.WriteNode(e);
      b.WriteByte(';');
    }
    b.Myprintf("%s]", std::string("a long text that does not fit an item"));
  });
  buf.Myprintf("%v", tuple);
  // Each ';' lands after the child written before it, and the closing text after the last child.
  EXPECT_EQ(buf.String(), "([1;2;3;a long text that does not fit an item])");
}

TEST_F(TreeTest, NamesAreQuotedWhenTheySpellAKeyword) {
  TrackedBuffer buf;
  // "Select" is expected quoted despite its case, "share" and "t" unquoted, and the %s name as it
  // is.
  buf.Myprintf("%v %v %v %s", SQLName{"Select"}, SQLName{"share"}, SQLName{"t"}, SQLName{"from"});
  EXPECT_EQ(buf.String(), "`Select` share t from");
}

TEST_F(TreeTest, CharactersAreWrittenInUtf8) {
  TrackedBuffer buf;
  // 'a' is one byte; U+00E9 becomes the two bytes C3 A9.
  buf.Myprintf("%c%c", 'a', U'\u00e9');
  EXPECT_EQ(buf.String(), "a\xc3\xa9");
}

TEST_F(TreeTest, NullChildrenPrintNothing) {
  auto* sel = arena_.New<Select>();
  auto* exprs = arena_.New<SelectExprs>();
  // Only the select expressions are set; every other child pointer stays null and adds nothing.
  exprs->items.Append(arena_, arena_.New<StarExpr>());
  sel->SelectExprs = exprs;
  EXPECT_EQ(String(*sel), "select *");
}

// Deep trees print from a work list, not from the machine stack.
TEST_F(TreeTest, DeepTreesPrint) {
  // 100000 nested ORs lie far past kMaxDirectDepth, so most of the chain prints from the work
  // list.
  const int kTerms = 100000;
  const BoolExpr* chain = Cmp(Col("a"), "=", Num("0"));
  for (int i = 1; i < kTerms; ++i) {
    auto* o = arena_.New<OrExpr>();
    o->Left = chain;
    o->Right = Cmp(Col("a"), "=", Num("1"));
    chain = o;
  }
  std::string text = String(*chain);
  // The innermost "a = 0" gives 5 bytes and each of the 99999 OR levels adds " or a = 1", 9 bytes.
  EXPECT_EQ(text.size(), 5u + (kTerms - 1) * 9u);
  EXPECT_EQ(text.substr(0, 14), "a = 0 or a = 1");

  const BoolExpr* nots = Cmp(Col("a"), "=", Num("0"));
  for (int i = 0; i < 50000; ++i) {
    auto* n = arena_.New<NotExpr>();
    n->Expr = nots;
    nots = n;
  }
  // Each NOT adds "not ", 4 bytes, to the comparison's 5: 200005 in all.
  EXPECT_EQ(String(*nots).size(), 50000u * 4 + 5);
}

TEST_F(TreeTest, ListsGrowInTheArena) {
  auto* list = arena_.New<ValExprs>();
  for (int i = 0; i < 1000; ++i) {
    list->items.Append(arena_, Num("7"));
    arena_.New<NullVal>();  // interleaved allocations force copies
  }
  // After 1000 appends, each followed by an unrelated allocation, all entries still read back as
  // "7".
  EXPECT_EQ(list->size(), 1000u);
  for (const ValExpr* e : *list) ASSERT_EQ(As<NumVal>(e)->Value, "7");
}

TEST_F(TreeTest, AggregateNames) {
  // Every name here is expected to count as an aggregate; "concat" below is expected not to.
  for (const char* name : {"avg", "bit_and", "bit_or", "bit_xor", "count", "group_concat", "max", "min", "std",
                           "stddev_pop", "stddev_samp", "stddev", "sum", "var_pop", "var_samp", "variance"}) {
    FuncExpr f;
    f.Name = {name};
    EXPECT_TRUE(f.IsAggregate()) << name;
  }
  FuncExpr other;
  other.Name = {"concat"};
  EXPECT_FALSE(other.IsAggregate());
}

}  // namespace
}  // namespace moonquill::agent::graph::sqlparser
