/*
 * Reads PHP serialize() text into a tree of Values. A Serializer keeps a view of the input and a
 * cursor; ReadValue dispatches on the type letter, and small helpers consume punctuation, lengths
 * and separators, each moving pos_ forward. Every length or count is checked against the bytes
 * that remain before it is used. Running out of input moves the cursor to the end and reports the
 * input size as the byte. Arrays whose integer keys run 0, 1, 2… become lists, and all other
 * arrays become maps with string keys. Unmarshal uses a fresh Serializer for each call.
 */
#include "agent/graph/php/unserialize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace moonquill::agent::graph::php {

namespace {

// The shortest serialized pair ("N;N;"): a count above remaining/4 cannot be
// satisfied, so it is refused before anything is read for it.
constexpr size_t kMinPairBytes = 4;
// Caps the first reserve of a list or map. Without it, a count that passes ReadPairCount, e.g.
// 100000 over 400 KB, would allocate its full size up front.
constexpr int64_t kFirstReserve = 8;

}  // namespace

// A position past the end gives an empty excerpt. The view is cut before quoting, so the 32-byte
// limit counts input bytes, not escaped ones.
std::string Excerpt(std::string_view raw, size_t pos) {
  if (pos > raw.size()) pos = raw.size();
  std::string_view rest = raw.substr(pos);
  if (rest.size() <= kMaxExcerpt) return Quote(rest);
  return Quote(rest.substr(0, kMaxExcerpt)) + "...";
}

// Also resets the cursor, so a Serializer can be reused on new input.
void Serializer::SetRaw(std::string_view raw) {
  raw_ = raw;
  pos_ = 0;
}

// The top-level value sits at depth 0; each array or object passes depth + 1 to its keys and
// elements.
Result<Value> Serializer::Read() { return ReadValue(0); }

// Reports the size of the input, not the cursor; e.g. "s:3:\"abc" reports byte 8.
Error Serializer::EndOfInput() const {
  return Error(fmt::format("Unexpected end of serialized data at byte {}", raw_.size()), kUnexpectedEOF);
}

// Written as a subtraction so that pos_ + n cannot overflow; this relies on pos_ never passing
// raw_.size(). Only bytes are counted here: the letters and punctuation skipped are not compared
// with what the format expects.
Error Serializer::Skip(size_t n) {
  if (raw_.size() - pos_ < n) {
    pos_ = raw_.size();
    return EndOfInput();
  }
  pos_ += n;
  return {};
}

// The text from the position up to the next ":" or ";", which is consumed.
Result<std::string_view> Serializer::TextToSeparator() {
  size_t i = pos_;
  while (i < raw_.size() && raw_[i] != ':' && raw_[i] != ';') ++i;
  // With no separator left, e.g. "i:12", the value is cut, and the error reports byte 4.
  if (i == raw_.size()) {
    pos_ = i;
    return EndOfInput();
  }
  std::string_view text = raw_.substr(pos_, i - pos_);
  // Steps over the separator too, so the next read starts after it.
  pos_ = i + 1;
  return text;
}

// The number must fit a signed 64-bit integer and be at least 0. A negative or too-large value is
// refused with the byte where its digits start, e.g. "s:-1:" gives byte 2.
Result<int64_t> Serializer::ReadLength(std::string_view what) {
  size_t at = pos_;
  auto text = TextToSeparator();
  if (!text.ok()) return text.error();
  auto n = ParseInt(*text, 10, 64);
  if (!n.ok() || *n < 0) {
    return Error(fmt::format("Invalid {} {} in serialized data at byte {}", what, Excerpt(*text, 0), at));
  }
  return *n;
}

// Depth counts the enclosing containers, so containers at depths 0 through 511 are read, and one
// at depth 512 is refused, with the byte where it starts.
Error Serializer::CheckDepth(int depth) const {
  if (depth < kMaxDepth) return {};
  return Error(fmt::format("Serialized data nested deeper than {} levels at byte {}", kMaxDepth, pos_));
}

