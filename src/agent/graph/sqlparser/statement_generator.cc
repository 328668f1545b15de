/*
 * Builds random SQL text by recursive descent: Statement picks one of five statement builders, and
 * these are composed from smaller builders (Value, Predicate, Source, clauses) that all draw from
 * the one rng_ through Pick, Chance and OneOf. The same seed and the same sequence of calls
 * therefore give the same text. A depth argument is lowered on each nested call and narrows the
 * choices; at depth 0 or below, Value returns only a literal or a column, and Source returns only
 * a table. Keyword, Blank and Comments vary case, spacing and comments, so that output that
 * reaches the same tree can differ in its spelling. Mutate edits any text afterwards.
 */
#include "agent/graph/sqlparser/statement_generator.h"

#include <algorithm>

namespace moonquill::agent::graph::sqlparser {

// Each branch has a 1 in 5 chance; only the SELECT branch recurses, starting at depth 2.
std::string StatementGenerator::Statement() {
  switch (Pick(5)) {
    case 0:
      return Insert();
    case 1:
      return Update();
    case 2:
      return Delete();
    case 3:
      return SetStatement();
    default:
      return Select(2);
  }
}

// Keywords in any case.
std::string StatementGenerator::Keyword(std::string_view lower) {
  std::string out(lower);
  // Case 0 upper-cases every ASCII letter, because subtracting 32 maps 'a'..'z' to 'A'..'Z'. Case
  // 1 capitalises only the first letter, and the default keeps lower case. For example, "limit"
  // gives "LIMIT", "Limit" or "limit".
  switch (Pick(3)) {
    case 0:
      std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
      break;
    case 1:
      if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
      break;
    default:
      break;
  }
  return out;
}

std::string StatementGenerator::Blank() {
  // Three of the eight entries are a single space, which weights it most. The line comment ends in
  // a newline so that the text after it is not swallowed.
  static const std::string_view kBlanks[] = {" ", " ", " ", "  ", "\n", "\t", " /* x */ ", " -- y\n"};
  return std::string(OneOf(kBlanks));
}

std::string StatementGenerator::Name() {
  // The table mixes plain, mixed-case, underscore-led, @-led and backquoted names, including a
  // backquoted keyword.
  static const std::string_view kNames[] = {"a",   "b",      "c1",        "Users", "_x",    "@v",
                                            "t2",  "Col_9",  "`select`",  "`Key`", "share", "mode",
                                            "`z`", "id",     "name",      "price"};
  return std::string(OneOf(kNames));
}

std::string StatementGenerator::Column() {
  // A quarter of the columns come out qualified, as name.name.
  if (Chance(25)) return Name() + "." + Name();
  return Name();
}

std::string StatementGenerator::Literal() {
  // The table mixes number spellings (hex, a leading zero, fractions, exponents), quoted strings
  // with doubled quotes and backslash escapes, bind variables in several forms, and null in two
  // cases.
  static const std::string_view kLiterals[] = {
      "1",     "0",     "42",  "0x1F",   "017",  "1.5",        "1e3",     ".5",     "1.",      "2E-2",
      "'x'",   "'it''s'", "'a\\nb'", "\"dq\"", "''", "'\\0\\Z\\t'", "'caf\xc3\xa9'", ":v", "?", "$1",
      ":a.b",  "null",  "NULL", "'%'"};
  return std::string(OneOf(kLiterals));
}

// The result holds one value plus Pick(most) more, so from 1 to most values. `most` must be
// positive, because Pick takes a remainder by it.
std::string StatementGenerator::ValueList(int depth, int most) {
  std::string out = Value(depth);
  int n = Pick(most);
  for (int i = 0; i < n; ++i) out += "," + Blank() + Value(depth);
  return out;
}

std::string StatementGenerator::Value(int depth) {
  if (depth <= 0) return Chance(50) ? Literal() : Column();
  static const std::string_view kOps[] = {"+", "-", "*", "/", "%", "&", "|", "^", "<<", ">>"};
  static const std::string_view kFuncs[] = {"f", "count", "MAX", "concat", "sum"};
  // Out of 12 picks, literal, column (case 2 and the default), and binary each have 2. Unary,
  // function, if/values call, CASE, tuple and subquery each have 1.
  switch (Pick(12)) {
    case 0:
    case 1:
      return Literal();
    case 2:
      return Column();
    case 3:
    case 4:
      // Both operands are built one level shallower, with random blanks around the operator and no
      // parentheses.
      return Value(depth - 1) + Blank() + std::string(OneOf(kOps)) + Blank() + Value(depth - 1);
    case 5: {
      static const std::string_view kSigns[] = {"-", "- ", "+", "~"};
      std::string sign(OneOf(kSigns));
      std::string operand = Value(depth - 1);
      // "--" would open a comment.
      if (operand[0] == '-' && sign.back() == '-') sign += ' ';
      return sign + operand;
    }
    case 6: {
      std::string f(OneOf(kFuncs));
      // The four function-call forms are empty arguments, (*), DISTINCT with one value, and a
      // result list.
      switch (Pick(4)) {
        case 0:
          return f + "()";
        case 1:
          return f + "(*)";
        case 2:
          return f + "(" + Keyword("distinct") + " " + Value(depth - 1) + ")";
        default:
          return f + "(" + ResultList(depth - 1) + ")";
      }
    }
    case 7:
      // Builds an IF(...) or VALUES(...) call with one to three arguments.
      return Keyword(Chance(50) ? "if" : "values") + "(" + ValueList(depth - 1, 3) + ")";
    case 8: {
      // The CASE operand is optional (30%). There are then one or two WHEN arms, and an optional
      // ELSE (50%).
      std::string out = Keyword("case") + " ";
      if (Chance(30)) out += Value(depth - 1) + " ";
      int n = 1 + Pick(2);
      for (int i = 0; i < n; ++i) {
        out += Keyword("when") + " " + Predicate(depth - 1) + " " + Keyword("then") + " " + Value(depth - 1) + " ";
      }
      if (Chance(50)) out += Keyword("else") + " " + Value(depth - 1) + " ";
      return out + Keyword("end");
    }
    case 9:
      return "(" + ValueList(depth - 1, 3) + ")";
    case 10:
      return "(" + Select(depth - 1) + ")";
    default:
      return Column();
  }
}

std::string StatementGenerator::Predicate(int depth) {
  static const std::string_view kCmp[] = {"=", "<", ">", "<=", ">=", "!=", "<>", "<=>"};
  // At depth 0 or below, only the first six forms can be chosen. These are comparison, IN, LIKE,
  // BETWEEN and IS NULL, whose operands fall back to literals and columns. EXISTS, KEYRANGE and
  // the compound forms need depth above 0.
  int choices = depth <= 0 ? 6 : 12;
  switch (Pick(choices)) {
    case 0:
    case 1:
      return Value(depth - 1) + Blank() + std::string(OneOf(kCmp)) + Blank() + Value(depth - 1);
    case 2: {
      std::string list;
      switch (Pick(3)) {
        case 0:
          list = "(" + ValueList(depth - 1, 4) + ")";
          break;
        case 1:
          // A list bind variable stands in for a parenthesised IN list.
          list = "::ids";
          break;
        default:
          list = "(" + Select(depth - 1) + ")";
      }
      return Value(depth - 1) + " " + (Chance(30) ? Keyword("not") + " " : "") + Keyword("in") + " " + list;
    }
    case 3:
      return Value(depth - 1) + " " + (Chance(30) ? Keyword("not") + " " : "") + Keyword("like") + " " +
             Value(depth - 1);
    case 4:
      return Value(depth - 1) + " " + (Chance(30) ? Keyword("not") + " " : "") + Keyword("between") + " " +
             Value(depth - 1) + " " + Keyword("and") + " " + Value(depth - 1);
    case 5:
      return Value(depth - 1) + " " + Keyword("is") + " " + (Chance(50) ? Keyword("not") + " " : "") +
             Keyword("null");
    case 6:
      return Keyword("exists") + " (" + Select(depth - 1) + ")";
    case 7:
      return Keyword("keyrange") + "(" + Literal() + ", " + Literal() + ")";
    case 8:
      return Predicate(depth - 1) + " " + Keyword("and") + " " + Predicate(depth - 1);
    case 9:
      return Predicate(depth - 1) + " " + Keyword("or") + " " + Predicate(depth - 1);
    case 10:
      return Keyword("not") + " " + Predicate(depth - 1);
    default:
      return "(" + Predicate(depth - 1) + ")";
  }
}

std::string StatementGenerator::ResultList(int depth) {
  std::string out;
  // Builds one to three items, separated by a comma and a random blank.
  int n = 1 + Pick(3);
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += "," + Blank();
    // Out of six picks, a bare star and a qualified star each have 1, a predicate has 1, and a
    // value has the remaining 3.
    switch (Pick(6)) {
      case 0:
        out += "*";
        break;
      case 1:
        out += Name() + ".*";
        break;
      case 2:
        out += Predicate(depth);
        break;
      default:
        out += Value(depth);
    }
    // out.back() is the last character of the item just added, so star items never get an alias.
    if (out.back() != '*' && Chance(30)) out += (Chance(50) ? " " + Keyword("as") + " " : " ") + Name();
  }
  return out;
}

