#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace moonquill {

namespace {

// The byte at `offset` as the syntax error shows it.
std::string ShowByte(std::string_view text, size_t offset) {
  if (offset >= text.size()) return "";
  unsigned char c = static_cast<unsigned char>(text[offset]);
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

// Objects with more members than this find duplicate keys by sorting.
constexpr size_t kLinearKeys = 8;

using Member = std::pair<std::string, Json>;

// Appends the members to `list` (sized for them), a later duplicate key
// replacing the value where the key first stood. Duplicates are found by
// sorting the members' positions by key: no choice of keys makes that
// slower than n log n comparisons (as colliding keys would a hash table).
void AppendDeduplicated(std::vector<Member>& members, Json::object_t::Container& list) {
  const size_t n = members.size();
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    int c = members[a].first.compare(members[b].first);
    return c != 0 ? c < 0 : a < b;
  });
  // For the first member of each key, the member whose value it takes:
  // the last one of that key.
  constexpr size_t kLater = std::numeric_limits<size_t>::max();
  std::vector<size_t> value_of(n, kLater);
  for (size_t run = 0; run < n;) {
    size_t end = run + 1;
    while (end < n && members[order[end]].first == members[order[run]].first) ++end;
    value_of[order[run]] = order[end - 1];
    run = end;
  }
  for (size_t i = 0; i < n; ++i) {
    if (value_of[i] != kLater) list.emplace_back(std::move(members[i].first), std::move(members[value_of[i]].second));
  }
}

// An object from its members in document order. Members are moved, never
// copied (a copy of a nested value recurses once per level), into a list
// sized once; a later duplicate key replaces the value where the key first
// stood, as the ordered map's own insertion does (which looks for the key
// member by member).
Json MakeObject(std::vector<Member>& members) {
  Json out(Json::value_t::object);
  Json::object_t::Container& list = out.get_ref<Json::object_t&>();
  list.reserve(members.size());
  if (members.size() > kLinearKeys) {
    AppendDeduplicated(members, list);
    return out;
  }
  for (auto& [key, value] : members) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& m) { return m.first == key; });
    if (it != list.end()) {
      it->second = std::move(value);
    } else {
      list.emplace_back(std::move(key), std::move(value));
    }
  }
  return out;
}

// Builds the document from the parser's events, within the limits.
class Builder {
 public:
  explicit Builder(const JsonLimits& limits) : limits_(limits) {}

