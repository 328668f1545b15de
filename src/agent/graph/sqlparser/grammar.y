// The statement grammar. Bison turns it into LALR(1) tables with default
// reductions: a state whose only action is one reduction reduces without
// reading a look-ahead token. Two actions depend on that: comment capture is
// switched on before the token after the statement keyword is read, and the
// forced end of input (rest_ignored) takes effect from the next token read.
// The parser is pure: all its state lives in the Tokenizer and on its own
// stack, so any number of parses may run at once.

%require "3.8"
%define api.pure full
%define api.prefix {mqsql_}
%define api.token.prefix {TOK_}
%define parse.error simple
%expect 1
%parse-param {moonquill::agent::graph::sqlparser::Tokenizer* tk}
%lex-param {moonquill::agent::graph::sqlparser::Tokenizer* tk}

%code requires {
#include <cstddef>
#include <string_view>

#include "agent/graph/sqlparser/syntax_tree.h"
#include "agent/graph/sqlparser/tokenizer.h"

namespace moonquill::agent::graph::sqlparser::grammar {

// A text in the semantic value (which must stay trivially copyable).
struct Bytes {
  const char* data;
  size_t size;
  operator std::string_view() const noexcept { return {data, size}; }  // NOLINT
};

}  // namespace moonquill::agent::graph::sqlparser::grammar
}

%union {
  moonquill::agent::graph::sqlparser::grammar::Bytes bytes;
  moonquill::agent::graph::sqlparser::SQLNode* node;
  moonquill::agent::graph::sqlparser::Comments* comments;
  moonquill::agent::graph::sqlparser::SelectExprs* selectExprs;
  moonquill::agent::graph::sqlparser::TableExprs* tableExprs;
  moonquill::agent::graph::sqlparser::TableName* tableName;
  moonquill::agent::graph::sqlparser::IndexHints* indexHints;
  moonquill::agent::graph::sqlparser::AsExpr* asExpr;
  moonquill::agent::graph::sqlparser::ValExprs* valExprs;
  moonquill::agent::graph::sqlparser::Values* values;
  moonquill::agent::graph::sqlparser::CaseExpr* caseExpr;
  moonquill::agent::graph::sqlparser::When* when;
  moonquill::agent::graph::sqlparser::GroupBy* groupBy;
  moonquill::agent::graph::sqlparser::OrderBy* orderBy;
  moonquill::agent::graph::sqlparser::Order* order;
  moonquill::agent::graph::sqlparser::Limit* limit;
  moonquill::agent::graph::sqlparser::Columns* columns;
  moonquill::agent::graph::sqlparser::ColName* colName;
  moonquill::agent::graph::sqlparser::UpdateExprs* updateExprs;
  moonquill::agent::graph::sqlparser::UpdateExpr* updateExpr;
  moonquill::agent::graph::sqlparser::OnDup* onDup;
}