std::string StatementGenerator::Table() {
  if (Chance(30)) return Name() + "." + Name();
  return Name();
}

std::string StatementGenerator::Source(int depth, bool join) {
  static const std::string_view kJoins[] = {"join",       "straight_join", "left join",  "left outer join",
                                            "right join", "right outer join", "inner join", "cross join",
                                            "natural join"};
  std::string out;
  // Depth 0 or below always takes the table branch. Otherwise, Pick(4) gives a derived table for
  // 1, a parenthesised source for 2, and a table for 0 and 3.
  switch (depth <= 0 ? 0 : Pick(4)) {
    case 1:
      out = "(" + Select(depth - 1) + ")";
      break;
    case 2:
      // The parenthesised source returns at once, so it gets no alias, hints or join of its own.
      return "(" + Source(depth - 1, true) + ")";
    default:
      out = Table();
  }
  if (Chance(30)) out += (Chance(50) ? " " + Keyword("as") + " " : " ") + Name();
  if (Chance(15)) {
    static const std::string_view kHints[] = {"use", "ignore", "force"};
    out += " " + Keyword(OneOf(kHints)) + " " + Keyword("index") + " (" + Name() + (Chance(50) ? ", i2" : "") + ")";
  }
  // Joins group from the left, so the right side of one is a single
  // source; a join nested there needs parentheses.
  if (join && depth > 0 && Chance(35)) {
    out += " " + Keyword(OneOf(kJoins)) + " " + Source(depth - 1, false);
    // ON, USING and no condition are equally likely; no condition covers forms such as cross join.
    switch (Pick(3)) {
      case 0:
        out += " " + Keyword("on") + " " + Predicate(depth - 1);
        break;
      case 1:
        out += " " + Keyword("using") + " (" + Name() + (Chance(50) ? ", " + Name() : "") + ")";
        break;
      default:
        break;
    }
  }
  return out;
}

