/*
 * Checks PhpToJson on every value kind, on bytes that are not UTF-8, on floats JSON cannot hold,
 * and on errors handed on from the reader.
 */
#include "agent/graph/php/json.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace moonquill::agent::graph::php {
namespace {

TEST(PhpToJsonTest, WritesEveryKind) {
  // Both sides are parsed before the comparison, so key order and spacing do not count. Key 3 is
  // not index 0, so "m" becomes an object with key "3", and -3000000000 shows that 64-bit integers
  // pass whole.
  auto got = PhpToJson(
      "a:7:{s:1:\"n\";N;s:1:\"b\";b:1;s:1:\"i\";i:-3000000000;s:1:\"d\";d:0.25;s:1:\"s\";s:4:\"a\"\\\n\";"
      "s:1:\"l\";a:2:{i:0;i:1;i:1;i:2;}s:1:\"m\";a:1:{i:3;s:0:\"\";}}");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(nlohmann::json::parse(*got), nlohmann::json::parse(R"({"n":null,"b":true,"i":-3000000000,"d":0.25,
      "s":"a\"\\\n","l":[1,2],"m":{"3":""}})"));
}

TEST(PhpToJsonTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  auto got = PhpToJson("s:3:\"a\xff" "b\";");
  ASSERT_TRUE(got.ok()) << got.error().message();
  // EF BF BD is the UTF-8 form of U+FFFD, which stands in for the lone 0xFF byte; "a" and "b" are
  // kept.
  EXPECT_EQ(*got, "\"a\xef\xbf\xbd" "b\"");
}

TEST(PhpToJsonTest, RefusesFloatsJsonCannotHold) {
  struct Case {
    std::string raw, want;
  };
  for (const Case& c : {Case{"d:NAN;", "json: unsupported value: NaN"},
                        Case{"a:1:{i:0;d:INF;}", "json: unsupported value: +Inf"},
                        Case{"d:-INF;", "json: unsupported value: -Inf"}}) {
    auto got = PhpToJson(c.raw);
    ASSERT_FALSE(got.ok()) << c.raw;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(PhpToJsonTest, PassesReadErrorsOn) {
  auto got = PhpToJson("a:1:{i:0;");
  ASSERT_FALSE(got.ok());
  // Byte 9 is the length of the input, which is where the reader ran out.
  EXPECT_EQ(got.error().message(), "Unexpected end of serialized data at byte 9");
}

}  // namespace
}  // namespace moonquill::agent::graph::php
