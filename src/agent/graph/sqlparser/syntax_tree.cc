/*
 * Names each node kind, and sorts nodes into their families by kind alone; a kind can belong to
 * several families, as Subquery belongs to ValExpr, SimpleTableExpr, ColTuple and RowTuple. Also
 * checks for aggregate function names, and turns a Limit node into an offset and a row count.
 * Limits calls LimitPart on the offset first and then on the row count, and returns the first
 * error it meets.
 */
#include "agent/graph/sqlparser/syntax_tree.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.h"

namespace moonquill::agent::graph::sqlparser {

// Every enumerator has a case. The "?" after the switch covers a kind value outside the
// enumerators, such as one made by a cast.
std::string_view KindName(NodeKind kind) noexcept {
  switch (kind) {
    case NodeKind::kSelect: return "Select";
    case NodeKind::kUnion: return "Union";
    case NodeKind::kInsert: return "Insert";
    case NodeKind::kUpdate: return "Update";
    case NodeKind::kDelete: return "Delete";
    case NodeKind::kSet: return "Set";
    case NodeKind::kDDL: return "DDL";
    case NodeKind::kOther: return "Other";
    case NodeKind::kComments: return "Comments";
    case NodeKind::kSelectExprs: return "SelectExprs";
    case NodeKind::kColumns: return "Columns";
    case NodeKind::kStarExpr: return "StarExpr";
    case NodeKind::kNonStarExpr: return "NonStarExpr";
    case NodeKind::kAsExpr: return "AsExpr";
    case NodeKind::kTableExprs: return "TableExprs";
    case NodeKind::kAliasedTableExpr: return "AliasedTableExpr";
    case NodeKind::kTableName: return "TableName";
    case NodeKind::kParenTableExpr: return "ParenTableExpr";
    case NodeKind::kJoinTableExpr: return "JoinTableExpr";
    case NodeKind::kIndexHints: return "IndexHints";
    case NodeKind::kWhere: return "Where";
    case NodeKind::kAndExpr: return "AndExpr";
    case NodeKind::kOrExpr: return "OrExpr";
    case NodeKind::kNotExpr: return "NotExpr";
    case NodeKind::kParenBoolExpr: return "ParenBoolExpr";
    case NodeKind::kComparisonExpr: return "ComparisonExpr";
    case NodeKind::kRangeCond: return "RangeCond";
    case NodeKind::kNullCheck: return "NullCheck";
    case NodeKind::kExistsExpr: return "ExistsExpr";
    case NodeKind::kKeyrangeExpr: return "KeyrangeExpr";
    case NodeKind::kStrVal: return "StrVal";
    case NodeKind::kNumVal: return "NumVal";
    case NodeKind::kValArg: return "ValArg";
    case NodeKind::kNullVal: return "NullVal";
    case NodeKind::kColName: return "ColName";
    case NodeKind::kValTuple: return "ValTuple";
    case NodeKind::kValExprs: return "ValExprs";
    case NodeKind::kSubquery: return "Subquery";
    case NodeKind::kListArg: return "ListArg";
    case NodeKind::kBinaryExpr: return "BinaryExpr";
    case NodeKind::kUnaryExpr: return "UnaryExpr";
    case NodeKind::kFuncExpr: return "FuncExpr";
    case NodeKind::kCaseExpr: return "CaseExpr";
    case NodeKind::kWhen: return "When";
    case NodeKind::kGroupBy: return "GroupBy";
    case NodeKind::kOrderBy: return "OrderBy";
    case NodeKind::kOrder: return "Order";
    case NodeKind::kLimit: return "Limit";
    case NodeKind::kValues: return "Values";
    case NodeKind::kUpdateExprs: return "UpdateExprs";
    case NodeKind::kOnDup: return "OnDup";
    case NodeKind::kUpdateExpr: return "UpdateExpr";
  }
  return "?";
}

// The eight statement kinds are Select, Union, Insert, Update, Delete, Set, DDL and Other.
bool IsStatement(const SQLNode& n) noexcept {
  switch (n.kind) {
    case NodeKind::kSelect:
    case NodeKind::kUnion:
    case NodeKind::kInsert:
    case NodeKind::kUpdate:
    case NodeKind::kDelete:
    case NodeKind::kSet:
    case NodeKind::kDDL:
    case NodeKind::kOther:
      return true;
    default:
      return false;
  }
}

bool IsSelectStatement(const SQLNode& n) noexcept {
  return n.kind == NodeKind::kSelect || n.kind == NodeKind::kUnion;
}

// An insert's rows are either a select statement or a VALUES list.
bool IsInsertRows(const SQLNode& n) noexcept { return IsSelectStatement(n) || n.kind == NodeKind::kValues; }

bool IsSelectExpr(const SQLNode& n) noexcept {
  return n.kind == NodeKind::kStarExpr || n.kind == NodeKind::kNonStarExpr;
}

bool IsTableExpr(const SQLNode& n) noexcept {
  return n.kind == NodeKind::kAliasedTableExpr || n.kind == NodeKind::kParenTableExpr ||
         n.kind == NodeKind::kJoinTableExpr;
}

bool IsSimpleTableExpr(const SQLNode& n) noexcept {
  return n.kind == NodeKind::kTableName || n.kind == NodeKind::kSubquery;
}

bool IsBoolExpr(const SQLNode& n) noexcept {
  switch (n.kind) {
    case NodeKind::kAndExpr:
    case NodeKind::kOrExpr:
    case NodeKind::kNotExpr:
    case NodeKind::kParenBoolExpr:
    case NodeKind::kComparisonExpr:
    case NodeKind::kRangeCond:
    case NodeKind::kNullCheck:
    case NodeKind::kExistsExpr:
    case NodeKind::kKeyrangeExpr:
      return true;
    default:
      return false;
  }
}

// ValTuple is a value, but the bare ValExprs list it holds is not.
bool IsValExpr(const SQLNode& n) noexcept {
  switch (n.kind) {
    case NodeKind::kStrVal:
    case NodeKind::kNumVal:
    case NodeKind::kValArg:
    case NodeKind::kNullVal:
    case NodeKind::kColName:
    case NodeKind::kValTuple:
    case NodeKind::kSubquery:
    case NodeKind::kListArg:
    case NodeKind::kBinaryExpr:
    case NodeKind::kUnaryExpr:
    case NodeKind::kFuncExpr:
    case NodeKind::kCaseExpr:
      return true;
    default:
      return false;
  }
}

bool IsExpr(const SQLNode& n) noexcept { return IsBoolExpr(n) || IsValExpr(n); }

// ListArg is a ColTuple but not a RowTuple; the two families differ only in that kind.
bool IsColTuple(const SQLNode& n) noexcept {
  return n.kind == NodeKind::kValTuple || n.kind == NodeKind::kSubquery || n.kind == NodeKind::kListArg;
}

bool IsRowTuple(const SQLNode& n) noexcept {
  return n.kind == NodeKind::kValTuple || n.kind == NodeKind::kSubquery;
}

bool FuncExpr::IsAggregate() const noexcept {
  // The search compares exact bytes, so a name matches only if its text is already lower case; for
  // example, "MAX" as stored would not match.
  static constexpr std::array<std::string_view, 16> kAggregates = {
      "avg",         "bit_and",     "bit_or", "bit_xor", "count", "group_concat", "max",     "min",
      "std",         "stddev",      "stddev_pop", "stddev_samp", "sum", "var_pop", "var_samp", "variance",
  };
  return std::find(kAggregates.begin(), kAggregates.end(), Name.text) != kAggregates.end();
}

namespace {

// A null child means the part is absent, a bind variable yields its text, and a number yields its
// value. `what` names the part in the unexpected-node message, and `negative` names it in the
// negative-value message.
Result<LimitValue> LimitPart(const ValExpr* node, std::string_view what, std::string_view negative) {
  if (node == nullptr) return LimitValue{};
  if (const auto* arg = As<ValArg>(node)) return LimitValue{std::string(arg->Value)};
  if (const auto* num = As<NumVal>(node)) {
    // ParseInt with base 0 reads the base from the prefix, so "0x10" gives 16 and "017" gives 15.
    // The 64 bounds the value to int64_t.
    Result<int64_t> v = ParseInt(num->Value, 0, 64);
    if (!v.ok()) return v.error();
    // The check is needed because a NumVal may hold a folded sign, as in "-5".
    if (*v < 0) return Error(fmt::format("negative {}: {}", negative, *v));
    return LimitValue{*v};
  }
  // The doubled braces print literal braces around the node's text, as in "unexpected node for
  // offset: ColName{a}".
  return Error(fmt::format("unexpected node for {}: {}{{{}}}", what, KindName(node->kind), String(*node)));
}

}  // namespace

Result<LimitValues> Limits(const Limit* limit) {
  if (limit == nullptr) return LimitValues{};
  // The offset is checked first, so it is the one reported when both parts are bad.
  Result<LimitValue> offset = LimitPart(limit->Offset, "offset", "offset");
  if (!offset.ok()) return offset.error();
  Result<LimitValue> rowcount = LimitPart(limit->Rowcount, "rowcount", "limit");
  if (!rowcount.ok()) return rowcount.error();
  return LimitValues{std::move(*offset), std::move(*rowcount)};
}

}  // namespace moonquill::agent::graph::sqlparser
