// Call names the foreign-format readers (callgrind, XHProf, V8 CPU profiles)
// make from what those files say: a function, the file it lives in and,
// where known, a line.
//
//   function                      without a file
//   function?file=<file>          file in URL query escaping
//   function?file=<file>&line=N   with a line (V8 only)
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace moonquill::agent::graph {

// The name with every line feed written "%0A" and every carriage return
// "%0D", as argument values are: names in foreign files may hold them (V8
// function names can), and a raw line end would cut a line of the native
// format in two.
std::string EscapeLineEnds(std::string_view name);
// Appends EscapeLineEnds(name) to `out`.
void AppendEscapedLineEnds(std::string& out, std::string_view name);

// The node name of a position; `line` 0 means none.
std::string ForeignPositionName(std::string_view function, std::string_view file, int64_t line = 0);

}  // namespace moonquill::agent::graph