%code {
#include <cstring>

#include "agent/graph/sqlparser/grammar.h"
#include "agent/graph/sqlparser/parser.h"

// The first 200 entries of the stack live on the machine stack; beyond them
// the stack doubles on the heap. Its depth grows with the input (thousands
// of NOTs nest that deep), so the bound only stops a runaway statement.
#define YYINITDEPTH 200
#define YYMAXDEPTH (64 * 1024 * 1024)

using namespace moonquill::agent::graph::sqlparser;  // NOLINT: generated code sees the tree's names
using grammar::Bytes;

namespace {

int mqsql_lex(MQSQL_STYPE* value, Tokenizer* tk) {
  std::string_view text;
  int code = tk->Lex(&text);
  value->bytes = {text.data(), text.size()};
  return code;
}

void mqsql_error(Tokenizer* tk, const char* message) { tk->Error(message); }

template <typename T>
T* New(Tokenizer* tk) {
  return tk->arena().New<T>();
}

Bytes Text(std::string_view s) { return {s.data(), s.size()}; }

// Columns, functions, aliases, index and view names are kept in lower case.
SQLName LowerName(Tokenizer* tk, std::string_view s) {
  size_t i = 0;
  while (i < s.size() && !(s[i] >= 'A' && s[i] <= 'Z')) ++i;
  if (i == s.size()) return {s};
  char* out = static_cast<char*>(tk->arena().Allocate(s.size(), 1));
  for (size_t k = 0; k < s.size(); ++k) {
    char c = s[k];
    out[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  return {{out, s.size()}};
}

Where* NewWhere(Tokenizer* tk, std::string_view type, SQLNode* expr) {
  if (expr == nullptr) return nullptr;
  auto* w = New<Where>(tk);
  w->Type = type;
  w->Expr = expr;
  return w;
}

DDL* NewDDL(Tokenizer* tk, std::string_view action, SQLName table, SQLName newName) {
  auto* d = New<DDL>(tk);
  d->Action = action;
  d->Table = table;
  d->NewName = newName;
  return d;
}

ColName* NewColName(Tokenizer* tk, std::string_view qualifier, std::string_view name) {
  auto* c = New<ColName>(tk);
  c->Qualifier = {qualifier};
  c->Name = LowerName(tk, name);
  return c;
}

TableName* NewTableName(Tokenizer* tk, SQLName qualifier, SQLName name) {
  auto* t = New<TableName>(tk);
  t->Qualifier = qualifier;
  t->Name = name;
  return t;
}

AsExpr* NewAs(Tokenizer* tk, SQLName name, bool useAs) {
  auto* a = New<AsExpr>(tk);
  a->As = name;
  a->UseAsFormat = useAs;
  return a;
}

SQLNode* NewBinary(Tokenizer* tk, SQLNode* left, std::string_view op, SQLNode* right) {
  auto* b = New<BinaryExpr>(tk);
  b->Left = left;
  b->Operator = op;
  b->Right = right;
  return b;
}

SQLNode* NewComparison(Tokenizer* tk, SQLNode* left, std::string_view op, SQLNode* right) {
  auto* c = New<ComparisonExpr>(tk);
  c->Left = left;
  c->Operator = op;
  c->Right = right;
  return c;
}

SQLNode* NewRange(Tokenizer* tk, SQLNode* left, std::string_view op, SQLNode* from, SQLNode* to) {
  auto* r = New<RangeCond>(tk);
  r->Left = left;
  r->Operator = op;
  r->From = from;
  r->To = to;
  return r;
}

SQLNode* NewNullCheck(Tokenizer* tk, SQLNode* expr, std::string_view op) {
  auto* n = New<NullCheck>(tk);
  n->Operator = op;
  n->Expr = expr;
  return n;
}

SQLNode* NewUnary(Tokenizer* tk, char op, SQLNode* expr) {
  auto* u = New<UnaryExpr>(tk);
  u->Operator = op;
  u->Expr = expr;
  return u;
}

// "- 5" is the number -5 and "- -5" the number 5.
SQLNode* Negate(Tokenizer* tk, SQLNode* expr) {
  if (expr->kind != NodeKind::kNumVal) return NewUnary(tk, '-', expr);
  auto* num = static_cast<NumVal*>(expr);
  std::string_view v = num->Value;
  if (!v.empty() && v[0] == '-') {
    num->Value = v.substr(1);
    return num;
  }
  char* out = static_cast<char*>(tk->arena().Allocate(v.size() + 1, 1));
  out[0] = '-';
  if (!v.empty()) std::memcpy(out + 1, v.data(), v.size());
  num->Value = {out, v.size() + 1};
  return num;
}

SQLNode* NewFunc(Tokenizer* tk, SQLName name, bool distinct, SelectExprs* exprs) {
  auto* f = New<FuncExpr>(tk);
  f->Name = name;
  f->Distinct = distinct;
  f->Exprs = exprs;
  return f;
}

SQLNode* NewJoin(Tokenizer* tk, SQLNode* left, std::string_view join, SQLNode* right, SQLNode* on, Columns* using_) {
  auto* j = New<JoinTableExpr>(tk);
  j->LeftExpr = left;
  j->Join = join;
  j->RightExpr = right;
  j->On = on;
  j->Using = using_;
  return j;
}

IndexHints* NewHints(std::string_view type, IndexHints* names) {
  names->Type = type;
  return names;
}

template <typename T, typename V>
T* Append(Tokenizer* tk, T* list, V value) {
  if (list == nullptr) list = New<T>(tk);
  list->items.Append(tk->arena(), value);
  return list;
}

template <typename T>
T* NewValue(Tokenizer* tk, std::string_view text) {
  auto* v = New<T>(tk);
  v->Value = text;
  return v;
}

}  // namespace
}

%token LEX_ERROR 57346
%token SELECT 57347
%token INSERT 57348
%token UPDATE 57349
%token DELETE 57350
%token FROM 57351
%token WHERE 57352
%token GROUP 57353
%token HAVING 57354
%token ORDER 57355
%token BY 57356
%token LIMIT 57357
%token OFFSET 57358
%token FOR 57359
%token ALL 57360
%token DISTINCT 57361
%token AS 57362
%token EXISTS 57363
%token IN 57364
%token IS 57365
%token LIKE 57366
%token BETWEEN 57367
%token NULL 57368
%token ASC 57369
%token DESC 57370
%token VALUES 57371
%token INTO 57372
%token DUPLICATE 57373
%token KEY 57374
%token DEFAULT 57375
%token SET 57376
%token LOCK 57377
%token KEYRANGE 57378
%token <bytes> ID 57379
%token <bytes> STRING 57380
%token <bytes> NUMBER 57381
%token <bytes> VALUE_ARG 57382
%token <bytes> LIST_ARG 57383
%token <bytes> COMMENT 57384
%token LE 57385
%token GE 57386
%token NE 57387
%token NULL_SAFE_EQUAL 57388
%token UNION 57389
%token MINUS 57390
%token EXCEPT 57391
%token INTERSECT 57392
%token JOIN 57393
%token STRAIGHT_JOIN 57394
%token LEFT 57395
%token RIGHT 57396
%token INNER 57397
%token OUTER 57398
%token CROSS 57399
%token NATURAL 57400
%token USE 57401
%token FORCE 57402
%token ON 57403
%token OR 57404
%token AND 57405
%token NOT 57406
%token SHIFT_LEFT 57407
%token SHIFT_RIGHT 57408
%token UNARY 57409
%token CASE 57410
%token WHEN 57411
%token THEN 57412
%token ELSE 57413
%token END 57414
%token CREATE 57415
%token ALTER 57416
%token DROP 57417
%token RENAME 57418
%token ANALYZE 57419
%token TABLE 57420
%token INDEX 57421
%token VIEW 57422
%token TO 57423
%token IGNORE 57424
%token IF 57425
%token UNIQUE 57426
%token USING 57427
%token SHOW 57428
%token DESCRIBE 57429
%token EXPLAIN 57430

%left UNION MINUS EXCEPT INTERSECT
%left ','
%left JOIN STRAIGHT_JOIN LEFT RIGHT INNER OUTER CROSS NATURAL USE FORCE
%precedence ON
%left OR
%left AND
%precedence NOT
%left '|'
%left '&'
%left '+' '-'
%left '*' '/' '%'
%left SHIFT_LEFT SHIFT_RIGHT
%left '^'
%precedence '~' UNARY
%precedence '.'

%type <node> any_statement select_query insert_query update_query delete_query set_query
%type <node> create_query alter_query rename_query drop_query analyze_query passthrough_query
%type <comments> comment_capture comment_seq
%type <bytes> set_operator distinct_flag join_kind comparison_operator keyword_function direction lock_clause
%type <selectExprs> result_list
%type <node> result_column any_expr
%type <asExpr> result_alias source_alias
%type <tableExprs> source_list
%type <node> source source_primary
%type <tableName> target_table
%type <indexHints> index_hints index_names
%type <node> where_clause having_clause predicate condition_term membership_list
%type <node> subquery_expr row_value value_expr literal case_operand else_branch insert_source
%type <valExprs> value_list
%type <caseExpr> case_expr when_list
%type <when> when_branch
%type <colName> column_ref
%type <groupBy> group_clause
%type <orderBy> order_clause order_items
%type <order> order_item
%type <limit> limit_clause
%type <columns> insert_columns column_refs
%type <onDup> on_duplicate
%type <values> row_list
%type <updateExprs> assignments
%type <updateExpr> assignment
%type <bytes> lower_name

%start statement_text

%%

statement_text:
  any_statement
  { tk->ParseTree = $1; }

any_statement:
  select_query
| insert_query
| update_query
| delete_query
| set_query
| create_query
| alter_query
| rename_query
| drop_query
| analyze_query
| passthrough_query

select_query:
  SELECT comment_capture distinct_flag result_list
  {
    auto* s = New<Select>(tk);
    s->Comments = $2;
    s->Distinct = $3;
    s->SelectExprs = $4;
    $$ = s;
  }
| SELECT comment_capture distinct_flag result_list FROM source_list where_clause group_clause having_clause order_clause limit_clause lock_clause
  {
    auto* s = New<Select>(tk);
    s->Comments = $2;
    s->Distinct = $3;
    s->SelectExprs = $4;
    s->From = $6;
    s->Where = NewWhere(tk, "where", $7);
    s->GroupBy = $8;
    s->Having = NewWhere(tk, "having", $9);
    s->OrderBy = $10;
    s->Limit = $11;
    s->Lock = $12;
    $$ = s;
  }
| select_query set_operator select_query %prec UNION
  {
    auto* u = New<Union>(tk);
    u->Type = $2;
    u->Left = $1;
    u->Right = $3;
    $$ = u;
  }

insert_query:
  INSERT comment_capture INTO target_table insert_columns insert_source on_duplicate
  {
    auto* i = New<Insert>(tk);
    i->Comments = $2;
    i->Table = $4;
    i->Columns = $5;
    i->Rows = $6;
    i->OnDup = $7;
    $$ = i;
  }
| INSERT comment_capture INTO target_table SET assignments on_duplicate
  {
    // The SET form is stored as the column list and one row of values.
    auto* cols = New<Columns>(tk);
    auto* row = New<ValTuple>(tk);
    for (const UpdateExpr* a : *$6) {
      auto* col = New<NonStarExpr>(tk);
      col->Expr = a->Name;
      cols->Exprs.items.Append(tk->arena(), col);
      row->Exprs.items.Append(tk->arena(), a->Expr);
    }
    auto* i = New<Insert>(tk);
    i->Comments = $2;
    i->Table = $4;
    i->Columns = cols;
    i->Rows = Append(tk, static_cast<Values*>(nullptr), row);
    i->OnDup = $7;
    $$ = i;
  }

update_query:
  UPDATE comment_capture target_table SET assignments where_clause order_clause limit_clause
  {
    auto* u = New<Update>(tk);
    u->Comments = $2;
    u->Table = $3;
    u->Exprs = $5;
    u->Where = NewWhere(tk, "where", $6);
    u->OrderBy = $7;
    u->Limit = $8;
    $$ = u;
  }

delete_query:
  DELETE comment_capture FROM target_table where_clause order_clause limit_clause
  {
    auto* d = New<Delete>(tk);
    d->Comments = $2;
    d->Table = $4;
    d->Where = NewWhere(tk, "where", $5);
    d->OrderBy = $6;
    d->Limit = $7;
    $$ = d;
  }

set_query:
  SET comment_capture assignments
  {
    auto* s = New<Set>(tk);
    s->Comments = $2;
    s->Exprs = $3;
    $$ = s;
  }

create_query:
  CREATE TABLE if_not_exists ID rest_ignored
  { $$ = NewDDL(tk, "create", {}, {$4}); }
| CREATE unique_flag INDEX ID index_method ON ID rest_ignored
  { $$ = NewDDL(tk, "alter", {$7}, {$7}); }
| CREATE VIEW lower_name rest_ignored
  { $$ = NewDDL(tk, "create", {}, {$3}); }

alter_query:
  ALTER ignore_flag TABLE ID alter_action rest_ignored
  { $$ = NewDDL(tk, "alter", {$4}, {$4}); }
| ALTER ignore_flag TABLE ID RENAME to_word ID
  { $$ = NewDDL(tk, "rename", {$4}, {$7}); }
| ALTER VIEW lower_name rest_ignored
  { $$ = NewDDL(tk, "alter", {$3}, {$3}); }

rename_query:
  RENAME TABLE ID TO ID
  { $$ = NewDDL(tk, "rename", {$3}, {$5}); }

drop_query:
  DROP TABLE if_exists ID
  { $$ = NewDDL(tk, "drop", {$4}, {}); }
| DROP INDEX lower_name ON ID
  { $$ = NewDDL(tk, "alter", {$5}, {$5}); }
| DROP VIEW if_exists lower_name rest_ignored
  { $$ = NewDDL(tk, "drop", {$4}, {}); }

analyze_query:
  ANALYZE TABLE ID
  { $$ = NewDDL(tk, "alter", {$3}, {$3}); }

passthrough_query:
  SHOW rest_ignored
  { $$ = New<Other>(tk); }
| DESCRIBE rest_ignored
  { $$ = New<Other>(tk); }
| EXPLAIN rest_ignored
  { $$ = New<Other>(tk); }

comment_capture:
  { tk->AllowComments = true; }
  comment_seq
  {
    $$ = $2;
    tk->AllowComments = false;
  }

comment_seq:
  %empty
  { $$ = nullptr; }
| comment_seq COMMENT
  { $$ = Append(tk, $1, std::string_view($2)); }

set_operator:
  UNION
  { $$ = Text("union"); }
| UNION ALL
  { $$ = Text("union all"); }
| MINUS
  { $$ = Text("minus"); }
| EXCEPT
  { $$ = Text("except"); }
| INTERSECT
  { $$ = Text("intersect"); }

distinct_flag:
  %empty
  { $$ = Text(""); }
| DISTINCT
  { $$ = Text("distinct "); }

result_list:
  result_column
  { $$ = Append(tk, static_cast<SelectExprs*>(nullptr), $1); }
| result_list ',' result_column
  { $$ = Append(tk, $1, $3); }

result_column:
  '*'
  { $$ = New<StarExpr>(tk); }
| any_expr result_alias
  {
    auto* e = New<NonStarExpr>(tk);
    e->Expr = $1;
    e->As = $2;
    $$ = e;
  }
| ID '.' '*'
  {
    auto* s = New<StarExpr>(tk);
    s->TableName = {$1};
    $$ = s;
  }

any_expr:
  predicate
| value_expr

result_alias:
  %empty
  { $$ = nullptr; }
| ID
  { $$ = NewAs(tk, LowerName(tk, $1), false); }
| AS ID
  { $$ = NewAs(tk, LowerName(tk, $2), true); }

source_list:
  source
  { $$ = Append(tk, static_cast<TableExprs*>(nullptr), $1); }
| source_list ',' source
  { $$ = Append(tk, $1, $3); }

source:
  source_primary source_alias index_hints
  {
    auto* a = New<AliasedTableExpr>(tk);
    a->Expr = $1;
    a->As = $2;
    a->Hints = $3;
    $$ = a;
  }
| open_paren source close_paren
  {
    auto* p = New<ParenTableExpr>(tk);
    p->Expr = $2;
    $$ = p;
  }
| source join_kind source %prec JOIN
  { $$ = NewJoin(tk, $1, $2, $3, nullptr, nullptr); }
| source join_kind source ON predicate %prec JOIN
  { $$ = NewJoin(tk, $1, $2, $3, $5, nullptr); }
| source join_kind source USING open_paren column_refs close_paren %prec JOIN
  { $$ = NewJoin(tk, $1, $2, $3, nullptr, $6); }

source_alias:
  %empty
  { $$ = nullptr; }
| ID
  { $$ = NewAs(tk, {$1}, false); }
| AS ID
  { $$ = NewAs(tk, {$2}, true); }

join_kind:
  JOIN
  { $$ = Text("join"); }
| STRAIGHT_JOIN
  { $$ = Text("straight_join"); }
| LEFT JOIN
  { $$ = Text("left join"); }
| LEFT OUTER JOIN
  { $$ = Text("left join"); }
| RIGHT JOIN
  { $$ = Text("right join"); }
| RIGHT OUTER JOIN
  { $$ = Text("right join"); }
| INNER JOIN
  { $$ = Text("join"); }
| CROSS JOIN
  { $$ = Text("cross join"); }
| NATURAL JOIN
  { $$ = Text("natural join"); }

source_primary:
  ID
  { $$ = NewTableName(tk, {}, {$1}); }
| ID '.' ID
  { $$ = NewTableName(tk, {$1}, {$3}); }
| subquery_expr

target_table:
  ID
  { $$ = NewTableName(tk, {}, {$1}); }
| ID '.' ID
  { $$ = NewTableName(tk, {$1}, {$3}); }

index_hints:
  %empty
  { $$ = nullptr; }
| USE INDEX open_paren index_names close_paren
  { $$ = NewHints("use", $4); }
| IGNORE INDEX open_paren index_names close_paren
  { $$ = NewHints("ignore", $4); }
| FORCE INDEX open_paren index_names close_paren
  { $$ = NewHints("force", $4); }

index_names:
  lower_name
  {
    $$ = New<IndexHints>(tk);
    $$->Indexes.Append(tk->arena(), SQLName{$1});
  }
| index_names ',' lower_name
  {
    $$ = $1;
    $$->Indexes.Append(tk->arena(), SQLName{$3});
  }

where_clause:
  %empty
  { $$ = nullptr; }
| WHERE predicate
  { $$ = $2; }

predicate:
  condition_term
| predicate AND predicate
  {
    auto* a = New<AndExpr>(tk);
    a->Left = $1;
    a->Right = $3;
    $$ = a;
  }
| predicate OR predicate
  {
    auto* o = New<OrExpr>(tk);
    o->Left = $1;
    o->Right = $3;
    $$ = o;
  }
| NOT predicate
  {
    auto* n = New<NotExpr>(tk);
    n->Expr = $2;
    $$ = n;
  }
| open_paren predicate close_paren
  {
    auto* p = New<ParenBoolExpr>(tk);
    p->Expr = $2;
    $$ = p;
  }

condition_term:
  value_expr comparison_operator value_expr
  { $$ = NewComparison(tk, $1, $2, $3); }
| value_expr IN membership_list
  { $$ = NewComparison(tk, $1, "in", $3); }
| value_expr NOT IN membership_list
  { $$ = NewComparison(tk, $1, "not in", $4); }
| value_expr LIKE value_expr
  { $$ = NewComparison(tk, $1, "like", $3); }
| value_expr NOT LIKE value_expr
  { $$ = NewComparison(tk, $1, "not like", $4); }
| value_expr BETWEEN value_expr AND value_expr
  { $$ = NewRange(tk, $1, "between", $3, $5); }
| value_expr NOT BETWEEN value_expr AND value_expr
  { $$ = NewRange(tk, $1, "not between", $4, $6); }
| value_expr IS NULL
  { $$ = NewNullCheck(tk, $1, "is null"); }
| value_expr IS NOT NULL
  { $$ = NewNullCheck(tk, $1, "is not null"); }
| EXISTS subquery_expr
  {
    auto* e = New<ExistsExpr>(tk);
    e->Subquery = static_cast<Subquery*>($2);
    $$ = e;
  }
| KEYRANGE open_paren literal ',' literal close_paren
  {
    auto* k = New<KeyrangeExpr>(tk);
    k->Start = $3;
    k->End = $5;
    $$ = k;
  }

comparison_operator:
  '='
  { $$ = Text("="); }
| '<'
  { $$ = Text("<"); }
| '>'
  { $$ = Text(">"); }
| LE
  { $$ = Text("<="); }
| GE
  { $$ = Text(">="); }
| NE
  { $$ = Text("!="); }
| NULL_SAFE_EQUAL
  { $$ = Text("<=>"); }

membership_list:
  open_paren value_list close_paren
  {
    auto* t = New<ValTuple>(tk);
    t->Exprs.items = $2->items;
    $$ = t;
  }
| subquery_expr
| LIST_ARG
  { $$ = NewValue<ListArg>(tk, $1); }

subquery_expr:
  open_paren select_query close_paren
  {
    auto* s = New<Subquery>(tk);
    s->Select = $2;
    $$ = s;
  }

value_list:
  value_expr
  { $$ = Append(tk, static_cast<ValExprs*>(nullptr), $1); }
| value_list ',' value_expr
  { $$ = Append(tk, $1, $3); }

// The literals and column references are spelled out here rather than
// reached through literal and column_ref: every value passes this way, and
// each reduction saved is one step fewer per value.
value_expr:
  STRING
  { $$ = NewValue<StrVal>(tk, $1); }
| NUMBER
  { $$ = NewValue<NumVal>(tk, $1); }
| VALUE_ARG
  { $$ = NewValue<ValArg>(tk, $1); }
| NULL
  { $$ = New<NullVal>(tk); }
| ID
  { $$ = NewColName(tk, {}, $1); }
| ID '.' ID
  { $$ = NewColName(tk, $1, $3); }
| row_value
| value_expr '&' value_expr
  { $$ = NewBinary(tk, $1, "&", $3); }
| value_expr '|' value_expr
  { $$ = NewBinary(tk, $1, "|", $3); }
| value_expr '^' value_expr
  { $$ = NewBinary(tk, $1, "^", $3); }
| value_expr '+' value_expr
  { $$ = NewBinary(tk, $1, "+", $3); }
| value_expr '-' value_expr
  { $$ = NewBinary(tk, $1, "-", $3); }
| value_expr '*' value_expr
  { $$ = NewBinary(tk, $1, "*", $3); }
| value_expr '/' value_expr
  { $$ = NewBinary(tk, $1, "/", $3); }
| value_expr '%' value_expr
  { $$ = NewBinary(tk, $1, "%", $3); }
| value_expr SHIFT_LEFT value_expr
  { $$ = NewBinary(tk, $1, "<<", $3); }
| value_expr SHIFT_RIGHT value_expr
  { $$ = NewBinary(tk, $1, ">>", $3); }
| '+' value_expr %prec UNARY
  { $$ = $2->kind == NodeKind::kNumVal ? $2 : NewUnary(tk, '+', $2); }
| '-' value_expr %prec UNARY
  { $$ = Negate(tk, $2); }
| '~' value_expr %prec UNARY
  { $$ = NewUnary(tk, '~', $2); }
| ID open_paren close_paren
  { $$ = NewFunc(tk, LowerName(tk, $1), false, nullptr); }
| ID open_paren result_list close_paren
  { $$ = NewFunc(tk, LowerName(tk, $1), false, $3); }
| ID open_paren DISTINCT result_list close_paren
  { $$ = NewFunc(tk, LowerName(tk, $1), true, $4); }
| keyword_function open_paren result_list close_paren
  { $$ = NewFunc(tk, {$1}, false, $3); }
| case_expr
  { $$ = $1; }

keyword_function:
  IF
  { $$ = Text("if"); }
| VALUES
  { $$ = Text("values"); }

case_expr:
  CASE case_operand when_list else_branch END
  {
    $$ = $3;
    $$->Expr = $2;
    $$->Else = $4;
  }

case_operand:
  %empty
  { $$ = nullptr; }
| value_expr

else_branch:
  %empty
  { $$ = nullptr; }
| ELSE value_expr
  { $$ = $2; }

when_list:
  when_branch
  {
    $$ = New<CaseExpr>(tk);
    $$->Whens.Append(tk->arena(), $1);
  }
| when_list when_branch
  {
    $$ = $1;
    $$->Whens.Append(tk->arena(), $2);
  }

when_branch:
  WHEN predicate THEN value_expr
  {
    $$ = New<When>(tk);
    $$->Cond = $2;
    $$->Val = $4;
  }

column_ref:
  ID
  { $$ = NewColName(tk, {}, $1); }
| ID '.' ID
  { $$ = NewColName(tk, $1, $3); }

literal:
  STRING
  { $$ = NewValue<StrVal>(tk, $1); }
| NUMBER
  { $$ = NewValue<NumVal>(tk, $1); }
| VALUE_ARG
  { $$ = NewValue<ValArg>(tk, $1); }
| NULL
  { $$ = New<NullVal>(tk); }

group_clause:
  %empty
  { $$ = nullptr; }
| GROUP BY value_list
  {
    $$ = New<GroupBy>(tk);
    $$->items = $3->items;
  }

having_clause:
  %empty
  { $$ = nullptr; }
| HAVING predicate
  { $$ = $2; }

order_clause:
  %empty
  { $$ = nullptr; }
| ORDER BY order_items
  { $$ = $3; }

order_items:
  order_item
  { $$ = Append(tk, static_cast<OrderBy*>(nullptr), $1); }
| order_items ',' order_item
  { $$ = Append(tk, $1, $3); }

order_item:
  value_expr direction
  {
    $$ = New<Order>(tk);
    $$->Expr = $1;
    $$->Direction = $2;
  }

direction:
  %empty
  { $$ = Text("asc"); }
| ASC
  { $$ = Text("asc"); }
| DESC
  { $$ = Text("desc"); }

limit_clause:
  %empty
  { $$ = nullptr; }
| LIMIT value_expr
  {
    $$ = New<Limit>(tk);
    $$->Rowcount = $2;
  }
| LIMIT value_expr ',' value_expr
  {
    $$ = New<Limit>(tk);
    $$->Offset = $2;
    $$->Rowcount = $4;
  }
| LIMIT value_expr OFFSET value_expr
  {
    $$ = New<Limit>(tk);
    $$->Rowcount = $2;
    $$->Offset = $4;
    $$->UseOffsetFormat = true;
  }

lock_clause:
  %empty
  { $$ = Text(""); }
| FOR UPDATE
  { $$ = Text(" for update"); }
| LOCK IN lower_name lower_name
  {
    if (SQLName{$3}.text != "share") {
      tk->Error("expecting share");
      YYABORT;
    }
    if (std::string_view($4) != "mode") {
      tk->Error("expecting mode");
      YYABORT;
    }
    $$ = Text(" lock in share mode");
  }

insert_columns:
  %empty
  { $$ = nullptr; }
| open_paren column_refs close_paren
  { $$ = $2; }

column_refs:
  column_ref
  {
    auto* e = New<NonStarExpr>(tk);
    e->Expr = $1;
    $$ = New<Columns>(tk);
    $$->Exprs.items.Append(tk->arena(), e);
  }
| column_refs ',' column_ref
  {
    auto* e = New<NonStarExpr>(tk);
    e->Expr = $3;
    $$ = $1;
    $$->Exprs.items.Append(tk->arena(), e);
  }

on_duplicate:
  %empty
  { $$ = nullptr; }
| ON DUPLICATE KEY UPDATE assignments
  {
    $$ = New<OnDup>(tk);
    $$->Exprs.items = $5->items;
  }

insert_source:
  VALUES row_list
  { $$ = $2; }
| select_query

row_list:
  row_value
  { $$ = Append(tk, static_cast<Values*>(nullptr), $1); }
| row_list ',' row_value
  { $$ = Append(tk, $1, $3); }

row_value:
  open_paren value_list close_paren
  {
    auto* t = New<ValTuple>(tk);
    t->Exprs.items = $2->items;
    $$ = t;
  }
| subquery_expr

assignments:
  assignment
  { $$ = Append(tk, static_cast<UpdateExprs*>(nullptr), $1); }
| assignments ',' assignment
  { $$ = Append(tk, $1, $3); }

assignment:
  column_ref '=' value_expr
  {
    $$ = New<UpdateExpr>(tk);
    $$->Name = $1;
    $$->Expr = $3;
  }

if_exists:
  %empty
| IF EXISTS

if_not_exists:
  %empty
| IF NOT EXISTS

ignore_flag:
  %empty
| IGNORE

alter_action:
  ALTER
| DEFAULT
| DROP
| ORDER
| ID

to_word:
  %empty
| TO

unique_flag:
  %empty
| UNIQUE

index_method:
  %empty
| USING lower_name

lower_name:
  ID
  { $$ = Text(LowerName(tk, $1).text); }



open_paren:
  '('
  {
    if (++tk->nesting == kMaxNesting) {
      tk->Error("max nesting level reached");
      YYABORT;
    }
  }

close_paren:
  ')'
  { --tk->nesting; }

rest_ignored:
  %empty
  { tk->ForceEOF = true; }

%%

namespace moonquill::agent::graph::sqlparser::grammar {

int Run(Tokenizer* tk) { return mqsql_parse(tk); }

// The grammar's token numbers are the tokenizer's.
static_assert(int{TOK_LEX_ERROR} == token::LEX_ERROR);
static_assert(int{TOK_SELECT} == token::SELECT);
static_assert(int{TOK_INSERT} == token::INSERT);
static_assert(int{TOK_UPDATE} == token::UPDATE);
static_assert(int{TOK_DELETE} == token::DELETE);
static_assert(int{TOK_FROM} == token::FROM);
static_assert(int{TOK_WHERE} == token::WHERE);
static_assert(int{TOK_GROUP} == token::GROUP);
static_assert(int{TOK_HAVING} == token::HAVING);
static_assert(int{TOK_ORDER} == token::ORDER);
static_assert(int{TOK_BY} == token::BY);
static_assert(int{TOK_LIMIT} == token::LIMIT);
static_assert(int{TOK_OFFSET} == token::OFFSET);
static_assert(int{TOK_FOR} == token::FOR);
static_assert(int{TOK_ALL} == token::ALL);
static_assert(int{TOK_DISTINCT} == token::DISTINCT);
static_assert(int{TOK_AS} == token::AS);
static_assert(int{TOK_EXISTS} == token::EXISTS);
static_assert(int{TOK_IN} == token::IN);
static_assert(int{TOK_IS} == token::IS);
static_assert(int{TOK_LIKE} == token::LIKE);
static_assert(int{TOK_BETWEEN} == token::BETWEEN);
static_assert(int{TOK_NULL} == token::NULL_);
static_assert(int{TOK_ASC} == token::ASC);
static_assert(int{TOK_DESC} == token::DESC);
static_assert(int{TOK_VALUES} == token::VALUES);
static_assert(int{TOK_INTO} == token::INTO);
static_assert(int{TOK_DUPLICATE} == token::DUPLICATE);
static_assert(int{TOK_KEY} == token::KEY);
static_assert(int{TOK_DEFAULT} == token::DEFAULT);
static_assert(int{TOK_SET} == token::SET);
static_assert(int{TOK_LOCK} == token::LOCK);
static_assert(int{TOK_KEYRANGE} == token::KEYRANGE);
static_assert(int{TOK_ID} == token::ID);
static_assert(int{TOK_STRING} == token::STRING);
static_assert(int{TOK_NUMBER} == token::NUMBER);
static_assert(int{TOK_VALUE_ARG} == token::VALUE_ARG);
static_assert(int{TOK_LIST_ARG} == token::LIST_ARG);
static_assert(int{TOK_COMMENT} == token::COMMENT);
static_assert(int{TOK_LE} == token::LE);
static_assert(int{TOK_GE} == token::GE);
static_assert(int{TOK_NE} == token::NE);
static_assert(int{TOK_NULL_SAFE_EQUAL} == token::NULL_SAFE_EQUAL);
static_assert(int{TOK_UNION} == token::UNION);
static_assert(int{TOK_MINUS} == token::MINUS);
static_assert(int{TOK_EXCEPT} == token::EXCEPT);
static_assert(int{TOK_INTERSECT} == token::INTERSECT);
static_assert(int{TOK_JOIN} == token::JOIN);
static_assert(int{TOK_STRAIGHT_JOIN} == token::STRAIGHT_JOIN);
static_assert(int{TOK_LEFT} == token::LEFT);
static_assert(int{TOK_RIGHT} == token::RIGHT);
static_assert(int{TOK_INNER} == token::INNER);
static_assert(int{TOK_OUTER} == token::OUTER);
static_assert(int{TOK_CROSS} == token::CROSS);
static_assert(int{TOK_NATURAL} == token::NATURAL);
static_assert(int{TOK_USE} == token::USE);
static_assert(int{TOK_FORCE} == token::FORCE);
static_assert(int{TOK_ON} == token::ON);
static_assert(int{TOK_OR} == token::OR);
static_assert(int{TOK_AND} == token::AND);
static_assert(int{TOK_NOT} == token::NOT);
static_assert(int{TOK_SHIFT_LEFT} == token::SHIFT_LEFT);
static_assert(int{TOK_SHIFT_RIGHT} == token::SHIFT_RIGHT);
static_assert(int{TOK_UNARY} == token::UNARY);
static_assert(int{TOK_CASE} == token::CASE);
static_assert(int{TOK_WHEN} == token::WHEN);
static_assert(int{TOK_THEN} == token::THEN);
static_assert(int{TOK_ELSE} == token::ELSE);
static_assert(int{TOK_END} == token::END);
static_assert(int{TOK_CREATE} == token::CREATE);
static_assert(int{TOK_ALTER} == token::ALTER);
static_assert(int{TOK_DROP} == token::DROP);
static_assert(int{TOK_RENAME} == token::RENAME);
static_assert(int{TOK_ANALYZE} == token::ANALYZE);
static_assert(int{TOK_TABLE} == token::TABLE);
static_assert(int{TOK_INDEX} == token::INDEX);
static_assert(int{TOK_VIEW} == token::VIEW);
static_assert(int{TOK_TO} == token::TO);
static_assert(int{TOK_IGNORE} == token::IGNORE);
static_assert(int{TOK_IF} == token::IF);
static_assert(int{TOK_UNIQUE} == token::UNIQUE);
static_assert(int{TOK_USING} == token::USING);
static_assert(int{TOK_SHOW} == token::SHOW);
static_assert(int{TOK_DESCRIBE} == token::DESCRIBE);
static_assert(int{TOK_EXPLAIN} == token::EXPLAIN);

}  // namespace moonquill::agent::graph::sqlparser::grammar
