/*
 * Table-driven test of MarshalString: each case builds a Value, encodes it and compares the text
 * with the expected one, while a second test covers the Extra overload with an empty and a
 * two-entry map.
 */
#include "log/value.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace moonquill::log {
namespace {

// Wraps a Value in the shared pointer that a Field holds.
std::shared_ptr<const Value> V(Value v) { return std::make_shared<const Value>(std::move(v)); }

TEST(MarshalStringTest, Values) {
  // The time zone is fixed before the point-in-time case so that its expected text is the same on
  // any machine.
  setenv("TZ", "UTC0", 1);
  tzset();
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1490693660));
  // Record used by the reference case, which is expected to print its field as if the record were
  // given directly.
  Value inner = Value::Struct({{"X", "", true, V(Value::Int(1))}});
  struct Case {
    std::string name;
    Value value;
    std::string want;
  };
  // Expectations fixed here: a map key that is not text gives an empty key, a float prints "n/a",
  // a list of texts is joined with ';' and quoted with inner quotes escaped, and a reference to a
  // non-record prints nothing and cuts a record's text at that field.
  const Case cases[] = {
      {"absent", Value(), ""},
      {"map", Value::Map({{Value::Text("a"), Value::Int(1)}, {Value::Text("b"), Value::Text("x")}}),
       "a=1\tb=\"x\""},
      {"map kinds",
       Value::Map({{Value::Text("t"), Value::At(t)},
                   {Value::Text("ok"), Value::Bool(true)},
                   {Value::Text("r"), Value::Rune('a')},
                   {Value::Text("s"), Value::TextForm([] { return std::string("shown"); })},
                   {Value::Text("l"), Value::Strings({"a", "b\"c"})},
                   {Value::Text("f"), Value::Float(0.5)},
                   {Value::Int(3), Value::Text("k")}}),
       "t=2017-03-28T09:34:20Z\tok=true\tr='a'\ts=shown\tl=\"a;b\\\"c\"\tf=n/a\t=\"k\""},
      {"record",
       Value::Struct({{"Name", "", true, V(Value::Text("n"))},
                      {"Skip", "-", true, V(Value::Int(1))},
                      {"hidden", "", false, V(Value::Int(2))},
                      {"Tagged", "tag", true, V(Value::Int(3))}}),
       "Name=\"n\"\ttag=3"},
      {"nested record",
       Value::Struct({{"A", "", true, V(Value::Int(1))},
                      {"In", "", true, V(Value::Struct({{"X", "", true, V(Value::Int(2))},
                                                       {"Y", "", true, V(Value::Int(3))}}))}}),
       "A=1\tIn.X=2\tIn.Y=3"},
      {"reference to a record", Value::RefTo(inner), "X=1"},
      {"reference to a number stops", Value::RefTo(Value::Int(1)), ""},
      {"field reference to a number stops",
       Value::Struct({{"A", "", true, V(Value::Int(1))},
                      {"P", "", true, V(Value::RefTo(Value::Int(2)))},
                      {"B", "", true, V(Value::Int(3))}}),
       "A=1\t"},
      {"plain text", Value::Text("plain"), "plain"},
      {"plain number", Value::Int(42), "42"},
  };
  for (const auto& tc : cases) {
    // The case name is printed with any mismatch.
    EXPECT_EQ(MarshalString(tc.value), tc.want) << tc.name;
  }
}

TEST(MarshalStringTest, Extra) {
  EXPECT_EQ(MarshalString(Extra{}), "");
  EXPECT_EQ(MarshalString(Extra{{"a", Value::Int(1)}, {"b", Value::Text("x")}}), "a=1\tb=\"x\"");
}

}  // namespace
}  // namespace moonquill::log
