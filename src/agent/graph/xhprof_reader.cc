#include "agent/graph/xhprof_reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/graph/cost.h"
#include "agent/graph/file_format.h"
#include "agent/graph/foreign_name.h"
#include "agent/graph/php/unserialize.h"
#include "agent/graph/php/value.h"
#include "base/text.h"

namespace moonquill::agent::graph {

namespace {

using php::Value;

// The cost keys, matched in any letter case, in the order of the default
// dimensions.
constexpr std::array<std::string_view, 5> kFields{"ct", "wt", "cpu", "mu", "pmu"};

// The data once was read as JSON; the messages keep JSON's names of kinds.
std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
    case Value::Kind::kFloat:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kList:
      return "array";
    case Value::Kind::kMap:
      return "object";
  }
  return "null";
}

Error CheckFinite(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kFloat:
      if (!std::isfinite(v.as_float())) return Error("json: unsupported value: " + FormatNumber(v.as_float()));
      return {};
    case Value::Kind::kList:
      for (const Value& e : v.as_list()) {
        if (Error err = CheckFinite(e)) return err;
      }
      return {};
    case Value::Kind::kMap:
      for (const auto& [k, e] : v.as_map()) {
        if (Error err = CheckFinite(e)) return err;
      }
      return {};
    default:
      return {};
  }
}

// A float is a cost when its shortest decimal text is an integer that fits,
// as it was when the data went through JSON: 3.0 is 3, 1.5 and 1e21 are not.
bool FloatCost(double d, int64_t& out) {
  if (!(std::fabs(d) < 1e21) || std::trunc(d) != d) return false;
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (res.ec != std::errc()) return false;
  return parseIntFast(std::string_view(buf, static_cast<size_t>(res.ptr - buf)), out);
}

Error FieldError(const Value& v, std::string_view key, std::string_view field) {
  std::string shown = KindName(v) == "number" ? "number " + FormatNumber(v.as_float()) : std::string(KindName(v));
  return Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type int64", shown, php::Excerpt(key, 0),
                           field));
}

struct Entry {
  std::string_view key;
  std::array<int64_t, 5> values{};
};

Error ReadCost(std::string_view key, const Value& cost, Entry& entry) {
  if (cost.is_null()) return {};
  if (cost.kind() != Value::Kind::kMap) {
    return Error(fmt::format("json: cannot unmarshal {} into field {} of type xhprofCost", KindName(cost),
                             php::Excerpt(key, 0)));
  }
  for (const auto& [name, v] : cost.as_map()) {
    size_t i = 0;
    while (i < kFields.size() && !EqualFold(name, kFields[i])) ++i;
    if (i == kFields.size() || v.is_null()) continue;
    if (v.kind() == Value::Kind::kInt) {
      entry.values[i] = v.as_int();
    } else if (v.kind() != Value::Kind::kFloat || !FloatCost(v.as_float(), entry.values[i])) {
      return FieldError(v, key, kFields[i]);
    }
  }
  return {};
}

// The names of a key, with line ends escaped only where there are any.
std::string_view SafeName(std::string_view name, std::string& storage) {
  if (name.find_first_of("\r\n") == std::string_view::npos) return name;
  storage = EscapeLineEnds(name);
  return storage;
}

}  // namespace

Error DecodeXHProf(std::string_view bytes, Profile& profile) {
  auto data = php::Unmarshal(bytes);
  if (!data.ok()) return data.error();
  if (Error err = CheckFinite(*data)) return err;
  std::vector<Entry> entries;
  if (!data->is_null()) {
    if (data->kind() != Value::Kind::kMap) {
      return Error(fmt::format("json: cannot unmarshal {} into XHProf data of type map", KindName(*data)));
    }
    entries.reserve(data->as_map().size());
    for (const auto& [key, cost] : data->as_map()) {
      Entry& entry = entries.emplace_back();
      entry.key = key;
      if (Error err = ReadCost(key, cost, entry)) return err;
    }
  }
  Graph& graph = profile.graph;
  graph.set_root_id("main()");
  profile.header["cost-dimensions"] = "wt cpu mu pmu";
  std::string caller_storage;
  std::string callee_storage;
  for (const Entry& entry : entries) {
    std::string_view caller;
    std::string_view callee = entry.key;
    if (size_t arrow = entry.key.find("==>"); arrow != std::string_view::npos) {
      caller = entry.key.substr(0, arrow);
      callee = entry.key.substr(arrow + 3);
    }
    Cost cost(DefaultDimensions(), std::vector<int64_t>(entry.values.begin(), entry.values.end()));
    if (Error err = graph.AddCall(SafeName(caller, caller_storage), SafeName(callee, callee_storage), cost, false)) {
      return err;
    }
  }
  return {};
}

Error DecodeXHProf(std::istream& in, Profile& profile) {
  auto bytes = ReadWhole(in);
  if (!bytes.ok()) return bytes.error();
  return DecodeXHProf(*bytes, profile);
}

}  // namespace moonquill::agent::graph