  bool null() { return Value(Json(nullptr)); }
  bool boolean(bool v) { return Value(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return Value(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Value(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return Value(Json(v)); }
  // The parser clears its text before it reads the next token.
  bool string(Json::string_t& v) { return Value(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return Value(Json::binary(std::move(v))); }

  bool start_object(size_t) {
    if (!Count()) return false;
    frames_.emplace_back();
    frames_.back().object = true;
    return true;
  }
  bool key(Json::string_t& k) {
    if (!Count()) return false;
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    Json object = MakeObject(frames_.back().members);
    frames_.pop_back();
    return Attach(std::move(object));
  }
  bool start_array(size_t) {
    if (!Count()) return false;
    frames_.emplace_back();
    frames_.back().array = Json::array();
    return true;
  }
  bool end_array() {
    Json array = std::move(frames_.back().array);
    frames_.pop_back();
    return Attach(std::move(array));
  }

  template <class Exception>
  bool parse_error(size_t, const std::string&, const Exception& ex) {
    if constexpr (std::is_same_v<Exception, Json::parse_error>) {
      syntax_ = true;
      byte_ = ex.byte;
    }
    what_ = ex.what();
    return false;
  }

  // After a parse that failed: why.
  Error Failure(std::string_view text) const {
    if (too_deep_) return Error("exceeded max depth");
    if (too_many_) return Error("exceeded max nodes");
    if (!syntax_) return Error(fmt::format("invalid JSON: {}", what_));
    // The reported position is one past the byte that stopped the parser.
    if (byte_ > text.size() || what_.find("unexpected end of input") != std::string::npos) {
      return Error("unexpected end of JSON input");
    }
    size_t at = byte_ > 0 ? byte_ - 1 : 0;
    return Error(fmt::format("invalid character {} at offset {}", ShowByte(text, at), at));
  }

  Json& root() { return root_; }

 private:
  struct Frame {
    bool object = false;
    Json array;
    std::vector<Member> members;
    std::string key;
  };

  // One more node, at the level below the open arrays and objects.
  bool Count() {
    if (frames_.size() >= static_cast<size_t>(std::max(limits_.max_depth, 0))) {
      too_deep_ = true;
      return false;
    }
    if (limits_.max_nodes > 0 && ++nodes_ > limits_.max_nodes) {
      too_many_ = true;
      return false;
    }
    return true;
  }
  bool Value(Json v) { return Count() && Attach(std::move(v)); }
  bool Attach(Json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
    } else if (Frame& f = frames_.back(); f.object) {
      f.members.emplace_back(std::move(f.key), std::move(v));
    } else {
      f.array.get_ref<Json::array_t&>().push_back(std::move(v));
    }
    return true;
  }

  const JsonLimits limits_;
  std::vector<Frame> frames_;
  size_t nodes_ = 0;
  Json root_;
  bool too_deep_ = false;
  bool too_many_ = false;
  bool syntax_ = false;
  size_t byte_ = 0;
  std::string what_;
};

}  // namespace

Result<Json> ParseJson(std::string_view text, int max_depth) {
  return ParseJson(text, JsonLimits{max_depth, 0});
}

Result<Json> ParseJson(std::string_view text, const JsonLimits& limits) {
  Builder builder(limits);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return builder.Failure(text);
  } catch (const std::exception& e) {
    return Error(fmt::format("invalid JSON: {}", e.what()));
  }
  return std::move(builder.root());
}

std::string_view JsonKind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

Error JsonTypeError(const Json& value, std::string_view path, std::string_view type) {
  // The path holds the object keys of the document, which its sender chose.
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", JsonKind(value),
                           path.empty() ? std::string("(value)") : ForTerminal(path), type));
}

JsonRecord& JsonRecord::Field(std::string key, JsonFieldFn fn) {
  fields_.emplace_back(std::move(key), std::move(fn));
  return *this;
}

Error JsonRecord::Decode(const Json& value, const std::string& path) const {
  if (value.is_null()) return {};
  if (!value.is_object()) return JsonTypeError(value, path, "object");
  Error first;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const JsonFieldFn* fn = nullptr;
    const std::string* name = nullptr;
    for (const auto& [k, f] : fields_) {
      if (k == key) {
        fn = &f;
        name = &k;
        break;
      }
    }
    if (fn == nullptr) {
      for (const auto& [k, f] : fields_) {
        if (EqualFold(k, key)) {
          fn = &f;
          name = &k;
          break;
        }
      }
    }
    if (fn == nullptr) continue;
    Error err = (*fn)(it.value(), path.empty() ? *name : path + "." + *name);
    if (err && !first) first = err;
  }
  return first;
}

Error DecodeText(const Json& v, std::string* out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return JsonTypeError(v, path, "string");
  *out = v.get<std::string>();
  return {};
}

Error DecodeBool(const Json& v, bool* out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return JsonTypeError(v, path, "bool");
  *out = v.get<bool>();
  return {};
}

Error DecodeInt(const Json& v, int64_t* out, const std::string& path) {
  if (v.is_null()) return {};
  // is_number_integer() is true for unsigned values too: look at those
  // first, or a value above the int64 range would wrap.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return JsonTypeError(v, path, "int");
    *out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    *out = v.get<int64_t>();
    return {};
  }
  return JsonTypeError(v, path, "int");
}

Error DecodeFloat(const Json& v, double* out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_number()) return JsonTypeError(v, path, "float");
  *out = v.get<double>();
  return {};
}

}  // namespace moonquill
