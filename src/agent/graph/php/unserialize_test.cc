/*
 * Tests Unmarshal and Serializer against the PHP serialize() form. One table maps inputs to the
 * Value each must read as, including the lenient cases: bool bytes other than '0', integers and
 * floats that are not numbers, dropped key types and NUL-stripped names. A second table maps
 * broken inputs to their exact error messages, which fixes both the wording and the byte each
 * error reports. Separate tests cover NaN, the error code for cut input, every prefix of a
 * complete value, the depth limit for arrays and objects, the length of error messages, and
 * reading values in sequence.
 */
#include "agent/graph/php/unserialize.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"

namespace moonquill::agent::graph::php {
namespace {

using namespace std::string_literals;

// Short builders for expected values, so that the table lines stay readable.
Value Str(std::string s) { return Value(std::move(s)); }
Value Int(int64_t i) { return Value(i); }

// name becomes the gtest case name through the lambda at the end of the instantiation, so it may
// contain only letters, digits and underscores.
struct ValueCase {
  std::string name;
  std::string raw;
  Value want;
};

class UnmarshalValueTest : public testing::TestWithParam<ValueCase> {};

// Compares whole Value trees, so kind, order of list entries and nested contents must all match.
TEST_P(UnmarshalValueTest, Reads) {
  auto got = Unmarshal(GetParam().raw);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, GetParam().want);
}

// E.g. ListPartWinsOverEqualKey: the string key "0" goes to the map first, the list entry for
// index 0 is added after it, and the expected map holds "a". OtherKeyTypesDropped: the N key uses
// up index 0, so the key 1 at index 1 still makes a list.
INSTANTIATE_TEST_SUITE_P(
    Values, UnmarshalValueTest,
    testing::Values(
        ValueCase{"Null", "N;", Value()},
        ValueCase{"False", "b:0;", Value(false)},
        ValueCase{"True", "b:1;", Value(true)},
        ValueCase{"AnyOtherBoolCharIsTrue", "b:x;", Value(true)},
        ValueCase{"Int", "i:42;", Int(42)},
        ValueCase{"NegativeInt", "i:-5;", Int(-5)},
        // Beyond 32 bits: read whole, not clamped to 2147483647.
        ValueCase{"IntBeyond32Bits", "i:3000000000;", Int(3000000000)},
        ValueCase{"IntMax", "i:9223372036854775807;", Int(INT64_MAX)},
        ValueCase{"IntMin", "i:-9223372036854775808;", Int(INT64_MIN)},
        ValueCase{"IntNotANumber", "i:abc;", Int(0)},
        ValueCase{"Float", "d:0.5;", Value(0.5)},
        ValueCase{"FloatExponent", "d:1.0E+25;", Value(1e25)},
        ValueCase{"FloatInf", "d:INF;", Value(std::numeric_limits<double>::infinity())},
        ValueCase{"FloatNegInf", "d:-INF;", Value(-std::numeric_limits<double>::infinity())},
        ValueCase{"FloatNotANumber", "d:x;", Value(0.0)},
        ValueCase{"String", "s:3:\"abc\";", Str("abc")},
        ValueCase{"EmptyString", "s:0:\"\";", Str("")},
        ValueCase{"StringWithQuoteAndSemicolon", "s:4:\"a\";b\";", Str("a\";b")},
        ValueCase{"StringNulsRemoved", "s:5:\"a\0b\0c\";"s, Str("abc")},
        ValueCase{"StringBytes", "s:2:\"\xc3\xa9\";", Str("\xc3\xa9")},
        ValueCase{"TrailingBytesIgnored", "i:1;i:2;", Int(1)},
        ValueCase{"EmptyArrayIsList", "a:0:{}", Value(Value::List{})},
        ValueCase{"IntKeysFromZeroAreList", "a:2:{i:0;s:1:\"x\";i:1;s:1:\"y\";}",
                  Value(Value::List{Str("x"), Str("y")})},
        ValueCase{"IntKeysFromOneAreMap", "a:2:{i:1;s:1:\"x\";i:2;s:1:\"y\";}",
                  Value(Value::Map{{"1", Str("x")}, {"2", Str("y")}})},
        ValueCase{"IntAndStringKeysAreMap", "a:2:{i:0;i:7;s:1:\"x\";i:8;}",
                  Value(Value::Map{{"0", Int(7)}, {"x", Int(8)}})},
        ValueCase{"IntKeyAfterStringKey", "a:2:{s:1:\"x\";i:8;i:1;i:9;}",
                  Value(Value::Map{{"x", Int(8)}, {"1", Int(9)}})},
        // The list part goes into the map last, so it wins over an equal key.
        ValueCase{"ListPartWinsOverEqualKey", "a:2:{i:0;s:1:\"a\";s:1:\"0\";s:1:\"b\";}",
                  Value(Value::Map{{"0", Str("a")}})},
        ValueCase{"LargeIntKey", "a:1:{i:5000000000;N;}", Value(Value::Map{{"5000000000", Value()}})},
        ValueCase{"OtherKeyTypesDropped", "a:2:{N;i:1;i:1;i:2;}", Value(Value::List{Int(2)})},
        ValueCase{"LaterKeyWins", "a:2:{s:1:\"k\";i:1;s:1:\"k\";i:2;}", Value(Value::Map{{"k", Int(2)}})},
        ValueCase{"Nested", "a:1:{s:6:\"main()\";a:2:{s:2:\"ct\";i:1;s:2:\"wt\";i:250;}}",
                  Value(Value::Map{{"main()", Value(Value::Map{{"ct", Int(1)}, {"wt", Int(250)}})}})},
        ValueCase{"Object", "O:8:\"stdClass\":2:{s:1:\"a\";i:1;s:4:\"\0*\0b\";i:2;}"s,
                  Value(Value::Map{{"a", Int(1)}, {"*b", Int(2)}})}),
    [](const auto& info) { return info.param.name; });

// NaN is checked with std::isnan instead of against an expected Value, because a NaN double is
// never equal to any other value, itself included.
TEST(UnmarshalTest, NaN) {
  auto got = Unmarshal("d:NAN;");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(std::isnan(got->as_float()));
}

struct ErrorCase {
  std::string name;
  std::string raw;
  std::string want;  // the whole message
};

class UnmarshalErrorTest : public testing::TestWithParam<ErrorCase> {};

// The whole message is compared, so a change to wording or to the reported byte fails here.
TEST_P(UnmarshalErrorTest, Fails) {
  auto got = Unmarshal(GetParam().raw);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), GetParam().want);
}

