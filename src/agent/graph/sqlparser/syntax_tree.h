// The syntax tree of one SQL statement: node kinds, node types, the node
// families, and the aggregate-function and limit helpers.
//
// Every node is an SQLNode that knows its kind; a node joins a family (ValExpr,
// BoolExpr, ...) by its kind, tested with the Is...() functions below. A child
// reference is a pointer that may be null where the grammar lets the child be
// absent. Nodes live in the arena of the parse that built them and hold only
// pointers and views into that arena, so the tree is freed as a whole and
// never walked to be destroyed. Format() prints a node canonically (see
// tracked_buffer.h for printing through another printer).
//
// Thread safety: a finished tree is never changed; any number of threads may
// read and print it at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "agent/graph/sqlparser/arena.h"
#include "base/error.h"

namespace moonquill::agent::graph::sqlparser {

class TrackedBuffer;

enum class NodeKind : uint8_t {
  kSelect,
  kUnion,
  kInsert,
  kUpdate,
  kDelete,
  kSet,
  kDDL,
  kOther,
  kComments,
  kSelectExprs,
  kColumns,
  kStarExpr,
  kNonStarExpr,
  kAsExpr,
  kTableExprs,
  kAliasedTableExpr,
  kTableName,
  kParenTableExpr,
  kJoinTableExpr,
  kIndexHints,
  kWhere,
  kAndExpr,
  kOrExpr,
  kNotExpr,
  kParenBoolExpr,
  kComparisonExpr,
  kRangeCond,
  kNullCheck,
  kExistsExpr,
  kKeyrangeExpr,
  kStrVal,
  kNumVal,
  kValArg,
  kNullVal,
  kColName,
  kValTuple,
  kValExprs,
  kSubquery,
  kListArg,
  kBinaryExpr,
  kUnaryExpr,
  kFuncExpr,
  kCaseExpr,
  kWhen,
  kGroupBy,
  kOrderBy,
  kOrder,
  kLimit,
  kValues,
  kUpdateExprs,
  kOnDup,
  kUpdateExpr,
};

// The node type's name ("Select", "ColName"...).
std::string_view KindName(NodeKind kind) noexcept;

struct SQLNode {
  const NodeKind kind;

  // Writes the canonical text; children go through the buffer's node
  // formatter when it has one.
  void Format(TrackedBuffer& buf) const;

 protected:
  explicit constexpr SQLNode(NodeKind k) noexcept : kind(k) {}
};

// The node as T when it is one, else null.
template <typename T>
const T* As(const SQLNode* node) noexcept {
  return node != nullptr && node->kind == T::kKind ? static_cast<const T*>(node) : nullptr;
}

// Node families. Each is an SQLNode whose kind is one of its members.
using Statement = SQLNode;        // Select Union Insert Update Delete Set DDL Other
using SelectStatement = SQLNode;  // Select Union
using InsertRows = SQLNode;       // Select Union Values
using SelectExpr = SQLNode;       // StarExpr NonStarExpr
using TableExpr = SQLNode;        // AliasedTableExpr ParenTableExpr JoinTableExpr
using SimpleTableExpr = SQLNode;  // TableName Subquery
using Expr = SQLNode;             // every BoolExpr and ValExpr
using BoolExpr = SQLNode;         // AndExpr OrExpr NotExpr ParenBoolExpr ComparisonExpr RangeCond
                                  // NullCheck ExistsExpr KeyrangeExpr
using ValExpr = SQLNode;          // StrVal NumVal ValArg NullVal ColName ValTuple Subquery ListArg
                                  // BinaryExpr UnaryExpr FuncExpr CaseExpr
using ColTuple = SQLNode;         // ValTuple Subquery ListArg
using RowTuple = SQLNode;         // ValTuple Subquery

bool IsStatement(const SQLNode& n) noexcept;
bool IsSelectStatement(const SQLNode& n) noexcept;
bool IsInsertRows(const SQLNode& n) noexcept;
bool IsSelectExpr(const SQLNode& n) noexcept;
bool IsTableExpr(const SQLNode& n) noexcept;
bool IsSimpleTableExpr(const SQLNode& n) noexcept;
bool IsExpr(const SQLNode& n) noexcept;
bool IsBoolExpr(const SQLNode& n) noexcept;
bool IsValExpr(const SQLNode& n) noexcept;
bool IsColTuple(const SQLNode& n) noexcept;
bool IsRowTuple(const SQLNode& n) noexcept;

// An identifier. It prints between backquotes when it spells a keyword.
// Names are printed straight, not through a buffer's node formatter.
struct SQLName {
  std::string_view text;

