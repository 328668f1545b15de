/*
 * Builds the node names of foreign-format call positions. Line feeds and carriage returns in the
 * function name become %0A and %0D; a URL query-escaped file follows and, when the line is
 * non-zero, "&line=N".
 */
#include "agent/graph/foreign_name.h"

#include <cstring>

#include <fmt/format.h>

#include "url/url.h"

namespace moonquill::agent::graph {

// Copies each run between line ends with one append; `from` marks the start of the run not yet
// copied. For example, "a\nb" gives "a", then "%0A", then the tail "b".
void AppendEscapedLineEnds(std::string& out, std::string_view name) {
  size_t from = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '\n' && name[i] != '\r') continue;
    out.append(name, from, i - from);
    out += name[i] == '\n' ? "%0A" : "%0D";
    from = i + 1;
  }
  out.append(name, from);
}

std::string EscapeLineEnds(std::string_view name) {
  std::string out;
  AppendEscapedLineEnds(out, name);
  return out;
}

// Without a file the line is dropped even when non-zero. The 16 reserved bytes cover "?file=" and
// "&line=" plus a few digits; escaping can exceed them, which costs only a regrow.
std::string ForeignPositionName(std::string_view function, std::string_view file, int64_t line) {
  std::string out;
  out.reserve(function.size() + file.size() + 16);
  AppendEscapedLineEnds(out, function);
  if (file.empty()) return out;
  out += "?file=";
  out += url::QueryEscape(file);
  if (line != 0) fmt::format_to(std::back_inserter(out), "&line={}", line);
  return out;
}

}  // namespace moonquill::agent::graph
