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
  std::string error;
  const Statement* tree = Run(text, &error);
  if (tree == nullptr) return Error(std::move(error));
  return tree;
}

const Statement* StatementParser::TryParse(std::string_view text) { return Run(text, nullptr); }

const Statement* StatementParser::Run(std::string_view text, std::string* error) {
  arena_.Reset();
  Tokenizer tk(arena_.Copy(text), &arena_);
  tk.ComposeErrors = error != nullptr;
  if (grammar::Run(&tk) != 0 || tk.ParseTree == nullptr) {
    if (error != nullptr) *error = std::move(tk.LastError);
    return nullptr;
  }
  return tk.ParseTree;
}

}  // namespace moonquill::agent::graph::sqlparser
