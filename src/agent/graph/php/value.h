// Values of PHP's serialize() text form, as the serialized-data reader builds
// them: null, bool, int, float, string, list and map.
//
// Thread safety: a Value is a plain value; distinct values may be used from
// different threads, one value is not synchronised.
#pragma once

#include <cstdint>
#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace moonquill::agent::graph::php {

class Value {
 public:
  using List = std::vector<Value>;
  // Pairs in byte order of their keys, each key once: a flat vector costs
  // far fewer allocations than a tree for the many small arrays of
  // profiler data. Value(Map) puts any vector into that form.
  using Map = std::vector<std::pair<std::string, Value>>;

  enum class Kind { kNull, kBool, kInt, kFloat, kString, kList, kMap };

  Value() = default;
  explicit Value(bool b) : v_(b) {}
  explicit Value(int64_t i) : v_(i) {}
  explicit Value(double d) : v_(d) {}
  explicit Value(std::string s) : v_(std::move(s)) {}
  explicit Value(List l) : v_(std::move(l)) {}
  // Sorts by key; of pairs with equal keys the last one stays, as it would
  // when each was assigned in turn.
  explicit Value(Map m);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // Each accessor requires the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const List& as_list() const { return std::get<List>(v_); }
  const Map& as_map() const { return std::get<Map>(v_); }
  // Moves the text out; the value must hold a string.
  std::string take_string() { return std::move(std::get<std::string>(v_)); }

  bool operator==(const Value& other) const = default;

 private:
  // The alternatives follow the order of Kind.
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Map> v_;
};

inline Value::Value(Map m) {
  std::stable_sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Keep the last of each run of equal keys.
  size_t out = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    if (i + 1 < m.size() && m[i + 1].first == m[i].first) continue;
    if (out != i) m[out] = std::move(m[i]);
    ++out;
  }
  m.resize(out);
  v_ = std::move(m);
}

}  // namespace moonquill::agent::graph::php
