// The reader of PHP's serialize() text form (the form XHProf files are
// written in): `Serializer` and `Unmarshal`.
//
// The reader never trusts a length or a count it reads: each is checked
// against the bytes that remain before it is used, nesting is bounded by
// kMaxDepth, and error messages quote at most a short excerpt of the input.
//
// Thread safety: a Serializer is used by one thread at a time; Unmarshal may
// be called concurrently.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/graph/php/value.h"
#include "base/error.h"

namespace moonquill::agent::graph::php {

// Arrays and objects nested deeper than this are refused. PHP itself stops at
// 4096 by default; profiler output needs two levels.
inline constexpr int kMaxDepth = 512;

// The most input bytes an error message quotes.
inline constexpr size_t kMaxExcerpt = 32;

class Serializer {
 public:
  // Replaces the input and starts again at its first byte. The bytes are not
  // copied: they must outlive every Read.
  void SetRaw(std::string_view raw);

  // Reads one value from the current position.
  Result<Value> Read();

  // Where the next Read starts.
  size_t pos() const { return pos_; }

 private:
  Result<Value> ReadValue(int depth);
  Result<Value> ReadArray(int depth);
  Result<Value> ReadObject(int depth);
  Result<std::string> ReadString();
  Result<std::string_view> ReadQuoted(std::string_view what);
  Result<int64_t> ReadLength(std::string_view what);
  Result<int64_t> ReadPairCount(std::string_view what, size_t start);
  Error CheckDepth(int depth) const;
  Result<std::string_view> TextToSeparator();
  Error Skip(size_t n);
  Error EndOfInput() const;

  std::string_view raw_;
  size_t pos_ = 0;
};

// Reads exactly one value from the start of `raw`; what follows it is ignored.
Result<Value> Unmarshal(std::string_view raw);

// At most kMaxExcerpt bytes of `raw` from `pos`, quoted, with "..." when cut.
std::string Excerpt(std::string_view raw, size_t pos);

}  // namespace moonquill::agent::graph::php
