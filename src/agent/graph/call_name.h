// Call names: the text that names every node of a profile graph.
//
//   function [ "?" N "=" value { "&" N "=" value } ] [ "@" level ]
//
// The function is any text ("Foo::bar", "main()", "load::/srv/app.php");
// argument values never hold "=", "@", "&" or line ends (the probes write
// them as %3D, %40, %26, %0D and %0A), and the recursion suffix "@N" (N from
// 1 up) stands at the very end. These functions take a name apart; they are
// pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace moonquill::agent::graph {

// The name without its recursion suffix, and the level the suffix gives
// (0 without a suffix, or when its number does not fit a 64-bit int, in
// which case the name is returned whole).
std::pair<std::string_view, int64_t> splitNameAndRecursionLevel(std::string_view name);

// One argument marker ("?1=", "&2="): the byte positions [start, end).
struct ArgPosition {
  size_t start;
  size_t end;
  bool operator==(const ArgPosition&) const = default;
};

// The argument markers of the name, left to right. A name without "?" has
// none: an "&" alone never starts arguments.
std::vector<ArgPosition> extractArgsPositions(std::string_view name);

// Whether the name holds an argument marker; the allocation-free form of
// !extractArgsPositions(name).empty().
bool hasArgsMarker(std::string_view name);

// The function part of a name (no arguments, no recursion suffix), with the
// file pseudo-calls "load::<path>" and "run_init::<path>" written as
// "load()::<path>" with forward slashes.
std::string normalizeCall(std::string_view name);

}  // namespace moonquill::agent::graph