  bool empty() const noexcept { return text.empty(); }
  friend bool operator==(const SQLName&, const SQLName&) = default;
};

template <NodeKind K>
struct NodeOf : SQLNode {
  static constexpr NodeKind kKind = K;
  constexpr NodeOf() noexcept : SQLNode(K) {}
};

// A node that is a list of T; its elements print through the buffer's node
// formatter.
template <NodeKind K, typename T>
struct ListOf : NodeOf<K> {
  NodeList<T> items;

  size_t size() const noexcept { return items.size(); }
  bool empty() const noexcept { return items.empty(); }
  const T* begin() const noexcept { return items.begin(); }
  const T* end() const noexcept { return items.end(); }
  const T& operator[](size_t i) const noexcept { return items[i]; }
};

// Statements.

struct Comments : ListOf<NodeKind::kComments, std::string_view> {};
struct SelectExprs : ListOf<NodeKind::kSelectExprs, const SelectExpr*> {};
struct TableExprs : ListOf<NodeKind::kTableExprs, const TableExpr*> {};
struct ValExprs : ListOf<NodeKind::kValExprs, const ValExpr*> {};
struct GroupBy : ListOf<NodeKind::kGroupBy, const ValExpr*> {};
struct Order;
struct OrderBy : ListOf<NodeKind::kOrderBy, const Order*> {};
struct Values : ListOf<NodeKind::kValues, const RowTuple*> {};
struct UpdateExpr;
struct UpdateExprs : ListOf<NodeKind::kUpdateExprs, const UpdateExpr*> {};
struct Where;
struct Limit;
struct TableName;

// A column list; it prints its elements as a SelectExprs.
struct Columns : NodeOf<NodeKind::kColumns> {
  SelectExprs Exprs;
};

// ON DUPLICATE KEY UPDATE assignments; printed as an UpdateExprs.
struct OnDup : NodeOf<NodeKind::kOnDup> {
  UpdateExprs Exprs;
};

struct Select : NodeOf<NodeKind::kSelect> {
  const struct Comments* Comments = nullptr;
  std::string_view Distinct;  // "" or "distinct "
  const struct SelectExprs* SelectExprs = nullptr;
  const TableExprs* From = nullptr;  // null for a select without FROM
  const struct Where* Where = nullptr;
  const struct GroupBy* GroupBy = nullptr;
  const struct Where* Having = nullptr;
  const struct OrderBy* OrderBy = nullptr;
  const struct Limit* Limit = nullptr;
  std::string_view Lock;  // "", " for update" or " lock in share mode"
};

struct Union : NodeOf<NodeKind::kUnion> {
  std::string_view Type;  // "union", "union all", "minus", "except", "intersect"
  const SelectStatement* Left = nullptr;
  const SelectStatement* Right = nullptr;
};

struct Insert : NodeOf<NodeKind::kInsert> {
  const struct Comments* Comments = nullptr;
  const TableName* Table = nullptr;
  const struct Columns* Columns = nullptr;
  const InsertRows* Rows = nullptr;
  const struct OnDup* OnDup = nullptr;
};

struct Update : NodeOf<NodeKind::kUpdate> {
  const struct Comments* Comments = nullptr;
  const TableName* Table = nullptr;
  const UpdateExprs* Exprs = nullptr;
  const struct Where* Where = nullptr;
  const struct OrderBy* OrderBy = nullptr;
  const struct Limit* Limit = nullptr;
};

struct Delete : NodeOf<NodeKind::kDelete> {
  const struct Comments* Comments = nullptr;
  const TableName* Table = nullptr;
  const struct Where* Where = nullptr;
  const struct OrderBy* OrderBy = nullptr;
  const struct Limit* Limit = nullptr;
};

struct Set : NodeOf<NodeKind::kSet> {
  const struct Comments* Comments = nullptr;
  const UpdateExprs* Exprs = nullptr;
};

struct DDL : NodeOf<NodeKind::kDDL> {
  std::string_view Action;  // "create", "alter", "drop", "rename"
  SQLName Table;
  SQLName NewName;
};

struct Other : NodeOf<NodeKind::kOther> {};

// Select expressions and tables.

struct StarExpr : NodeOf<NodeKind::kStarExpr> {
  SQLName TableName;  // empty for a bare "*"
};

struct AsExpr : NodeOf<NodeKind::kAsExpr> {
  SQLName As;
  bool UseAsFormat = false;  // written with AS
};

struct NonStarExpr : NodeOf<NodeKind::kNonStarExpr> {
  const SQLNode* Expr = nullptr;  // an Expr
  const AsExpr* As = nullptr;
};

struct TableName : NodeOf<NodeKind::kTableName> {
  SQLName Name;
  SQLName Qualifier;
};

struct IndexHints : NodeOf<NodeKind::kIndexHints> {
  std::string_view Type;  // "use", "ignore", "force"
  NodeList<SQLName> Indexes;
};

struct AliasedTableExpr : NodeOf<NodeKind::kAliasedTableExpr> {
  const SimpleTableExpr* Expr = nullptr;
  const AsExpr* As = nullptr;
  const IndexHints* Hints = nullptr;
};

struct ParenTableExpr : NodeOf<NodeKind::kParenTableExpr> {
  const TableExpr* Expr = nullptr;
};

struct JoinTableExpr : NodeOf<NodeKind::kJoinTableExpr> {
  const TableExpr* LeftExpr = nullptr;
  std::string_view Join;  // "join", "straight_join", "left join", ...
  const TableExpr* RightExpr = nullptr;
  const BoolExpr* On = nullptr;
  const Columns* Using = nullptr;
};

struct Where : NodeOf<NodeKind::kWhere> {
  std::string_view Type;  // "where" or "having"
  const BoolExpr* Expr = nullptr;
};

// Predicates.

struct AndExpr : NodeOf<NodeKind::kAndExpr> {
  const BoolExpr* Left = nullptr;
  const BoolExpr* Right = nullptr;
};

struct OrExpr : NodeOf<NodeKind::kOrExpr> {
  const BoolExpr* Left = nullptr;
  const BoolExpr* Right = nullptr;
};

struct NotExpr : NodeOf<NodeKind::kNotExpr> {
  const BoolExpr* Expr = nullptr;
};

struct ParenBoolExpr : NodeOf<NodeKind::kParenBoolExpr> {
  const BoolExpr* Expr = nullptr;
};

struct ComparisonExpr : NodeOf<NodeKind::kComparisonExpr> {
  std::string_view Operator;  // = < > <= >= != <=> in "not in" like "not like"
  const ValExpr* Left = nullptr;
  const ValExpr* Right = nullptr;
};

struct RangeCond : NodeOf<NodeKind::kRangeCond> {
  std::string_view Operator;  // "between" or "not between"
  const ValExpr* Left = nullptr;
  const ValExpr* From = nullptr;
  const ValExpr* To = nullptr;
};

struct NullCheck : NodeOf<NodeKind::kNullCheck> {
  std::string_view Operator;  // "is null" or "is not null"
  const ValExpr* Expr = nullptr;
};

struct Subquery;

struct ExistsExpr : NodeOf<NodeKind::kExistsExpr> {
  const struct Subquery* Subquery = nullptr;
};

struct KeyrangeExpr : NodeOf<NodeKind::kKeyrangeExpr> {
  const ValExpr* Start = nullptr;
  const ValExpr* End = nullptr;
};

// Values.

// A string literal's content, escapes decoded.
struct StrVal : NodeOf<NodeKind::kStrVal> {
  std::string_view Value;
};

// A number as written (with a folded sign).
struct NumVal : NodeOf<NodeKind::kNumVal> {
  std::string_view Value;
};

// A bind variable as written: ":name", "$3", "?".
struct ValArg : NodeOf<NodeKind::kValArg> {
  std::string_view Value;
};

// A list bind variable as written: "::name".
struct ListArg : NodeOf<NodeKind::kListArg> {
  std::string_view Value;
};

struct NullVal : NodeOf<NodeKind::kNullVal> {};

struct ColName : NodeOf<NodeKind::kColName> {
  SQLName Name;
  SQLName Qualifier;
};

// A parenthesised list of values; it prints its elements as a ValExprs.
struct ValTuple : NodeOf<NodeKind::kValTuple> {
  ValExprs Exprs;
};

struct Subquery : NodeOf<NodeKind::kSubquery> {
  const SelectStatement* Select = nullptr;
};

struct BinaryExpr : NodeOf<NodeKind::kBinaryExpr> {
  std::string_view Operator;  // & | ^ + - * / % << >>
  const Expr* Left = nullptr;
  const Expr* Right = nullptr;
};

struct UnaryExpr : NodeOf<NodeKind::kUnaryExpr> {
  char Operator = 0;  // '+', '-' or '~'
  const SQLNode* Expr = nullptr;  // an Expr
};

struct FuncExpr : NodeOf<NodeKind::kFuncExpr> {
  SQLName Name;
  bool Distinct = false;
  const SelectExprs* Exprs = nullptr;  // null for f()

