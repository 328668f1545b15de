#include "agent/graph/sqlparser/anonymizing_printer.h"

namespace moonquill::agent::graph::sqlparser {
namespace {

struct Replacements {
  std::string_view single;
  std::string_view multi;
};

// Elements that keep their own text inside a collapsed list: they carry
// structure (a subquery, a function, a star) or are placeholders already.
bool IsKept(const SQLNode* element) {
  if (const auto* n = As<NonStarExpr>(element)) element = n->Expr;
  if (element == nullptr) return false;
  switch (element->kind) {
    case NodeKind::kSubquery:
    case NodeKind::kFuncExpr:
    case NodeKind::kValArg:
    case NodeKind::kListArg:
    case NodeKind::kStarExpr:
      return true;
    default:
      return false;
  }
}

// Prints a list with each run of plain elements as one placeholder. A plain
// element's alias goes with it; a kept element is printed whole, alias
// included.
template <typename List>
void FormatCollapsed(const List& list, TrackedBuffer& buf, const Replacements& r) {
  std::string_view separator;
  size_t run = 0;
  bool previous_plain = false;
  auto flush = [&] {
    if (run == 0) return;
    buf.WriteString(separator);
    buf.WriteString(run == 1 ? r.single : r.multi);
    separator = ", ";
    run = 0;
  };
  for (const SQLNode* element : list) {
    if (!IsKept(element)) {
      if (!previous_plain) run = 0;
      ++run;
      previous_plain = true;
      continue;
    }
    flush();
    buf.WriteString(separator);
    buf.WriteNode(element);
    separator = ", ";
    previous_plain = false;
  }
  flush();
}

}  // namespace

void FormatAnonymously(const SQLNode& node, TrackedBuffer& buf, std::string_view singleReplacement,
                       std::string_view multiReplacement) {
  const Replacements r{singleReplacement, multiReplacement};
  switch (node.kind) {
    case NodeKind::kStrVal:
    case NodeKind::kNumVal:
      buf.WriteString(r.single);
      return;
    case NodeKind::kSelectExprs:
      return FormatCollapsed(static_cast<const SelectExprs&>(node), buf, r);
    case NodeKind::kValExprs:
      return FormatCollapsed(static_cast<const ValExprs&>(node), buf, r);
    default:
      // Its children come back through the buffer's node formatter.
      return node.Format(buf);
  }
}

std::string AnonymousString(const SQLNode& node, std::string_view singleReplacement,
                            std::string_view multiReplacement) {
  const Replacements r{singleReplacement, multiReplacement};
  // Captured by reference so the formatter fits the function's inline room.
  TrackedBuffer buf(
      [&r](TrackedBuffer& b, const SQLNode& child) { FormatAnonymously(child, b, r.single, r.multi); },
      128, 4);
  buf.Myprintf("%v", node);
  return buf.String();
}

AnonymousPrinter::AnonymousPrinter(std::string_view singleReplacement, std::string_view multiReplacement)
    : single_(singleReplacement),
      multi_(multiReplacement),
      buf_([this](TrackedBuffer& b, const SQLNode& child) { FormatAnonymously(child, b, single_, multi_); }, 128,
           4) {}

std::string_view AnonymousPrinter::Print(const SQLNode& node) {
  buf_.Reset();
  buf_.Myprintf("%v", node);
  return buf_.String();
}

}  // namespace moonquill::agent::graph::sqlparser
