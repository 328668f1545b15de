// A bounded reader of one YAML document into an immutable tree.
//
// The project YAML comes from a probe, so it is outside input: the reader
// refuses a text longer than kMaxYamlBytes and a document that would hold
// more than kMaxYamlNodes values once its aliases are expanded, before any
// of it is decoded. Aliases share the node they name (no copy is made), and
// an alias of a node that is not complete yet (a node containing an alias of
// itself) is refused, so the tree has no cycles and every walk over it
// visits at most kMaxYamlNodes nodes.
//
// Thread safety: ReadYamlDocument may be called concurrently; a returned tree
// is immutable and may be shared between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace moonquill::agent::probe::configuration {

// Largest project YAML accepted, in bytes.
inline constexpr size_t kMaxYamlBytes = 1 << 20;
// Largest number of values (scalars, sequences, mappings, with aliases
// counted as many times as they are used) in one document.
inline constexpr size_t kMaxYamlNodes = 100000;

struct YamlNode {
  enum class Kind { kNull, kScalar, kSequence, kMapping };

  Kind kind = Kind::kNull;
  // The node's tag as written: "?" for a plain node without one, "!" for a
  // quoted scalar, otherwise the full tag ("tag:yaml.org,2002:str").
  std::string tag;
  // The text of a scalar.
  std::string value;
  // Items of a sequence; keys and values of a mapping, alternating, in
  // document order.
  std::vector<std::shared_ptr<const YamlNode>> children;
  // 1-based line where the node starts.
  int line = 0;
  // Values in this subtree, aliases expanded; at least 1.
  size_t weight = 1;

  bool IsPlainScalar() const { return kind == Kind::kScalar && tag == "?"; }
};

using YamlNodePtr = std::shared_ptr<const YamlNode>;

// The first document of `text`. A text without any document (empty, or only
// comments) gives a null pointer and no error. Errors read
// "yaml: line <n>: <reason>".
Result<YamlNodePtr> ReadYamlDocument(std::string_view text);

}  // namespace moonquill::agent::probe::configuration
