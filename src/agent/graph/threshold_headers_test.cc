/*
 * Tests the threshold-header limiter through Limit, which runs it on a fresh profile's header. The
 * tests cover which pairs survive per call, how the maximum, padded indexes and equal spans are
 * handled, the exact error texts, and that the graph step changes nothing.
 */
#include "agent/graph/threshold_headers.h"

#include <gtest/gtest.h>

#include "agent/graph/profile.h"

namespace moonquill::agent::graph {
namespace {

// The header is copied back even on failure, so the error cases can check that it comes back
// unchanged.
Error Limit(int max, HeaderMap& header) {
  Profile p = NewProfile();
  p.header = header;
  Error err = NewThresholdHeadersTransformer(max)->TransformProfile(p);
  header = p.header;
  return err;
}

// Group a==>b holds spans 5, 30, 1 and 20, with pair 4 joining it by its end line, so a maximum of
// 2 keeps pairs 2 and 4. Pair 5 is alone under a==>c, and its end's second value is ignored.
// threshold-9-start has no end and goes, while the other keys stay.
TEST(ThresholdHeaders, KeepsTheLargestPairsPerCall) {
  HeaderMap header = {
      {"threshold-1-start", "a==>b//10"}, {"threshold-1-end", "a==>b//15"},   // 5
      {"threshold-2-start", "a==>b//10"}, {"threshold-2-end", "a==>b//40"},   // 30
      {"threshold-3-start", "a==>b//0"},  {"threshold-3-end", "a==>b//1"},    // 1
      {"threshold-4-start", "x==>y//0"},  {"threshold-4-end", "a==>b//20"},   // 20
      {"threshold-5-start", "a==>c//0"},  {"threshold-5-end", "a==>c//1 2"},  // other call
      {"threshold-9-start", "a==>b//0"},                                       // no end
      {"event-1", "a==>b//1"},           {"profile-title", "t"},
  };
  ASSERT_TRUE(Limit(2, header).ok());
  EXPECT_EQ(header, (HeaderMap{
                        {"threshold-2-start", "a==>b//10"},
                        {"threshold-2-end", "a==>b//40"},
                        {"threshold-4-start", "x==>y//0"},
                        {"threshold-4-end", "a==>b//20"},
                        {"threshold-5-start", "a==>c//0"},
                        {"threshold-5-end", "a==>c//1 2"},
                        {"event-1", "a==>b//1"},
                        {"profile-title", "t"},
                    }));
}

TEST(ThresholdHeaders, ZeroAndNegativeMaximumsDropEveryPair) {
  // -3 is clamped to 0 at construction, so both maximums drop the pair and keep only "k".
  for (int max : {0, -3}) {
    HeaderMap header = {{"threshold-1-start", "a//1"}, {"threshold-1-end", "a//2"}, {"k", "v"}};
    ASSERT_TRUE(Limit(max, header).ok()) << max;
    EXPECT_EQ(header, (HeaderMap{{"k", "v"}})) << max;
  }
}

TEST(ThresholdHeaders, PaddedIndexFindsTheStartKey) {
  // Index "007" parses to 7, so the start key looked up is "threshold-7-start"; both keys keep
  // their own spelling in the result.
  HeaderMap header = {{"threshold-7-start", "a//1"}, {"threshold-007-end", "a//9"}};
  ASSERT_TRUE(Limit(5, header).ok());
  EXPECT_EQ(header, (HeaderMap{{"threshold-7-start", "a//1"}, {"threshold-007-end", "a//9"}}));
}

TEST(ThresholdHeaders, EqualValuesKeepTheirOrder) {
  // Both spans are 5; the stable sort keeps pair 1, collected first, when only one pair may stay.
  HeaderMap header = {{"threshold-1-start", "a//0"}, {"threshold-1-end", "a//5"},
                      {"threshold-2-start", "a//0"}, {"threshold-2-end", "a//5"}};
  ASSERT_TRUE(Limit(1, header).ok());
  EXPECT_EQ(header, (HeaderMap{{"threshold-1-start", "a//0"}, {"threshold-1-end", "a//5"}}));
}

TEST(ThresholdHeaders, Errors) {
  struct Case {
    HeaderMap header;
    std::string_view message;
  };
  // Values without "//" fail in decoding and the message names which key was being read; values
  // with "//" but an unparsable first value fail in ParseInt.
  const Case cases[] = {
      {{{"threshold-7-end", "a//1"}}, R"(Error while decoding threshold: "threshold-7-start" not found)"},
      {{{"threshold-x", "a//1"}}, "Error while decoding threshold: second '-' not found"},
      {{{"threshold-1-middle", "a//1"}}, R"(Error while decoding threshold: invalid "middle" suffix)"},
      {{{"threshold-a-end", "a//1"}},
       R"(Error while decoding threshold index: strconv.Atoi: parsing "a": invalid syntax)"},
      {{{"threshold-99999999999999999999-end", "a//1"}},
       R"(Error while decoding threshold index: strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {{{"threshold-1-end", "a 1"}}, "Error while decoding threshold value: No double-slash detected."},
      {{{"threshold-1-end", "a//x 1"}},
       R"(Error while decoding threshold end value: strconv.ParseInt: parsing "x": invalid syntax)"},
      {{{"threshold-1-start", "a 1"}, {"threshold-1-end", "a//1"}},
       "Error while decoding threshold start value: No double-slash detected."},
      {{{"threshold-1-start", "a//"}, {"threshold-1-end", "a//1"}},
       R"(Error while decoding threshold start value: strconv.ParseInt: parsing "": invalid syntax)"},
  };
  for (const Case& c : cases) {
    HeaderMap header = c.header;
    // A plain key beside each case shows that a failure also drops nothing that would have been
    // kept.
    header["profile-title"] = "t";
    HeaderMap before = header;
    Error err = Limit(1, header);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(header, before) << c.message;  // unchanged on failure
  }
}

TEST(ThresholdHeaders, GraphStepDoesNothing) {
  Profile p = NewProfile();
  p.graph.GetNode("a");
  EXPECT_TRUE(NewThresholdHeadersTransformer(1)->TransformGraph(p.graph).ok());
  EXPECT_EQ(p.graph.NodeCount(), 1u);
}

}  // namespace
}  // namespace moonquill::agent::graph
