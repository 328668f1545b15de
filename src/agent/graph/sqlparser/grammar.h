// The generated LALR(1) parser, for Parse only.
//
// Thread safety: Run keeps all its state in `tk` and on its own stack.
#pragma once

#include "agent/graph/sqlparser/tokenizer.h"

namespace moonquill::agent::graph::sqlparser::grammar {

// Parses the tokens of `tk`; 0 on success with the tree in tk->ParseTree,
// else non-zero with the message in tk->LastError.
int Run(Tokenizer* tk);

}  // namespace moonquill::agent::graph::sqlparser::grammar