std::string StatementGenerator::Comments() {
  // Three of the seven entries are empty, so most statements start without a comment. Both
  // line-comment forms end in a newline.
  static const std::string_view kComments[] = {"", "", "", "/* c */ ", "/* a */ /* b */ ", "-- line\n", "// x\n"};
  return std::string(OneOf(kComments));
}

std::string StatementGenerator::WhereClause(int depth) {
  // A WHERE clause appears 60% of the time.
  if (!Chance(60)) return "";
  return " " + Keyword("where") + " " + Predicate(depth);
}

std::string StatementGenerator::OrderLimit(int depth) {
  std::string out;
  if (Chance(30)) {
    static const std::string_view kDir[] = {"", " asc", " desc"};
    // The ORDER BY expression is built one level shallower. It can be followed by a second, plain
    // column key.
    out += " " + Keyword("order") + " " + Keyword("by") + " " + Value(depth - 1) + std::string(OneOf(kDir));
    if (Chance(30)) out += ", " + Column() + std::string(OneOf(kDir));
  }
  if (Chance(30)) {
    // The limits cover a lone row count, the "offset, count" form, OFFSET, bind variables and a
    // hex number.
    static const std::string_view kLimits[] = {"10", "5, 10", "10 OFFSET 5", ":n", "?, ?", "0x10"};
    out += " " + Keyword("limit") + " " + std::string(OneOf(kLimits));
  }
  return out;
}

std::string StatementGenerator::Select(int depth) {
  std::string out = Keyword("select") + " " + Comments();
  if (Chance(15)) out += Keyword("distinct") + " ";
  out += ResultList(depth);
  // 15% of selects have no FROM, and so also no WHERE, GROUP BY, ordering, limit or lock clause.
  if (Chance(85)) {
    out += " " + Keyword("from") + Blank() + Source(depth, true);
    // A second source after a comma gives a comma join.
    if (Chance(20)) out += ", " + Source(depth - 1, true);
    out += WhereClause(depth);
    if (Chance(20)) {
      out += " " + Keyword("group") + " " + Keyword("by") + " " + ValueList(depth - 1, 2);
      if (Chance(50)) out += " " + Keyword("having") + " " + Predicate(depth - 1);
    }
    out += OrderLimit(depth);
    // The lock clause is written literally, not through Keyword, so its case never varies.
    if (Chance(10)) out += Chance(50) ? " for update" : " LOCK IN SHARE MODE";
  }
  // A set operation appends another select one level shallower, which may chain again while its
  // own depth allows.
  if (depth > 0 && Chance(10)) {
    static const std::string_view kSetOps[] = {"union", "union all", "minus", "except", "intersect"};
    out += " " + Keyword(OneOf(kSetOps)) + " " + Select(depth - 1);
  }
  return out;
}