  // Whether Name is one of the 16 aggregate functions (avg, count, sum...).
  bool IsAggregate() const noexcept;
};

struct When : NodeOf<NodeKind::kWhen> {
  const BoolExpr* Cond = nullptr;
  const ValExpr* Val = nullptr;
};

struct CaseExpr : NodeOf<NodeKind::kCaseExpr> {
  const ValExpr* Expr = nullptr;
  NodeList<const When*> Whens;
  const ValExpr* Else = nullptr;
};

// Ordering and limits.

struct Order : NodeOf<NodeKind::kOrder> {
  const ValExpr* Expr = nullptr;
  std::string_view Direction;  // "asc" or "desc"
};

struct Limit : NodeOf<NodeKind::kLimit> {
  const ValExpr* Offset = nullptr;
  const ValExpr* Rowcount = nullptr;
  bool UseOffsetFormat = false;  // written as LIMIT n OFFSET m
};

struct UpdateExpr : NodeOf<NodeKind::kUpdateExpr> {
  const ColName* Name = nullptr;
  const ValExpr* Expr = nullptr;
};

// One limit value: absent, a bind variable's text, or a number.
using LimitValue = std::variant<std::monostate, std::string, int64_t>;

struct LimitValues {
  LimitValue Offset;
  LimitValue Rowcount;
};

// The offset and row count of `limit` (both absent for a null limit). Numbers
// are read with their base prefixes ("0x", a leading "0"); a number that does
// not convert returns the conversion error, a negative one "negative offset:
// %d" / "negative limit: %d", any other node "unexpected node for offset: %s"
// / "unexpected node for rowcount: %s" with the node's kind and text.
Result<LimitValues> Limits(const Limit* limit);

// The canonical text of `node`.
std::string String(const SQLNode& node);

}  // namespace moonquill::agent::graph::sqlparser
