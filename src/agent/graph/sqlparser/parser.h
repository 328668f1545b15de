// Parse: one SQL statement into its syntax tree.
//
// The grammar is a MySQL-flavoured subset: SELECT with joins, subqueries,
// grouping, ordering, limits and set operations; INSERT, UPDATE, DELETE and
// SET; a few DDL forms that keep only the table or view name; SHOW,
// DESCRIBE and EXPLAIN as opaque statements. Anything else fails with a
// message such as "syntax error at position 17" or "syntax error at
// position 13 near 'c'".
//
// Thread safety: Parse keeps no state between calls; any number of threads
// may parse at once, and a returned tree may be read from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/graph/sqlparser/arena.h"
#include "agent/graph/sqlparser/syntax_tree.h"
#include "base/error.h"

namespace moonquill::agent::graph::sqlparser {

// The 200th parenthesis open at once fails the parse with "max nesting
// level reached".
inline constexpr int kMaxNesting = 200;

// A parsed statement. It owns the whole tree (and a copy of the text its
// names and values point into); the tree is freed at once with the last
// copy of the pointer.
using StatementPtr = std::shared_ptr<const Statement>;

Result<StatementPtr> Parse(std::string_view text);

// Parses one statement after another into the same memory: each Parse frees
// the tree before it, so a tree lives until the next Parse or the parser's
// end, and statements no larger than those seen before cost no allocation.
// Used by one thread at a time.
class StatementParser {
 public:
  StatementParser() = default;
  StatementParser(const StatementParser&) = delete;
  StatementParser& operator=(const StatementParser&) = delete;

  Result<const Statement*> Parse(std::string_view text);

  // The tree, or null when the text is refused. No message is composed, so
  // a refused text costs no more than an accepted one.
  const Statement* TryParse(std::string_view text);

 private:
  // The tree, or null with the message in `*error` when it is not null.
  const Statement* Run(std::string_view text, std::string* error);

  Arena arena_;
};

}  // namespace moonquill::agent::graph::sqlparser
