// JSON texts nested as deep as a test asks, for the bounds of the parsers
// and of the readers that keep whole values. Header-only, so that the
// foundation's own tests use it without linking the rest of testing/.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace moonquill::testing {

// `piece`, `n` times.
inline std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// n arrays, one in the other: "[[...]]".
inline std::string NestedArrays(size_t n) { return Repeat("[", n) + Repeat("]", n); }

// n objects, one in the other, each with a second member after the nested
// one, so that the nested one is already in place when a member follows
// (where a parser that grows an object by copying its members recursed).
inline std::string NestedObjects(size_t n) {
  return Repeat("{\"a\":", n - 1) + "{}" + Repeat(",\"b\":1}", n - 1);
}

}  // namespace moonquill::testing
