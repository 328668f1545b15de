// Values of PHP's serialize() text form, as the serialized-data reader builds
// them: null, bool, int, float, string, list and map.
//
// Thread safety: a Value is a plain value; distinct values may be used from
// different threads, one value is not synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace moonquill::agent::graph::php {

class Value {
 public:
  using List = std::vector<Value>;
  // Keys in byte order, so every walk over a map is deterministic.
  using Map = std::map<std::string, Value, std::less<>>;

  enum class Kind { kNull, kBool, kInt, kFloat, kString, kList, kMap };

  Value() = default;
  explicit Value(bool b) : v_(b) {}
  explicit Value(int64_t i) : v_(i) {}
  explicit Value(double d) : v_(d) {}
  explicit Value(std::string s) : v_(std::move(s)) {}
  explicit Value(List l) : v_(std::move(l)) {}
  explicit Value(Map m) : v_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // Each accessor requires the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const List& as_list() const { return std::get<List>(v_); }
  const Map& as_map() const { return std::get<Map>(v_); }

  bool operator==(const Value& other) const = default;

 private:
  // The alternatives follow the order of Kind.
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Map> v_;
};

}  // namespace moonquill::agent::graph::php
