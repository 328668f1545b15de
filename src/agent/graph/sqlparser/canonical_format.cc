// The canonical print of every node type. Children are written with "%v" so
// that a node formatter sees each of them; nothing here recurses.
#include "agent/graph/sqlparser/syntax_tree.h"
#include "agent/graph/sqlparser/tracked_buffer.h"

namespace moonquill::agent::graph::sqlparser {

namespace {

// The elements, the first preceded by `first` and the others by ", ".
template <typename List>
void FormatPrefixed(TrackedBuffer& buf, const List& list, std::string_view first = {}) {
  // An empty list prints nothing, not even `first`. Otherwise `first` (empty by default) precedes
  // the first item and ", " each later one, e.g. " order by b asc, c desc".
  std::string_view prefix = first;
  for (const auto* item : list) {
    buf.Myprintf("%s%v", prefix, item);
    prefix = ", ";
  }
}

void FormatSelect(TrackedBuffer& buf, const Select& n) {
  // With no FROM list only comments, distinct and select expressions are printed. Any where, group
  // by, order by or limit is dropped, so "SELECT :a, :b" gives "select :a, :b".
  if (n.From == nullptr || n.From->empty()) {
    buf.Myprintf("select %v%s%v", n.Comments, n.Distinct, n.SelectExprs);
    return;
  }
  // No blanks go between the parts after "from": Where, GroupBy, OrderBy, Limit and OnDup each
  // print their own leading blank, and each comment prints its own trailing one.
  buf.Myprintf("select %v%s%v from %v%v%v%v%v%v%s", n.Comments, n.Distinct, n.SelectExprs, n.From, n.Where,
               n.GroupBy, n.Having, n.OrderBy, n.Limit, n.Lock);
}

void FormatDDL(TrackedBuffer& buf, const DDL& n) {
  // "create" prints only the new name, so column definitions never appear. "rename" prints the old
  // table and then the new name, and every other action prints just the table.
  if (n.Action == "create") {
    buf.Myprintf("%s table %v", n.Action, n.NewName);
  } else if (n.Action == "rename") {
    buf.Myprintf("%s table %v %v", n.Action, n.Table, n.NewName);
  } else {
    buf.Myprintf("%s table %v", n.Action, n.Table);
  }
}

void FormatJoin(TrackedBuffer& buf, const JoinTableExpr& n) {
  buf.Myprintf("%v %s %v", n.LeftExpr, n.Join, n.RightExpr);
  // ON is checked first, so if both are set only ON is printed.
  if (n.On != nullptr) {
    buf.Myprintf(" on %v", n.On);
  } else if (n.Using != nullptr) {
    buf.Myprintf(" using %v", n.Using);
  }
}

void FormatIndexHints(TrackedBuffer& buf, const IndexHints& n) {
  buf.Myprintf(" %s index ", n.Type);
  // The first prefix opens the parenthesis, and later prefixes separate names with ", ".
  std::string_view prefix = "(";
  for (SQLName name : n.Indexes) {
    buf.Myprintf("%s%v", prefix, name);
    prefix = ", ";
  }
  buf.Myprintf(")");
}

void FormatUnary(TrackedBuffer& buf, const UnaryExpr& n) {
  // A blank keeps "- -a" from printing as a comment.
  if (n.Expr != nullptr && n.Expr->kind == NodeKind::kUnaryExpr) {
    buf.Myprintf("%c %v", n.Operator, n.Expr);
  } else {
    buf.Myprintf("%c%v", n.Operator, n.Expr);
  }
}

void FormatCase(TrackedBuffer& buf, const CaseExpr& n) {
  buf.Myprintf("case ");
  if (n.Expr != nullptr) buf.Myprintf("%v ", n.Expr);
  // Each part ends in a blank before the next, e.g. "case when a = 1 then 'x' end".
  for (const When* when : n.Whens) buf.Myprintf("%v ", when);
  if (n.Else != nullptr) buf.Myprintf("else %v ", n.Else);
  buf.Myprintf("end");
}

void FormatLimit(TrackedBuffer& buf, const Limit& n) {
  buf.Myprintf(" limit ");
  // UseOffsetFormat chooses the form. Without it the offset comes first ("limit 5, 10"), and with
  // it the offset follows ("limit 10 offset 5").
  if (n.Offset != nullptr && !n.UseOffsetFormat) buf.Myprintf("%v, ", n.Offset);
  buf.Myprintf("%v", n.Rowcount);
  if (n.Offset != nullptr && n.UseOffsetFormat) buf.Myprintf(" offset %v", n.Offset);
}

// An unchecked downcast; it is correct only because each switch case pairs the kind with its own
// node type.
template <typename T>
const T& Cast(const SQLNode& n) {
  return static_cast<const T&>(n);
}

}  // namespace

void SQLNode::Format(TrackedBuffer& buf) const {
  // Every case returns or ends the function. Myprintf must return void for the `return
  // buf.Myprintf(...)` forms to compile in this void method.
  switch (kind) {
    case NodeKind::kSelect:
      return FormatSelect(buf, Cast<Select>(*this));
    case NodeKind::kUnion: {
      const auto& n = Cast<Union>(*this);
      return buf.Myprintf("%v %s %v", n.Left, n.Type, n.Right);
    }
    case NodeKind::kInsert: {
      const auto& n = Cast<Insert>(*this);
      return buf.Myprintf("insert %vinto %v%v %v%v", n.Comments, n.Table, n.Columns, n.Rows, n.OnDup);
    }
    case NodeKind::kUpdate: {
      const auto& n = Cast<Update>(*this);
      return buf.Myprintf("update %v%v set %v%v%v%v", n.Comments, n.Table, n.Exprs, n.Where, n.OrderBy, n.Limit);
    }
    case NodeKind::kDelete: {
      const auto& n = Cast<Delete>(*this);
      return buf.Myprintf("delete %vfrom %v%v%v%v", n.Comments, n.Table, n.Where, n.OrderBy, n.Limit);
    }
    case NodeKind::kSet: {
      const auto& n = Cast<Set>(*this);
      return buf.Myprintf("set %v%v", n.Comments, n.Exprs);
    }
    case NodeKind::kDDL:
      return FormatDDL(buf, Cast<DDL>(*this));
    case NodeKind::kOther:
      return buf.Myprintf("other");
    case NodeKind::kComments:
      for (std::string_view c : Cast<Comments>(*this)) buf.Myprintf("%s ", c);
      return;
    case NodeKind::kSelectExprs:
      return FormatPrefixed(buf, Cast<SelectExprs>(*this));
    case NodeKind::kValExprs:
      return FormatPrefixed(buf, Cast<ValExprs>(*this));
    case NodeKind::kTableExprs:
      return FormatPrefixed(buf, Cast<TableExprs>(*this));
    case NodeKind::kUpdateExprs:
      return FormatPrefixed(buf, Cast<UpdateExprs>(*this));
    case NodeKind::kColumns:
      return buf.Myprintf("(%v)", Cast<Columns>(*this).Exprs);
    case NodeKind::kStarExpr: {
      const auto& n = Cast<StarExpr>(*this);
      if (!n.TableName.empty()) buf.Myprintf("%v.", n.TableName);
      return buf.Myprintf("*");
    }
    case NodeKind::kNonStarExpr: {
      const auto& n = Cast<NonStarExpr>(*this);
      buf.Myprintf("%v", n.Expr);
      if (n.As != nullptr) buf.Myprintf(" %v", n.As);
      return;
    }
    case NodeKind::kAsExpr: {
      const auto& n = Cast<AsExpr>(*this);
      // UseAsFormat decides between "a as x" and the bare "a x".
      if (n.UseAsFormat) return buf.Myprintf("as %v", n.As);
      return buf.Myprintf("%v", n.As);
    }
    case NodeKind::kAliasedTableExpr: {
      const auto& n = Cast<AliasedTableExpr>(*this);
      buf.Myprintf("%v", n.Expr);
      if (n.As != nullptr) buf.Myprintf(" %v", n.As);
      if (n.Hints != nullptr) buf.Myprintf("%v", n.Hints);
      return;
    }
    case NodeKind::kTableName: {
      const auto& n = Cast<TableName>(*this);
      if (!n.Qualifier.empty()) buf.Myprintf("%v.", n.Qualifier);
      return buf.Myprintf("%v", n.Name);
    }
    case NodeKind::kColName: {
      const auto& n = Cast<ColName>(*this);
      if (!n.Qualifier.empty()) buf.Myprintf("%v.", n.Qualifier);
      return buf.Myprintf("%v", n.Name);
    }
    case NodeKind::kParenTableExpr:
      return buf.Myprintf("(%v)", Cast<ParenTableExpr>(*this).Expr);
    case NodeKind::kParenBoolExpr:
      return buf.Myprintf("(%v)", Cast<ParenBoolExpr>(*this).Expr);
    case NodeKind::kSubquery:
      return buf.Myprintf("(%v)", Cast<Subquery>(*this).Select);
    case NodeKind::kJoinTableExpr:
      return FormatJoin(buf, Cast<JoinTableExpr>(*this));
    case NodeKind::kIndexHints:
      return FormatIndexHints(buf, Cast<IndexHints>(*this));
    case NodeKind::kWhere: {
      const auto& n = Cast<Where>(*this);
      // A Where with no expression prints nothing, so Select can always pass it. Type supplies the
      // keyword.
      if (n.Expr == nullptr) return;
      return buf.Myprintf(" %s %v", n.Type, n.Expr);
    }
    case NodeKind::kAndExpr: {
      const auto& n = Cast<AndExpr>(*this);
      return buf.Myprintf("%v and %v", n.Left, n.Right);
    }
    case NodeKind::kOrExpr: {
      const auto& n = Cast<OrExpr>(*this);
      return buf.Myprintf("%v or %v", n.Left, n.Right);
    }
    case NodeKind::kNotExpr:
      return buf.Myprintf("not %v", Cast<NotExpr>(*this).Expr);
    case NodeKind::kComparisonExpr: {
      const auto& n = Cast<ComparisonExpr>(*this);
      return buf.Myprintf("%v %s %v", n.Left, n.Operator, n.Right);
    }
    case NodeKind::kRangeCond: {
      const auto& n = Cast<RangeCond>(*this);
      return buf.Myprintf("%v %s %v and %v", n.Left, n.Operator, n.From, n.To);
    }
    case NodeKind::kNullCheck: {
      const auto& n = Cast<NullCheck>(*this);
      return buf.Myprintf("%v %s", n.Expr, n.Operator);
    }
    case NodeKind::kExistsExpr:
      return buf.Myprintf("exists %v", Cast<ExistsExpr>(*this).Subquery);
    case NodeKind::kKeyrangeExpr: {
      const auto& n = Cast<KeyrangeExpr>(*this);
      return buf.Myprintf("keyrange(%v, %v)", n.Start, n.End);
    }
    case NodeKind::kStrVal:
      // String literals are written through WriteSQLString and numbers raw. The anonymising
      // printer catches both kinds before they reach this method.
      return buf.WriteSQLString(Cast<StrVal>(*this).Value);
    case NodeKind::kNumVal:
      return buf.WriteString(Cast<NumVal>(*this).Value);
    case NodeKind::kValArg:
      return buf.WriteArg(Cast<ValArg>(*this).Value);
    case NodeKind::kListArg:
      return buf.WriteArg(Cast<ListArg>(*this).Value);
    case NodeKind::kNullVal:
      return buf.Myprintf("null");
    case NodeKind::kValTuple:
      return buf.Myprintf("(%v)", Cast<ValTuple>(*this).Exprs);
    case NodeKind::kBinaryExpr: {
      const auto& n = Cast<BinaryExpr>(*this);
      return buf.Myprintf("%v %s %v", n.Left, n.Operator, n.Right);
    }
    case NodeKind::kUnaryExpr:
      return FormatUnary(buf, Cast<UnaryExpr>(*this));
    case NodeKind::kFuncExpr: {
      const auto& n = Cast<FuncExpr>(*this);
      // DISTINCT goes inside the parentheses, e.g. "count(distinct a)". With no arguments this
      // prints "f()".
      return buf.Myprintf("%s(%s%v)", n.Name, n.Distinct ? "distinct " : "", n.Exprs);
    }
    case NodeKind::kCaseExpr:
      return FormatCase(buf, Cast<CaseExpr>(*this));
    case NodeKind::kWhen: {
      const auto& n = Cast<When>(*this);
      return buf.Myprintf("when %v then %v", n.Cond, n.Val);
    }
    case NodeKind::kGroupBy:
      // The leading blank and keyword travel in `first`, so an empty GROUP BY or ORDER BY prints
      // nothing at all.
      return FormatPrefixed(buf, Cast<GroupBy>(*this), " group by ");
    case NodeKind::kOrderBy:
      return FormatPrefixed(buf, Cast<OrderBy>(*this), " order by ");
    case NodeKind::kOrder: {
      const auto& n = Cast<Order>(*this);
      return buf.Myprintf("%v %s", n.Expr, n.Direction);
    }
    case NodeKind::kLimit:
      return FormatLimit(buf, Cast<Limit>(*this));
    case NodeKind::kValues:
      // Each row is a ValTuple that prints its own parentheses, giving "values (1, 'x'), (2,
      // 'y')".
      return FormatPrefixed(buf, Cast<Values>(*this), "values ");
    case NodeKind::kUpdateExpr: {
      const auto& n = Cast<UpdateExpr>(*this);
      return buf.Myprintf("%v = %v", n.Name, n.Expr);
    }
    case NodeKind::kOnDup:
      return buf.Myprintf(" on duplicate key update %v", Cast<OnDup>(*this).Exprs);
  }
}

std::string String(const SQLNode& node) {
  // Unlike AnonymousString, no node formatter is passed, so the text is built without the
  // anonymising hook.
  TrackedBuffer buf(nullptr, 128);
  buf.Myprintf("%v", node);
  return buf.String();
}

}  // namespace moonquill::agent::graph::sqlparser