// The byte numbers follow the reader: "s:99999999999:\"abc\";" passes int64 parsing but exceeds
// the remaining bytes, so it reports the input length 20, while a length beyond int64 is invalid
// at byte 2. In "O:3:\"Foo\":1:{i:0;i:1;}" the first property name starts at byte 13.
INSTANTIATE_TEST_SUITE_P(
    Errors, UnmarshalErrorTest,
    testing::Values(
        ErrorCase{"Empty", "", "Unexpected end of serialized data at byte 0"},
        ErrorCase{"UnknownType", "x:1;", "Unknown objType: x\n\"x:1;\""},
        ErrorCase{"UnknownTypeNested", "a:1:{i:0;C:3:\"Foo\":0:{}}",
                  "Unknown objType: C\n\"C:3:\\\"Foo\\\":0:{}}\""},
        ErrorCase{"IntOutOfRange", "i:9223372036854775808;",
                  "Integer \"9223372036854775808\" out of range in serialized data at byte 0"},
        ErrorCase{"IntBelowRange", "a:1:{i:0;i:-9223372036854775809;}",
                  "Integer \"-9223372036854775809\" out of range in serialized data at byte 9"},
        ErrorCase{"NegativeStringLength", "s:-1:\"\";", "Invalid string length \"-1\" in serialized data at byte 2"},
        ErrorCase{"StringLengthNotANumber", "s:x:\"\";", "Invalid string length \"x\" in serialized data at byte 2"},
        ErrorCase{"StringLengthBeyondInput", "s:99999999999:\"abc\";", "Unexpected end of serialized data at byte 20"},
        ErrorCase{"StringLengthOutOfRange", "s:99999999999999999999:\"abc\";",
                  "Invalid string length \"99999999999999999999\" in serialized data at byte 2"},
        ErrorCase{"StringWithoutClose", "s:3:\"abc", "Unexpected end of serialized data at byte 8"},
        ErrorCase{"ArrayCountBeyondInput", "a:1000000000:{i:0;i:0;}",
                  "The array count 1000000000 exceeds the remaining serialized data at byte 0"},
        ErrorCase{"ArrayCountNegative", "a:-1:{}", "Invalid array count \"-1\" in serialized data at byte 2"},
        ErrorCase{"ArrayWithoutClose", "a:1:{i:0;i:0;", "Unexpected end of serialized data at byte 13"},
        ErrorCase{"ObjectPropertyNotString", "O:3:\"Foo\":1:{i:0;i:1;}",
                  "Object property name is not a string at byte 13: \"i:0;i:1;}\""},
        ErrorCase{"ObjectCountBeyondInput", "O:3:\"Foo\":99:{}",
                  "The property count 99 exceeds the remaining serialized data at byte 0"},
        ErrorCase{"ObjectNameBeyondInput", "O:30:\"Foo\":0:{}", "Unexpected end of serialized data at byte 15"},
        ErrorCase{"BoolCut", "b:", "Unexpected end of serialized data at byte 2"},
        ErrorCase{"NullCut", "N", "Unexpected end of serialized data at byte 1"},
        ErrorCase{"IntWithoutSeparator", "i:12", "Unexpected end of serialized data at byte 4"}),
    [](const auto& info) { return info.param.name; });

