#include "agent/graph/sqlparser/parser.h"

#include "agent/graph/sqlparser/arena.h"
#include "agent/graph/sqlparser/grammar.h"
#include "agent/graph/sqlparser/tokenizer.h"

namespace moonquill::agent::graph::sqlparser {

Result<StatementPtr> Parse(std::string_view text) {
  // The tree's names and values point into the arena's copy of the text, so
  // the tree does not depend on the caller's buffer.
  auto arena = std::make_shared<Arena>();
  Tokenizer tk(arena->Copy(text), arena.get());
  if (grammar::Run(&tk) != 0 || tk.ParseTree == nullptr) return Error(tk.LastError);
  return StatementPtr(std::move(arena), tk.ParseTree);
}

Result<const Statement*> StatementParser::Parse(std::string_view text) {
  arena_.Reset();
  Tokenizer tk(arena_.Copy(text), &arena_);
  if (grammar::Run(&tk) != 0 || tk.ParseTree == nullptr) return Error(tk.LastError);
  return tk.ParseTree;
}

}  // namespace moonquill::agent::graph::sqlparser
