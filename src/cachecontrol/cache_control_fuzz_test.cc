// Seeded "Cache-Control" values, well formed and mutated: Parse must pick
// out only what has a directive's shape, never fail or crash, and give back
// the directives a header was built from; the duration accessors must stay
// in range for every number, however long.
#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cachecontrol/cache_control.h"
#include "testing/mutation.h"

namespace moonquill::cachecontrol {
namespace {

// These seed headers hold a repeated max-age (the last wins) and a quoted value holding a comma.
// They also mix upper case, "_", a bare max-stale, a blank before "=", and an s-maxage beyond
// int64.
const std::vector<std::string> kHeaders = {
    "public, max-age=60",
    "no-cache, max-age=30, max-age=90",
    "private=\"a, b\"; no_cache, MAX-AGE=5, max-stale, min-fresh=7",
    "max-age = 60, s-maxage=99999999999999999999, must-revalidate",
};

// These inserted fragments sit at the limits. 9223372037 is one past the most seconds that fit.
// The two long numbers are just past the int64 and uint64 ranges. The rest are a NUL, an invalid
// byte and valid UTF-8.
const std::vector<std::string> kTokens = {
    "=", "\"", ",", ";", " ", "\t", "\r\n", "max-age=", "max-age=\"", "-", "+", "9223372037",
    "-9223372036854775809", "18446744073709551616", std::string(1, '\0'), "\xff", "\xc3\xa9"};

std::string Mutate(const std::string& in, std::mt19937& rng) {
  using namespace moonquill::testing;
  static const std::vector<Edit> kEdits = {Truncation(), ByteChange(), RangeDeletion(8), RunInsertion("9a\"=", 300),
                                           TokenInsertion(kTokens)};
  return moonquill::testing::Mutate(in, rng, kEdits, 4);
}

// Lower case only, because Parse stores names through ToLower. Blanks are allowed because a name
// matched with blanks after it keeps them.
bool IsNameChar(char c) { return (c >= 'a' && c <= 'z') || c == '_' || c == '-'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

void ExpectWellShaped(const CacheControl& cc, const std::string& header) {
  for (const auto& [name, value] : cc.directives) {
    ASSERT_FALSE(name.empty()) << header;
    EXPECT_TRUE(name[0] >= 'a' && name[0] <= 'z') << header << ": " << name;
    size_t i = 0;
    while (i < name.size() && IsNameChar(name[i])) ++i;
    while (i < name.size() && IsBlank(name[i])) ++i;
    EXPECT_EQ(i, name.size()) << header << ": " << name;
    // MatchDirective ends a quoted value at its first closing quote, so no quote may appear
    // inside. A bare value stops before any of " \t\",;".
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      EXPECT_EQ(value.find('"', 1), value.size() - 1) << header << ": " << value;
    } else {
      EXPECT_EQ(value.find_first_of(" \t\",;"), std::string::npos) << header << ": " << value;
    }
    // The name and the value come from separate spans of the header, so together they cannot be
    // longer than it.
    EXPECT_LE(name.size() + value.size(), header.size()) << header;
  }
  // The accessors read whatever came; none may overflow on the way.
  for (Duration d : {cc.MaxAge(), cc.MinFresh(), cc.MaxStale()}) {
    // Each accessor gives kNoDuration, a saturated end, or a whole number of seconds.
    EXPECT_TRUE(d == kNoDuration || d == Duration::max() || d == Duration::min() ||
                d % std::chrono::seconds(1) == Duration(0))
        << header;
  }
}

TEST(CacheControlFuzzTest, MutatedHeadersKeepTheDirectiveShape) {
  // Fixed seeds give every run the same inputs.
  std::mt19937 rng(2101);
  for (const std::string& header : kHeaders) {
    for (int i = 0; i < 5000; ++i) {
      const std::string data = Mutate(header, rng);
      ExpectWellShaped(Parse(data), data);
    }
  }
}

TEST(CacheControlFuzzTest, RandomBytes) {
  std::mt19937 rng(2102);
  for (int i = 0; i < 5000; ++i) {
    std::string data(rng() % 200, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    ExpectWellShaped(Parse(data), data);
  }
}

// Headers made from known directives give back exactly those directives.
TEST(CacheControlFuzzTest, BuiltHeadersParseBack) {
  std::mt19937 rng(2103);
  // pick(n) is uniform over 0 to n - 1.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const std::string name_chars = "abcdefghijklmnopqrstuvwxyz_-";
  // None of these characters ends a bare value, so each value parses back whole.
  const std::string bare_chars = "abcxyz0123456789-+=./:!#";
  // ",," leaves an empty gap between directives, which Parse must skip.
  const std::vector<std::string> separators = {", ", ",", "; ", ",\t ", ",,"};
  for (int i = 0; i < 3000; ++i) {
    std::map<std::string, std::string> want;
    std::string header;
    const int count = 1 + static_cast<int>(pick(6));
    for (int d = 0; d < count; ++d) {
      std::string name(1, static_cast<char>('a' + pick(26)));
      for (size_t n = pick(12); n > 0; --n) name += name_chars[pick(name_chars.size())];
      std::string value;
      switch (pick(3)) {
        case 0:
          break;
        case 1:
          for (size_t n = 1 + pick(20); n > 0; --n) value += bare_chars[pick(bare_chars.size())];
          break;
        default:
          value = "\"";
          // Quoted values may hold commas, semicolons, "=" and blanks, but never a quote.
          for (size_t n = pick(20); n > 0; --n) value += "a ,;=\t"[pick(6)];
          value += "\"";
      }
      if (!header.empty()) header += separators[pick(separators.size())];
      // Upper case in the header; the map holds names in lower case.
      std::string written = name;
      if (pick(2) == 0) std::transform(written.begin(), written.end(), written.begin(), ::toupper);
      header += value.empty() ? written : written + "=" + value;
      // A name drawn twice overwrites its earlier entry, as Parse keeps the last value.
      want[name] = value;
    }
    EXPECT_EQ(Parse(header).directives, want) << header;
  }
}

TEST(CacheControlFuzzTest, NumbersOfEveryLength) {
  std::mt19937 rng(2104);
  for (int i = 0; i < 3000; ++i) {
    // 1 to 30 digits cover both in-range counts and counts past int64.
    std::string digits(1 + rng() % 30, '0');
    for (char& c : digits) c = static_cast<char>('0' + rng() % 10);
    const bool negative = rng() % 2 == 0;
    Duration d = Parse("max-age=" + std::string(negative ? "-" : "") + digits).MaxAge();
    if (negative) {
      // "-0" and "-000" give zero, so the bound is not strict.
      EXPECT_LE(d, Duration(0)) << digits;
    } else {
      EXPECT_GE(d, Duration(0)) << digits;
    }
    // Every integer, however long, gives a duration, never the absent marker.
    EXPECT_NE(d, kNoDuration) << digits;
  }
}

}  // namespace
}  // namespace moonquill::cachecontrol
