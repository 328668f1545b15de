// JSON reading with the rules every decoder of service answers and
// specification files shares: bounded nesting, no exceptions, and records
// whose fields match object keys in any letter case.
//
// Objects keep their document order (ordered_json), so a decoder walks the
// members as written and a later key that matches the same field wins, as
// does a later duplicate. Unknown keys are ignored; null leaves a field as it
// was. A value of the wrong kind is an error naming the field; decoding goes
// on and the first such error is returned, so the other fields are still
// filled.
//
// Thread safety: pure functions; a JsonRecord may be shared once built.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace moonquill {

using Json = nlohmann::ordered_json;

// Deeper documents are refused.
inline constexpr int kMaxJsonDepth = 10000;

// What one parse may build: values nested at most `max_depth` levels (a
// value inside n arrays or objects is at level n + 1), and at most
// `max_nodes` nodes in all (each array, object, scalar and member name is
// one; zero for no bound).
struct JsonLimits {
  int max_depth = kMaxJsonDepth;
  size_t max_nodes = 0;
};

// The service's answers (and specification files) nest a few levels deep
// and hold thousands of nodes. Copying, comparing and writing a value
// recurse once per level, so this depth is far within any thread's stack;
// and a node takes at most about 70 bytes while it is parsed, so one
// answer's nodes take at most about 70 MiB however it is padded.
inline constexpr int kMaxAnswerDepth = 64;
inline constexpr size_t kMaxAnswerNodes = 1'000'000;
inline constexpr JsonLimits kAnswerLimits{kMaxAnswerDepth, kMaxAnswerNodes};

// Errors: "unexpected end of JSON input", "invalid character 'x' at offset
// 3", "exceeded max depth", "exceeded max nodes". Parsing itself is not
// recursive, and an object's duplicate keys are found by sorting its
// members, so it takes at most n log n steps whatever the text; a later
// duplicate key replaces the earlier one's value, where the earlier one
// stands. Copying, comparing and
// writing a value are recursive, so a reader that keeps whole values passes
// a smaller `max_depth`.
Result<Json> ParseJson(std::string_view text, int max_depth = kMaxJsonDepth);
Result<Json> ParseJson(std::string_view text, const JsonLimits& limits);

// "json: cannot unmarshal <kind> into field <path> of type <type>". The path
// names the document's own keys: it is shown through ForTerminal.
Error JsonTypeError(const Json& value, std::string_view path, std::string_view type);

// The kind of a value as the type errors name it: "string", "number",
// "bool", "array", "object", "null".
std::string_view JsonKind(const Json& value);

// Decodes one value at `path` (the dotted field names, for messages).
using JsonFieldFn = std::function<Error(const Json& value, const std::string& path)>;

// The fields of one record. Each field names its key and how to decode it.
class JsonRecord {
 public:
  JsonRecord& Field(std::string key, JsonFieldFn fn);
  // `value` must be an object (or null, which changes nothing).
  Error Decode(const Json& value, const std::string& path = "") const;

 private:
  std::vector<std::pair<std::string, JsonFieldFn>> fields_;
};

// Field decoders for the plain kinds. Null leaves `out` unchanged.
Error DecodeText(const Json& v, std::string* out, const std::string& path);
Error DecodeBool(const Json& v, bool* out, const std::string& path);
// Refuses fractions and values out of range.
Error DecodeInt(const Json& v, int64_t* out, const std::string& path);
Error DecodeFloat(const Json& v, double* out, const std::string& path);

// A list: null empties it; otherwise a new list of the decoded elements.
template <typename T>
Error DecodeList(const Json& v, std::vector<T>* out, const std::string& path,
                 const std::function<Error(const Json&, T*, const std::string&)>& element) {
  if (v.is_null()) {
    out->clear();
    return {};
  }
  if (!v.is_array()) return JsonTypeError(v, path, "list");
  std::vector<T> list;
  list.reserve(v.size());
  Error first;
  for (const Json& e : v) {
    T item{};
    Error err = element(e, &item, path);
    if (err && !first) first = err;
    list.push_back(std::move(item));
  }
  *out = std::move(list);
  return first;
}

// A map with text keys: null empties it; an object adds or replaces its
// members in `out`.
template <typename T>
Error DecodeMap(const Json& v, std::map<std::string, T>* out, const std::string& path,
                const std::function<Error(const Json&, T*, const std::string&)>& element) {
  if (v.is_null()) {
    out->clear();
    return {};
  }
  if (!v.is_object()) return JsonTypeError(v, path, "map");
  Error first;
  for (auto it = v.begin(); it != v.end(); ++it) {
    T& item = (*out)[it.key()];
    Error err = element(it.value(), &item, path + "." + it.key());
    if (err && !first) first = err;
  }
  return first;
}

// An optional record: null resets it, anything else decodes into it
// (creating it first).
template <typename T>
Error DecodeOptional(const Json& v, std::optional<T>* out, const std::string& path,
                     const std::function<Error(const Json&, T*, const std::string&)>& inner) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!out->has_value()) out->emplace();
  return inner(v, &**out, path);
}

}  // namespace moonquill