// The count of `n:{` and its brace; a count the remaining bytes cannot hold
// is refused before any element is read.
Result<int64_t> Serializer::ReadPairCount(std::string_view what, size_t start) {
  // Skip(1) steps over the opening brace. Then each pair needs at least 4 bytes, so in
  // "a:1000000000:{i:0;i:0;}" the 9 remaining bytes allow at most 2 pairs, and the count is
  // refused. The error reports the byte where the container starts.
  auto count = ReadLength(what);
  if (!count.ok()) return count.error();
  if (Error err = Skip(1)) return err;
  if (static_cast<uint64_t>(*count) > (raw_.size() - pos_) / kMinPairBytes) {
    return Error(fmt::format("The {} {} exceeds the remaining serialized data at byte {}", what, *count, start));
  }
  return *count;
}

// start keeps the value's first byte for error messages after the cursor has moved.
Result<Value> Serializer::ReadValue(int depth) {
  if (pos_ >= raw_.size()) return EndOfInput();
  const size_t start = pos_;
  const char type = raw_[pos_];
  switch (type) {
    case 'N':
      if (Error err = Skip(2)) return err;
      return Value();
    // Skips "b:", then reads one byte: any byte other than '0' counts as true, so "b:x;" is true.
    // The second Skip steps over that byte and the ';'.
    case 'b': {
      if (Error err = Skip(2)) return err;
      if (pos_ >= raw_.size()) return EndOfInput();
      bool b = raw_[pos_] != '0';
      if (Error err = Skip(2)) return err;
      return Value(b);
    }
    // A text that is not a number, e.g. "i:abc;", reads as 0. Only a value outside int64 range is
    // an error.
    case 'i': {
      if (Error err = Skip(2)) return err;
      auto text = TextToSeparator();
      if (!text.ok()) return text.error();
      auto n = ParseInt(*text, 10, 64);
      if (n.ok()) return Value(*n);
      // Clamping would silently change a cost; a number PHP could not have
      // written is refused instead.
      if (Is(n.error(), kErrRange)) {
        return Error(fmt::format("Integer {} out of range in serialized data at byte {}", Excerpt(*text, 0), start));
      }
      return Value(int64_t{0});
    }
    // A parse failure other than range, e.g. "d:x;", reads as 0.0. The sign of an out-of-range
    // value comes from the text's first byte.
    case 'd': {
      if (Error err = Skip(2)) return err;
      auto text = TextToSeparator();
      if (!text.ok()) return text.error();
      auto d = ParseFloat(*text);
      if (d.ok()) return Value(*d);
      if (Is(d.error(), kErrRange)) {
        // Beyond the largest double, as PHP itself reads it.
        double inf = std::numeric_limits<double>::infinity();
        return Value(!text->empty() && (*text)[0] == '-' ? -inf : inf);
      }
      return Value(0.0);
    }
    case 's': {
      if (Error err = Skip(2)) return err;
      auto s = ReadString();
      if (!s.ok()) return s.error();
      return Value(std::move(*s));
    }
    case 'a':
      return ReadArray(depth);
    case 'O':
      return ReadObject(depth);
    default:
      // The excerpt starts at this value's letter, not at the start of the input, so a nested
      // unknown type quotes its own position.
      return Error(fmt::format("Unknown objType: {}\n{}", type, Excerpt(raw_, start)));
  }
}

// `n:"` and the n bytes after it.
Result<std::string_view> Serializer::ReadQuoted(std::string_view what) {
  // Only the opening quote is skipped here; the caller consumes whatever follows the bytes. The
  // returned view points into raw_, so it is valid only while the input is.
  auto n = ReadLength(what);
  if (!n.ok()) return n.error();
  if (Error err = Skip(1)) return err;
  if (static_cast<uint64_t>(*n) > raw_.size() - pos_) {
    pos_ = raw_.size();
    return EndOfInput();
  }
  std::string_view bytes = raw_.substr(pos_, static_cast<size_t>(*n));
  pos_ += bytes.size();
  return bytes;
}

