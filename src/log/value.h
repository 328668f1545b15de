// Values that travel with a log record (its context and its extra data) and
// their key=value text, MarshalString.
//
// A Value is one of a few kinds: absent, point in time, integer, boolean,
// character, a text form (a function giving the text), list of texts, text,
// floating point, map, record (fields with optional "kv" tags) and a
// reference to another value. Compound kinds share their parts, so copying a
// Value is cheap.
//
// Thread safety: Values are immutable; copies may be used from any thread.
// A Stringer's function is called from whichever thread encodes the value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace moonquill::log {

class Value;
struct MapValue;
struct StructValue;

// One field of a record value.
struct Field {
  std::string name;
  std::string tag;        // the field's "kv" tag; "-" skips the field
  bool exported = true;   // unexported fields are never written
  std::shared_ptr<const Value> value;
};

class Value {
 public:
  using Time = std::chrono::system_clock::time_point;
  struct Stringer {
    std::function<std::string()> fn;
  };
  struct Ref {
    std::shared_ptr<const Value> target;
  };

  Value() = default;  // absent

  static Value Text(std::string s) { return Value(Rep(std::move(s))); }
  static Value Int(int64_t v) { return Value(Rep(v)); }
  static Value Bool(bool v) { return Value(Rep(v)); }
  static Value Rune(char32_t v) { return Value(Rep(v)); }
  static Value Float(double v) { return Value(Rep(v)); }
  static Value At(Time t) { return Value(Rep(t)); }
  static Value Strings(std::vector<std::string> v) { return Value(Rep(std::move(v))); }
  static Value TextForm(std::function<std::string()> fn) { return Value(Rep(Stringer{std::move(fn)})); }
  static Value Map(std::vector<std::pair<Value, Value>> entries);
  static Value Struct(std::vector<Field> fields);
  static Value RefTo(Value target) { return Value(Rep(Ref{std::make_shared<const Value>(std::move(target))})); }

  bool absent() const { return std::holds_alternative<std::monostate>(rep_); }

  using Rep = std::variant<std::monostate, Time, int64_t, bool, char32_t, Stringer, std::vector<std::string>,
                           std::string, double, std::shared_ptr<const MapValue>, std::shared_ptr<const StructValue>,
                           Ref>;
  const Rep& rep() const { return rep_; }

 private:
  explicit Value(Rep rep) : rep_(std::move(rep)) {}
  Rep rep_;
};

struct MapValue {
  std::vector<std::pair<Value, Value>> entries;
};

struct StructValue {
  std::vector<Field> fields;
};

// A record's extra data: processors add entries to it.
using Extra = std::map<std::string, Value>;

// The key=value text of a value: pairs separated by TAB, nested records and
// maps with "field." prefixes; an absent value gives "".
std::string MarshalString(const Value& value);
std::string MarshalString(const Extra& extra);

}  // namespace moonquill::log
