// The anonymising printer: a statement in its canonical form with every
// string and number literal replaced by a placeholder, and each run of plain
// elements of a select list, argument list, column list or value tuple
// collapsed into one placeholder ("?" for one element, "..." for several
// with the anonymiser's choice). Names, operators, keywords, NULL, bind
// variables and comments stay, so statements that differ only in their
// literals print the same.
//
// Thread safety: stateless; any number of threads may print, also the same
// tree, at once.
#pragma once

#include <string>
#include <string_view>

#include "agent/graph/sqlparser/syntax_tree.h"
#include "agent/graph/sqlparser/tracked_buffer.h"

namespace moonquill::agent::graph::sqlparser {

// The anonymised text of `node`: `singleReplacement` stands for every
// literal and for a run of one plain list element, `multiReplacement` for a
// run of two or more.
std::string AnonymousString(const SQLNode& node, std::string_view singleReplacement,
                            std::string_view multiReplacement);

// AnonymousString for one statement after another: the buffers stay between
// prints, so a text no longer than those before costs no allocation. Used by
// one thread at a time.
class AnonymousPrinter {
 public:
  AnonymousPrinter(std::string_view singleReplacement, std::string_view multiReplacement);
  AnonymousPrinter(const AnonymousPrinter&) = delete;
  AnonymousPrinter& operator=(const AnonymousPrinter&) = delete;

  // The text of `node`, valid until the next Print.
  std::string_view Print(const SQLNode& node);

 private:
  std::string_view single_;
  std::string_view multi_;
  TrackedBuffer buf_;
};

// Prints `node` anonymously into `buf`, whose node formatter must print its
// children the same way (AnonymousString sets this up).
void FormatAnonymously(const SQLNode& node, TrackedBuffer& buf, std::string_view singleReplacement,
                       std::string_view multiReplacement);

}  // namespace moonquill::agent::graph::sqlparser