// From the length of `s:n:"...";`, after the "s:".
Result<std::string> Serializer::ReadString() {
  auto quoted = ReadQuoted("string length");
  if (!quoted.ok()) return quoted.error();
  std::string_view bytes = *quoted;
  std::string out;
  // If there is no NUL, the bytes are copied in one step; otherwise every NUL is dropped, e.g.
  // "\0*\0b" becomes "*b".
  if (std::memchr(bytes.data(), '\0', bytes.size()) == nullptr) {
    out.assign(bytes);
  } else {
    // Private and protected property names embed NULs around the class name.
    out.reserve(bytes.size());
    for (char c : bytes) {
      if (c != '\0') out += c;
    }
  }
  if (Error err = Skip(2)) return err;
  return out;
}

// Pairs fill the list while every integer key equals its pair index; the first key that breaks
// this sends every later pair to the map. A key that is neither an integer nor a string drops its
// pair but still uses up an index: in "a:2:{N;i:1;i:1;i:2;}" pair 0 is dropped, pair 1 has key 1,
// and the result is the list [2].
Result<Value> Serializer::ReadArray(int depth) {
  const size_t start = pos_;
  if (Error err = CheckDepth(depth)) return err;
  if (Error err = Skip(2)) return err;
  auto count = ReadPairCount("array count", start);
  if (!count.ok()) return count.error();
  Value::List list;
  Value::Map map;
  bool list_mode = true;
  // A small start, whatever the count says; growth pays for the rest.
  const size_t first = static_cast<size_t>(std::min<int64_t>(*count, kFirstReserve));
  for (int64_t i = 0; i < *count; ++i) {
    auto key = ReadValue(depth + 1);
    if (!key.ok()) return key.error();
    auto elem = ReadValue(depth + 1);
    if (!elem.ok()) return elem.error();
    switch (key->kind()) {
      case Value::Kind::kInt:
        if (list_mode && key->as_int() == i) {
          if (list.empty()) list.reserve(first);
          list.push_back(std::move(*elem));
        } else {
          if (map.empty()) map.reserve(first);
          // Integer keys become their decimal text, so a key beyond 32 bits, e.g. 5000000000,
          // stays whole.
          map.emplace_back(std::to_string(key->as_int()), std::move(*elem));
          list_mode = false;
        }
        break;
      case Value::Kind::kString:
        if (map.empty()) map.reserve(first);
        // The key's string is moved out, since the key Value is not used after this.
        map.emplace_back(key->take_string(), std::move(*elem));
        list_mode = false;
        break;
      default:
        break;
    }
  }
  // Steps over the closing brace.
  if (Error err = Skip(1)) return err;
  // No map entries means the result is a list; an empty array therefore becomes an empty list.
  if (map.empty()) return Value(std::move(list));
  // After the other pairs, so that they win over equal keys.
  for (size_t j = 0; j < list.size(); ++j) map.emplace_back(std::to_string(j), std::move(list[j]));
  return Value(std::move(map));
}

// `O:n:"Class":k:{...}`: the properties, without the class name.
Result<Value> Serializer::ReadObject(int depth) {
  const size_t start = pos_;
  if (Error err = CheckDepth(depth)) return err;
  if (Error err = Skip(2)) return err;
  auto name = ReadQuoted("class name length");
  if (!name.ok()) return name.error();
  if (Error err = Skip(2)) return err;
  auto count = ReadPairCount("property count", start);
  if (!count.ok()) return count.error();
  Value::Map map;
  for (int64_t i = 0; i < *count; ++i) {
    const size_t name_at = pos_;
    auto name = ReadValue(depth + 1);
    if (!name.ok()) return name.error();
    if (name->kind() != Value::Kind::kString) {
      return Error(fmt::format("Object property name is not a string at byte {}: {}", name_at, Excerpt(raw_, name_at)));
    }
    auto value = ReadValue(depth + 1);
    if (!value.ok()) return value.error();
    // Properties keep the order they were read in; there is no list form for objects.
    map.emplace_back(name->take_string(), std::move(*value));
  }
  if (Error err = Skip(1)) return err;
  return Value(std::move(map));
}

// Starts at byte 0 of raw and stops after the first value, so "i:1;i:2;" gives 1.
Result<Value> Unmarshal(std::string_view raw) {
  Serializer s;
  s.SetRaw(raw);
  return s.Read();
}

}  // namespace moonquill::agent::graph::php
