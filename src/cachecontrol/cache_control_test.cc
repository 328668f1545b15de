/*
 * Tests that Parse turns a Cache-Control header into a map from lowercased directive name to raw
 * value, and that the typed accessors read that map. The table cases pin down edge behaviour.
 * Blanks before "=" stay in the name. An unclosed quote gives an empty value. A repeated directive
 * keeps its last value. A leading digit and stray separators are skipped. Second counts saturate
 * at Duration::max() or min() instead of wrapping, and a missing or non-numeric value reads as
 * kNoDuration.
 */
#include "cachecontrol/cache_control.h"

#include <gtest/gtest.h>

#include <vector>

namespace moonquill::cachecontrol {
namespace {

using std::chrono::seconds;

TEST(CacheControlTest, Directives) {
  struct Case {
    std::string header;
    std::map<std::string, std::string> want;
  };
  // Each row gives the whole expected map, so an extra or missing directive fails the row as
  // surely as a wrong value does.
  std::vector<Case> cases = {
      {"", {}},
      {"public, max-age=60", {{"public", ""}, {"max-age", "60"}}},
      {"MAX-AGE=5", {{"max-age", "5"}}},
      {"max-age = 60", {{"max-age ", ""}}},
      {"max-age \t, no-store", {{"max-age \t", ""}, {"no-store", ""}}},
      {"private=\"a, b\"; no_cache", {{"private", "\"a, b\""}, {"no_cache", ""}}},
      {"max-age=\"60", {{"max-age", ""}}},
      {"no-cache, max-age=30, max-age=90", {{"no-cache", ""}, {"max-age", "90"}}},
      {"1a=2 ,,; b-=x\"y", {{"a", "2"}, {"b-", "x"}, {"y", ""}}},
      {"==, 42", {}},
  };
  for (const Case& c : cases) {
    // The header is streamed into the failure message so a failing row can be told apart from the
    // others.
    EXPECT_EQ(Parse(c.header).directives, c.want) << c.header;
  }
}

TEST(CacheControlTest, Accessors) {
  // The bare max-stale reads as Duration::max(). The absent max-age reads as kNoDuration, so the
  // two "no number" cases stay distinct.
  CacheControl cc = Parse("public, no-store, no-transform, only-if-cached, must-revalidate, "
                          "proxy-revalidate, private=x, no-cache, min-fresh=7, max-stale");
  EXPECT_TRUE(cc.Public());
  EXPECT_TRUE(cc.NoStore());
  EXPECT_TRUE(cc.NoTransform());
  EXPECT_TRUE(cc.OnlyIfCached());
  EXPECT_TRUE(cc.MustRevalidate());
  EXPECT_TRUE(cc.ProxyRevalidate());
  // Private and NoCache return a presence flag with the field text; a bare no-cache gives (true,
  // "").
  EXPECT_EQ(cc.Private(), std::make_pair(true, std::string("x")));
  EXPECT_EQ(cc.NoCache(), std::make_pair(true, std::string("")));
  EXPECT_EQ(cc.MinFresh(), seconds(7));
  EXPECT_EQ(cc.MaxStale(), Duration::max());
  EXPECT_EQ(cc.MaxAge(), kNoDuration);

  CacheControl empty = Parse("");
  EXPECT_FALSE(empty.Public());
  EXPECT_EQ(empty.Private(), std::make_pair(false, std::string("")));
  EXPECT_EQ(empty.MaxStale(), kNoDuration);
}

TEST(CacheControlTest, Seconds) {
  struct Case {
    std::string header;
    Duration max_age;
  };
  // 9223372036 still comes back exactly as seconds, while 9223372037 and anything longer
  // saturates. A negative overflow saturates to min(), and a leading "+" is accepted.
  std::vector<Case> cases = {
      {"max-age=60", seconds(60)},
      {"max-age=-5", seconds(-5)},
      {"max-age=+5", seconds(5)},
      {"max-age=abc", kNoDuration},
      {"max-age=\"60\"", kNoDuration},
      {"max-age=", kNoDuration},
      {"max-age=9223372036", seconds(9223372036)},
      {"max-age=9223372037", Duration::max()},
      {"max-age=99999999999999999999", Duration::max()},
      {"max-age=-99999999999999999999", Duration::min()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.header).MaxAge(), c.max_age) << c.header;
  }
  // A max-stale with a value parses like max-age; a non-number gives kNoDuration, unlike the bare
  // directive.
  EXPECT_EQ(Parse("max-stale=3").MaxStale(), seconds(3));
  EXPECT_EQ(Parse("max-stale=x").MaxStale(), kNoDuration);
}

}  // namespace
}  // namespace moonquill::cachecontrol
