#include "base/json.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace moonquill {

namespace {

struct TooDeep {};

// The byte at `offset` as the syntax error shows it.
std::string ShowByte(std::string_view text, size_t offset) {
  if (offset >= text.size()) return "";
  unsigned char c = static_cast<unsigned char>(text[offset]);
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

}  // namespace

Result<Json> ParseJson(std::string_view text, int max_depth) {
  Json::parser_callback_t limit = [max_depth](int depth, Json::parse_event_t, Json&) {
    // The outermost value is at depth 0.
    if (depth >= max_depth) throw TooDeep{};
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), limit);
  } catch (const TooDeep&) {
    return Error("exceeded max depth");
  } catch (const Json::parse_error& e) {
    // The reported position is one past the byte that stopped the parser.
    if (e.byte > text.size() || std::string_view(e.what()).find("unexpected end of input") != std::string_view::npos) {
      return Error("unexpected end of JSON input");
    }
    size_t at = e.byte > 0 ? e.byte - 1 : 0;
    return Error(fmt::format("invalid character {} at offset {}", ShowByte(text, at), at));
  } catch (const std::exception& e) {
    return Error(fmt::format("invalid JSON: {}", e.what()));
  }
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
