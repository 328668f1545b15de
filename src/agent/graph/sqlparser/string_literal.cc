#include "agent/graph/sqlparser/string_literal.h"

namespace moonquill::agent::graph::sqlparser {

namespace {

// The character after the backslash for bytes that are escaped, else 0.
constexpr char EscapeOf(char c) noexcept {
  switch (c) {
    case '\0': return '0';
    case '\'': return '\'';
    case '"': return '"';
    case '\b': return 'b';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\x1a': return 'Z';
    case '\\': return '\\';
    default: return 0;
  }
}

}  // namespace

void AppendSQLString(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size() + 2);
  out += '\'';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < bytes.size(); ++i) {
    char e = EscapeOf(bytes[i]);
    if (e == 0) continue;
    out.append(bytes.data() + run, i - run);
    out += '\\';
    out += e;
    run = i + 1;
  }
  out.append(bytes.data() + run, bytes.size() - run);
  out += '\'';
}

}  // namespace moonquill::agent::graph::sqlparser
