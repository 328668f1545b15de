// The SQL string-literal encoding: the quoted form the printer writes and
// the decoding of backslash escapes the tokenizer reads. The two tables are
// each other's inverse, so a printed string scans back to the same bytes.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace moonquill::agent::graph::sqlparser {

// Appends `bytes` between single quotes, with NUL, both quote characters,
// backspace, line feed, carriage return, tab, Ctrl-Z and backslash written as
// a backslash followed by 0 ' " b n r t Z and \.
void AppendSQLString(std::string& out, std::string_view bytes);

// The byte that a backslash followed by `c` stands for: 0 b n r t Z decode
// to NUL, backspace, line feed, carriage return, tab and Ctrl-Z; every other
// character stands for itself.
constexpr char DecodeSQLEscape(char c) noexcept {
  switch (c) {
    case '0': return '\0';
    case 'b': return '\b';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'Z': return '\x1a';
    default: return c;
  }
}

}  // namespace moonquill::agent::graph::sqlparser