// The error code, not only the message, tells callers that the input was cut short rather than
// malformed.
TEST(UnmarshalTest, EndOfInputIsUnexpectedEOF) {
  auto got = Unmarshal("a:1:{s:1:\"a\";");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), kUnexpectedEOF));
}

// A value mixing every kind is cut at every length from 0 to one byte short, so each end-of-input
// path is reached, up to the outer closing brace that the final Skip(1) needs.
TEST(UnmarshalTest, EveryPrefixOfAValueFails) {
  const std::string raw =
      "a:3:{s:6:\"main()\";a:5:{s:2:\"ct\";i:1;s:2:\"wt\";i:250;s:3:\"cpu\";d:1.5;s:2:\"mu\";b:1;s:3:\"pmu\";N;}"
      "s:3:\"a:b\";O:8:\"stdClass\":1:{s:1:\"x\";a:0:{}}i:7;a:1:{i:0;s:0:\"\";}}";
  ASSERT_TRUE(Unmarshal(raw).ok());
  for (size_t n = 0; n < raw.size(); ++n) {
    EXPECT_FALSE(Unmarshal(raw.substr(0, n)).ok()) << "prefix of " << n << " bytes";
  }
}

// Each level adds 9 bytes, "a:1:{i:0;", around a single N;.
std::string Nested(int levels) {
  std::string raw;
  for (int i = 0; i < levels; ++i) raw += "a:1:{i:0;";
  raw += "N;";
  for (int i = 0; i < levels; ++i) raw += "}";
  return raw;
}

// With 512 levels the innermost array sits at depth 511 and is read. With 513 the last array, at
// depth 512, is refused at its first byte: 9 × 512 = 4608.
TEST(UnmarshalTest, DepthLimit) {
  EXPECT_TRUE(Unmarshal(Nested(kMaxDepth)).ok());
  auto got = Unmarshal(Nested(kMaxDepth + 1));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "Serialized data nested deeper than 512 levels at byte " + std::to_string(9 * kMaxDepth));
}

// Each object's one property holds the next object, so 513 objects reach depth 512 just as arrays
// do.
TEST(UnmarshalTest, ObjectsCountTowardsDepth) {
  std::string raw;
  for (int i = 0; i <= kMaxDepth; ++i) raw += "O:1:\"A\":1:{s:1:\"p\";";
  raw += "N;" + std::string(kMaxDepth + 1, '}');
  auto got = Unmarshal(raw);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("nested deeper"), std::string::npos);
}

// Four inputs of about 100000 bytes reach four different errors: an unknown type, an invalid
// length, an out-of-range integer, and an unknown type inside an array. Each message stays under
// 120 bytes. In the last check the excerpt holds the 32 bytes "q" plus 31 'z', then "...".
TEST(UnmarshalTest, MessagesQuoteOnlyAnExcerpt) {
  const std::string tail(100000, 'z');
  for (const std::string& raw : {"q" + tail, "s:" + tail + ":", "i:" + std::string(100000, '9') + ";", "a:1:{" + tail}) {
    auto got = Unmarshal(raw);
    ASSERT_FALSE(got.ok());
    EXPECT_LT(got.error().message().size(), 120u) << got.error().message();
  }
  auto got = Unmarshal("q" + tail);
  EXPECT_EQ(got.error().message(), "Unknown objType: q\n\"q" + std::string(kMaxExcerpt - 1, 'z') + "\"...");
}

// Each Read starts where the last one stopped. Past the last value it fails, and SetRaw starts
// again at byte 0 of the new input.
TEST(SerializerTest, SetRawRestartsAndReadsInSequence) {
  Serializer s;
  s.SetRaw("i:1;i:2;");
  EXPECT_EQ(*s.Read(), Int(1));
  EXPECT_EQ(*s.Read(), Int(2));
  EXPECT_FALSE(s.Read().ok());
  s.SetRaw("N;");
  EXPECT_EQ(*s.Read(), Value());
}

}  // namespace
}  // namespace moonquill::agent::graph::php
