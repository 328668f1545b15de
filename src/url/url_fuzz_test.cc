// Seeded mutations of URLs and queries: parsing must end with a value or an
// error, never a crash or a sanitizer report; a parsed URL must read back
// the same from what String writes; encoded queries and escaped texts must
// decode to what they were made from.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "url/url.h"
#include "testing/mutation.h"

namespace moonquill::url {
namespace {

const std::vector<std::string> kURLs = {
    "http://www.example.com/",
    "HTTP://x/a%20b",
    "http://x/p?q=1&r=2#frag",
    "svc://u:p%40w@srv:8080/p",
    "mysql:host=db;dbname=app",
    "mailto:a@b.c?subject=x",
    "file:///etc/hosts",
    "unix:/run/a.sock",
    "/a/b?x",
    "//host/p",
    "///triple",
    "./a:b",
    "http://x/p?",
    "http://[fe80::1%25en0]:8080/",
    "http://x/a%2fb",
    "redis://:secret@cache:6379/0",
    "*",
    "https://moonquill.example/agent-api/v1/profile-slots/abc?x=%41+b;y#f%20g",
};

const std::vector<std::string> kTokens = {
    "%",  "%2",  "%25", "%zz", "%00", "%ff", "%3A", "%2F", ":",  "::", "@",    "@@", "[",   "]",    "[::1]",
    "/",  "//",  "?",   "??",  "#",   "&",   ";",   "=",   "+",  "*",  " ",    "\t", "\x7f", "\xff", "\xc3\xa9",
    ":0", ":99999999999999999999", ":-1", "./", "../", "%25en0", "http:", "a:"};

std::string Mutate(const std::string& in, std::mt19937& rng) {
  using namespace moonquill::testing;
  static const std::vector<Edit> kEdits = {Truncation(), ByteChange(), RangeDeletion(6), RangeRepetition(12),
                                           TokenInsertion(kTokens)};
  return moonquill::testing::Mutate(in, rng, kEdits, 4);
}

std::string Fields(const URL& u) {
  std::string s = "scheme=" + Quote(u.scheme) + " opaque=" + Quote(u.opaque) + " host=" + Quote(u.host) +
                  " path=" + Quote(u.path) + " query=" + Quote(u.raw_query) + " force=" +
                  (u.force_query ? "1" : "0") + " fragment=" + Quote(u.fragment);
  if (u.user) {
    s += " user=" + Quote(u.user->username) + (u.user->password_set ? ":" + Quote(u.user->password) : "");
  }
  return s;
}

void ExpectReadsBack(const URL& u, const std::string& in, bool request) {
  const std::string written = u.String();
  auto back = request ? ParseRequestURI(written) : Parse(written);
  ASSERT_TRUE(back.ok()) << Quote(in) << " wrote " << Quote(written) << ": " << back.error().message();
  URL read = *back;
  // A relative path whose first segment holds ":" is written behind "./",
  // which names the same path.
  if (!u.IsAbs() && u.host.empty() && read.path == "./" + u.path) read.path = u.path;
  EXPECT_EQ(Fields(read), Fields(u)) << Quote(in) << " wrote " << Quote(written);
  EXPECT_EQ(back->String(), written) << Quote(in);
}

TEST(URLFuzzTest, ParsedURLsReadBackFromTheirText) {
  std::mt19937 rng(4101);
  for (const std::string& raw : kURLs) {
    for (int i = 0; i < 1500; ++i) {
      const std::string data = Mutate(raw, rng);
      if (auto u = Parse(data); u.ok()) {
        ExpectReadsBack(*u, data, false);
        (void)u->Hostname();
        (void)u->Port();
      } else {
        EXPECT_TRUE(u.error().message().starts_with("parse \"")) << Quote(data) << ": " << u.error().message();
      }
      if (auto u = ParseRequestURI(data); u.ok()) {
        ExpectReadsBack(*u, data, true);
      } else {
        EXPECT_TRUE(u.error().message().starts_with("parse \"")) << Quote(data) << ": " << u.error().message();
      }
    }
  }
}

std::string RandomText(std::mt19937& rng, size_t max_len) {
  static const std::string kChars = "aZ09-_.~ +%&;=?#/:@!$'()*,[]\"\\\t\n\r";
  std::string s(rng() % (max_len + 1), '\0');
  for (char& c : s) c = rng() % 3 == 0 ? static_cast<char>(rng()) : kChars[rng() % kChars.size()];
  return s;
}

TEST(URLFuzzTest, EscapedTextsDecodeToThemselves) {
  std::mt19937 rng(4102);
  for (int i = 0; i < 20000; ++i) {
    const std::string s = RandomText(rng, 40);
    auto q = QueryUnescape(QueryEscape(s));
    ASSERT_TRUE(q.ok()) << Quote(s);
    EXPECT_EQ(*q, s);
    auto p = PathUnescape(PathEscape(s));
    ASSERT_TRUE(p.ok()) << Quote(s);
    EXPECT_EQ(*p, s);
    EXPECT_EQ(PathEscape(s).find_first_of("/?#"), std::string::npos) << Quote(s);
  }
}

TEST(URLFuzzTest, EncodedQueriesParseBack) {
  std::mt19937 rng(4103);
  for (int i = 0; i < 5000; ++i) {
    Values want;
    for (size_t n = rng() % 6; n > 0; --n) {
      std::string key = RandomText(rng, 12);
      if (key.empty()) key = "k";
      want.Add(key, RandomText(rng, rng() % 10 == 0 ? 3000 : 20));
    }
    const std::string encoded = want.Encode();
    ParsedQuery got = ParseQuery(encoded);
    ASSERT_FALSE(got.error) << Quote(encoded) << ": " << got.error.message();
    ASSERT_EQ(got.values.size(), want.size()) << Quote(encoded);
    for (const auto& [key, values] : want) {
      const auto* found = got.values.Find(key);
      ASSERT_NE(found, nullptr) << Quote(key);
      EXPECT_EQ(*found, values) << Quote(key);
    }
    EXPECT_EQ(got.values.Encode(), encoded);
  }
}

TEST(URLFuzzTest, MutatedQueriesKeepWhatDecodes) {
  std::mt19937 rng(4104);
  const std::string base = "b=2&a=1;a=3&&c&d=x=y&e=%41+B&agentIds=x%2Cy&signature=abc%3D%3D";
  for (int i = 0; i < 20000; ++i) {
    const std::string data = Mutate(base, rng);
    ParsedQuery got = ParseQuery(data);
    // Only pairs that were there come out: never more than the separators allow.
    size_t pairs = 1;
    for (char c : data) pairs += c == '&' || c == ';';
    size_t count = 0;
    for (const auto& [key, values] : got.values) count += values.size();
    EXPECT_LE(count, pairs) << Quote(data);
    if (got.error) {
      EXPECT_TRUE(Is(got.error, kErrEscape)) << Quote(data) << ": " << got.error.message();
    }
    // What decoded reads back the same from its encoding.
    ParsedQuery again = ParseQuery(got.values.Encode());
    EXPECT_FALSE(again.error) << Quote(data);
    EXPECT_EQ(again.values.Encode(), got.values.Encode()) << Quote(data);
  }
}

}  // namespace
}  // namespace moonquill::url