std::string StatementGenerator::Assignments(int depth) {
  std::string out;
  // Builds one to three "column = value" assignments.
  int n = 1 + Pick(3);
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += Column() + " = " + Value(depth);
  }
  return out;
}

std::string StatementGenerator::Insert() {
  std::string out = Keyword("insert") + " " + Comments() + Keyword("into") + " " + Table();
  bool fromSelect = false;
  if (Chance(25)) {
    // A quarter of the inserts use the INSERT ... SET form, and skip the column list and the rows.
    out += " " + Keyword("set") + " " + Assignments(1);
  } else {
    // `columns` sets the width of the optional column list. Each VALUES row gets from one to
    // `columns` values through ValueList, so a row's width need not match the list.
    int columns = 1 + Pick(3);
    if (Chance(60)) {
      out += " (" + Column();
      for (int i = 1; i < columns; ++i) out += ", " + Column();
      out += ")";
    }
    if (Chance(20)) {
      // An ON after the select's last join would be that join's condition.
      fromSelect = true;
      out += " " + Select(1);
    } else {
      out += " " + Keyword("values") + " ";
      int rows = 1 + Pick(3);
      for (int r = 0; r < rows; ++r) {
        if (r > 0) out += ", ";
        out += "(" + ValueList(1, columns) + ")";
      }
    }
  }
  // The multi-word keyword goes through Keyword whole, so only its first letter may be
  // capitalised, or all of it upper-cased.
  if (!fromSelect && Chance(20)) out += " " + Keyword("on duplicate key update") + " " + Column() + " = values(" + Column() + ")";
  return out;
}

std::string StatementGenerator::Update() {
  // The assignments and WHERE are built at depth 2. Ordering and limit use depth 1, so their ORDER
  // BY expression is a literal or a column.
  return Keyword("update") + " " + Comments() + Table() + " " + Keyword("set") + " " + Assignments(2) +
         WhereClause(2) + OrderLimit(1);
}

std::string StatementGenerator::Delete() {
  return Keyword("delete") + " " + Comments() + Keyword("from") + " " + Table() + WhereClause(2) + OrderLimit(1);
}

std::string StatementGenerator::SetStatement() { return Keyword("set") + " " + Comments() + Assignments(1); }

std::string StatementGenerator::Mutate(std::string text) {
  static const std::string_view kBytes[] = {"(", ")", "'", "\"", "`", "-", "*", "/", ",", ".", ":", "$", "?",
                                            " ", "\\", "0", "9", "e", "x", "#", ";", "\xff", std::string_view("\0", 1),
                                            "not ", "select ", "(select 1)", "--", "/*", "*/", "or ", "= "};
  // From one to three edits are made. The loop also stops once an erase or a cut leaves the text
  // empty.
  int edits = 1 + Pick(3);
  for (int e = 0; e < edits && !text.empty(); ++e) {
    // `at` lies in [0, size). `len` is 1 to 6, capped by the bytes left; for example, size 10 and
    // at 8 give len of at most 2.
    size_t at = static_cast<size_t>(Pick(static_cast<int>(text.size())));
    size_t len = std::min<size_t>(text.size() - at, 1 + Pick(6));
    // Erase, insert a listed token, duplicate a span, and swap two neighbours are each 1 in 5. The
    // default cuts the text at `at`, so at 0 it empties the text.
    switch (Pick(5)) {
      case 0:
        text.erase(at, len);
        break;
      case 1:
        // The NUL entry is built with an explicit length of 1, because a string_view made from
        // "\0" alone would be empty.
        text.insert(at, OneOf(kBytes));
        break;
      case 2:
        // substr returns a new string, so inserting a span of the text into itself reads no bytes
        // that the insert has moved.
        text.insert(at, text.substr(at, len));
        break;
      case 3:
        // The swap is skipped when `at` is the last byte.
        if (at + 1 < text.size()) std::swap(text[at], text[at + 1]);
        break;
      default:
        text.resize(at);
    }
  }
  return text;
}

}  // namespace moonquill::agent::graph::sqlparser
