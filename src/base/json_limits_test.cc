// The bounds of one parse: nesting and the number of nodes; and the
// document it builds.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/nested_json.h"

namespace moonquill {
namespace {

using moonquill::testing::Repeat;

std::string Arrays(size_t n) { return moonquill::testing::NestedArrays(n); }
std::string Objects(size_t n) { return moonquill::testing::NestedObjects(n); }
// A scalar inside n - 1 arrays: n levels.
std::string ScalarAt(size_t n) { return Repeat("[", n - 1) + "1" + Repeat("]", n - 1); }

TEST(JsonLimitsTest, AnswersNestAtMostTheirDepth) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const size_t d = kMaxAnswerDepth;
  for (const Case& c : std::vector<Case>{
           {"arrays at the bound", Arrays(d), true},
           {"arrays past it", Arrays(d + 1), false},
           {"objects at the bound", Objects(d), true},
           {"objects past it", Objects(d + 1), false},
           {"a scalar at the bound", ScalarAt(d), true},
           {"a scalar past it", ScalarAt(d + 1), false},
           {"thousands deep", Arrays(9998), false},
           {"a deep value after the bound's worth", "[" + Arrays(d - 1) + "," + Objects(d) + "]", false},
       }) {
    auto r = ParseJson(c.text, kAnswerLimits);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error().message(), "exceeded max depth") << c.name;
    }
  }
}

TEST(JsonLimitsTest, NodesAreCounted) {
  struct Case {
    std::string text;
    bool ok;
  };
  const JsonLimits ten{kMaxJsonDepth, 10};
  for (const Case& c : std::vector<Case>{
           {"[1,2,3,4,5,6,7,8,9]", true},
           {"[1,2,3,4,5,6,7,8,9,10]", false},
           {"[[],[],[],[],[],[],[],[],[]]", true},
           {"[[],[],[],[],[],[],[],[],[],[]]", false},
           {R"([{"a":"","b":"","c":"","d":""}])", true},
           {R"([{"a":"","b":"","c":"","d":""},""])", false},
           {R"([{"a":"","b":"","c":"","d":"","e":""}])", false},
           {"[[[[[[[[[[]]]]]]]]]]", true},
           {"[[[[[[[[[[[]]]]]]]]]]]", false},
       }) {
    auto r = ParseJson(c.text, ten);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error().message(), "exceeded max nodes") << c.text;
    }
  }
}

TEST(JsonLimitsTest, AnAnswerHoldsAtMostItsNodes) {
  // The list itself is one node: one node past the bound.
  std::string past = "[" + Repeat("0,", kMaxAnswerNodes - 1) + "0]";
  auto r = ParseJson(past, kAnswerLimits);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exceeded max nodes");
}

// The document is the one nlohmann's own parser builds: members in the
// order written, a later duplicate key replacing the value where the key
// first stood, in small objects and in large ones (whose keys are sorted).
TEST(JsonLimitsTest, TheSameDocumentAsTheLibrarysParser) {
  std::vector<std::string> texts = {
      R"({"a":1,"b":2,"a":3})",
      R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k5":"again","k0":[1]})",
      R"([{"x":{"y":[1,2,{"z":null}]},"x":{"y":false}},"s",1.5,-2,18446744073709551615])",
      R"({"":1,"":2})",
  };
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::string t = "{";
    int members = static_cast<int>(rng() % 40);
    for (int m = 0; m < members; ++m) {
      if (m > 0) t += ",";
      t += "\"k" + std::to_string(rng() % 20) + "\":";
      t += rng() % 3 == 0 ? "{\"n\":" + std::to_string(m) + ",\"n\":" + std::to_string(-m) + "}" : std::to_string(m);
    }
    texts.push_back(t + "}");
  }
  for (const std::string& text : texts) {
    auto doc = ParseJson(text, kAnswerLimits);
    ASSERT_TRUE(doc.ok()) << text;
    EXPECT_EQ(doc->dump(), Json::parse(text).dump()) << text;
  }
}

}  // namespace
}  // namespace moonquill
