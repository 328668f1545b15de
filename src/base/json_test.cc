/*
 * Checks ParseJson's error texts and its depth bound, and JsonRecord decoding: keys matched in any
 * letter case with the later match winning, null leaving fields alone, type errors that name
 * dotted paths with control characters escaped, and int64 range checks.
 */
#include "base/json.h"

#include <map>

#include <gtest/gtest.h>

namespace moonquill {
namespace {

TEST(JsonTest, ParseErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Offsets count from zero: in "[1, x]" the x is byte 4, and in "{} {}" the first object parses,
  // leaving the second '{' at byte 3 as trailing text.
  for (const Case& c : std::vector<Case>{{"", "unexpected end of JSON input"},
                                         {"{\"a\": ", "unexpected end of JSON input"},
                                         {"[1, x]", "invalid character 'x' at offset 4"},
                                         {"{} {}", "invalid character '{' at offset 3"}}) {
    auto r = ParseJson(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  // Whitespace around the document is accepted.
  EXPECT_TRUE(ParseJson(" {\"a\": [1, 2.5, null]} ").ok());
}

TEST(JsonTest, NestingIsBounded) {
  // With kMaxJsonDepth + 1 brackets, the innermost array's start finds kMaxJsonDepth frames
  // already open, which meets the bound and fails.
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  auto r = ParseJson(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exceeded max depth");
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseJson(ok).ok());
}

TEST(JsonTest, NestingLimitOfTheCaller) {
  // In "[[[]]]" the innermost start_array sees two open frames, below 3; in "[[[[]]]]" the fourth
  // sees three and fails.
  EXPECT_TRUE(ParseJson("[[[]]]", 3).ok());
  EXPECT_EQ(ParseJson("[[[[]]]]", 3).error().message(), "exceeded max depth");
}

struct Inner {
  std::string name;
};
// The defaults show which fields a document left untouched.
struct Outer {
  std::string id;
  int64_t count = 0;
  bool flag = false;
  double ratio = 0;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
};

// path carries the parent's dotted name, so an error inside reads "inner.name".
Error DecodeInner(const Json& v, Inner* in, const std::string& path) {
  return JsonRecord().Field("name", [in](const Json& j, const std::string& p) { return DecodeText(j, &in->name, p); }).Decode(v, path);
}

// Each lambda captures o, so the record is only used while o lives; Decode starts from the empty
// path.
Error DecodeOuter(const Json& v, Outer* o) {
  return JsonRecord()
      .Field("id", [o](const Json& j, const std::string& p) { return DecodeText(j, &o->id, p); })
      .Field("count", [o](const Json& j, const std::string& p) { return DecodeInt(j, &o->count, p); })
      .Field("flag", [o](const Json& j, const std::string& p) { return DecodeBool(j, &o->flag, p); })
      .Field("ratio", [o](const Json& j, const std::string& p) { return DecodeFloat(j, &o->ratio, p); })
      .Field("tags", [o](const Json& j, const std::string& p) { return DecodeList<std::string>(j, &o->tags, p, DecodeText); })
      .Field("inner", [o](const Json& j, const std::string& p) { return DecodeOptional<Inner>(j, &o->inner, p, DecodeInner); })
      .Decode(v);
}

TEST(JsonRecordTest, KeysMatchInAnyCaseAndTheLastOneWins) {
  Outer o;
  // "ID" and the later "id" both match field id, so "b" wins; "unknown" is skipped, and "ratio": 2
  // is accepted because DecodeFloat takes any number.
  auto j = ParseJson(R"({"ID": "a", "Count": 3, "unknown": 1, "id": "b", "FLAG": true, "ratio": 2,
                         "tags": ["x", "y"], "inner": {"NAME": "n"}})");
  ASSERT_TRUE(j.ok());
  EXPECT_TRUE(DecodeOuter(*j, &o).ok());
  EXPECT_EQ(o.id, "b");
  EXPECT_EQ(o.count, 3);
  EXPECT_TRUE(o.flag);
  EXPECT_EQ(o.ratio, 2);
  EXPECT_EQ(o.tags, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(o.inner.has_value());
  EXPECT_EQ(o.inner->name, "n");
}

TEST(JsonRecordTest, NullKeepsAndWrongKindsAreReportedAfterTheRest) {
  Outer o;
  o.id = "kept";
  // count 2.5 fails DecodeInt, but decoding goes on and sets flag; count comes before inner in the
  // document, so its error is the one returned.
  auto j = ParseJson(R"({"id": null, "count": 2.5, "flag": true, "inner": {"name": 5}})");
  ASSERT_TRUE(j.ok());
  Error err = DecodeOuter(*j, &o);
  EXPECT_EQ(err.message(), "json: cannot unmarshal number into field count of type int");
  EXPECT_EQ(o.id, "kept");
  EXPECT_TRUE(o.flag);
  // With count absent, the nested error is the first, and its path is dotted.
  EXPECT_EQ(DecodeOuter(*ParseJson(R"({"inner": {"name": 5}})"), &o).message(),
            "json: cannot unmarshal number into field inner.name of type string");
  // A top-level non-object has an empty path, which the message shows as "(value)".
  EXPECT_EQ(DecodeOuter(*ParseJson("[1]"), &o).message(), "json: cannot unmarshal array into field (value) of type object");
  EXPECT_TRUE(DecodeOuter(*ParseJson("null"), &o).ok());
}

}  // namespace
}  // namespace moonquill

namespace moonquill {
namespace {

TEST(JsonRecordTest, TypeErrorsShowTheSendersKeysWithTheirControlsVisible) {
  struct Case {
    std::string document;
    std::string message;
  };
  const std::string prefix = "json: cannot unmarshal number into field links.";
  const std::string suffix = " of type map";
  for (const Case& c : std::vector<Case>{
           {R"({"links": {"\u001b]0;PWNED\u0007\u001b[2J\u001b[31mRED\u009b": 5}})",
            prefix + "\\x1b]0;PWNED\\x07\\x1b[2J\\x1b[31mRED\\u009b" + suffix},
           {R"({"links": {"a\nb\rc\td\u007f": 5}})", prefix + "a\\nb\\rc\\td\\x7f" + suffix},
           // Printable text, backslashes and UTF-8 are kept as they are.
           {R"({"links": {"caf\u00e9 \\ \u2603 ok": 5}})", prefix + "caf\u00e9 \\ \u2603 ok" + suffix},
       }) {
    std::map<std::string, std::map<std::string, std::string>> links;
    auto doc = ParseJson(c.document);
    ASSERT_TRUE(doc.ok()) << c.document;
    Error err = JsonRecord()
                    .Field("links",
                           [&](const Json& j, const std::string& p) {
                             // For each key under links the inner DecodeMap gets the number 5 at
                             // path "links.<key>", so it fails as a map and the key shows in the
                             // message.
                             return DecodeMap<std::map<std::string, std::string>>(
                                 j, &links, p, [](const Json& l, std::map<std::string, std::string>* attrs,
                                                  const std::string& at) {
                                   return DecodeMap<std::string>(l, attrs, at, DecodeText);
                                 });
                           })
                    .Decode(*doc);
    EXPECT_EQ(err.message(), c.message) << c.document;
  }
}

TEST(JsonTest, IntegersKeepTheirRange) {
  struct Case {
    std::string text;
    int64_t value;
    bool ok;
  };
  // The int64 bounds pass; 9223372036854775808 and 18446744073709551615 parse as unsigned above
  // the int64 maximum and are refused instead of wrapping; 1.5 is a float.
  for (const Case& c : std::vector<Case>{{"9223372036854775807", INT64_MAX, true},
                                         {"-9223372036854775808", INT64_MIN, true},
                                         {"9223372036854775808", 0, false},
                                         {"18446744073709551615", 0, false},
                                         {"1.5", 0, false}}) {
    int64_t out = 0;
    // Every text here parses, so the Result is dereferenced without a check.
    Error err = DecodeInt(*ParseJson(c.text), &out, "n");
    EXPECT_EQ(err.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace moonquill
