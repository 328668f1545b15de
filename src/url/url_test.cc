#include "url/url.h"

#include <gtest/gtest.h>

namespace moonquill::url {
namespace {

struct ParseCase {
  std::string in;
  std::string scheme, opaque, user, host, path, raw_query, fragment;
  std::string written;  // String() of the result
};

std::string UserText(const URL& u) { return u.user ? u.user->String() : ""; }

void ExpectFields(const URL& u, const ParseCase& c) {
  EXPECT_EQ(u.scheme, c.scheme);
  EXPECT_EQ(u.opaque, c.opaque);
  EXPECT_EQ(UserText(u), c.user);
  EXPECT_EQ(u.host, c.host);
  EXPECT_EQ(u.path, c.path);
  EXPECT_EQ(u.raw_query, c.raw_query);
  EXPECT_EQ(u.fragment, c.fragment);
  EXPECT_EQ(u.String(), c.written);
}

TEST(ParseTest, Forms) {
  const ParseCase cases[] = {
      {"http://www.example.com", "http", "", "", "www.example.com", "", "", "", "http://www.example.com"},
      {"http://www.example.com/", "http", "", "", "www.example.com", "/", "", "", "http://www.example.com/"},
      {"HTTP://x/a%20b", "http", "", "", "x", "/a b", "", "", "http://x/a%20b"},
      {"http://x/p?q=1&r=2#frag", "http", "", "", "x", "/p", "q=1&r=2", "frag", "http://x/p?q=1&r=2#frag"},
      {"svc://u:p%40w@srv:8080/p", "svc", "", "u:p%40w", "srv:8080", "/p", "", "", "svc://u:p%40w@srv:8080/p"},
      {"ftp://john@host/", "ftp", "", "john", "host", "/", "", "", "ftp://john@host/"},
      {"mysql:host=db;dbname=app", "mysql", "host=db;dbname=app", "", "", "", "", "", "mysql:host=db;dbname=app"},
      {"mailto:a@b.c?subject=x", "mailto", "a@b.c", "", "", "", "subject=x", "", "mailto:a@b.c?subject=x"},
      {"file:///etc/hosts", "file", "", "", "", "/etc/hosts", "", "", "file:///etc/hosts"},
      {"unix:/run/a.sock", "unix", "", "", "", "/run/a.sock", "", "", "unix:/run/a.sock"},
      {"/a/b?x", "", "", "", "", "/a/b", "x", "", "/a/b?x"},
      {"//host/p", "", "", "", "host", "/p", "", "", "//host/p"},
      {"///triple", "", "", "", "", "///triple", "", "", "///triple"},
      {"abc123", "", "", "", "", "abc123", "", "", "abc123"},
      {"./a:b", "", "", "", "", "./a:b", "", "", "./a:b"},
      {"http://x/p?", "http", "", "", "x", "/p", "", "", "http://x/p?"},
      {"http://[fe80::1%25en0]:8080/", "http", "", "", "[fe80::1%en0]:8080", "/", "", "", "http://[fe80::1%25en0]:8080/"},
      {"http://x/a%2fb", "http", "", "", "x", "/a/b", "", "", "http://x/a%2fb"},
      {"*", "", "", "", "", "*", "", "", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = Parse(c.in);
    ASSERT_TRUE(u.ok()) << u.error().message();
    ExpectFields(*u, c);
  }
}

TEST(ParseRequestURITest, Forms) {
  const ParseCase cases[] = {
      {"*", "", "", "", "", "*", "", "", "*"},
      {"/api/v1/profiles/abc?x=1", "", "", "", "", "/api/v1/profiles/abc", "x=1", "", "/api/v1/profiles/abc?x=1"},
      {"//not-a-host/p", "", "", "", "", "//not-a-host/p", "", "", "//not-a-host/p"},
      {"mysql:host=db", "mysql", "host=db", "", "", "", "", "", "mysql:host=db"},
      {"http://h/p#frag", "http", "", "", "h", "/p#frag", "", "", "http://h/p%23frag"},
      {"redis://:secret@cache:6379/0", "redis", "", ":secret", "cache:6379", "/0", "", "", "redis://:secret@cache:6379/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseRequestURI(c.in);
    ASSERT_TRUE(u.ok()) << u.error().message();
    ExpectFields(*u, c);
  }
}

TEST(ParseTest, UserinfoPasswordIsKnown) {
  auto with = Parse("svc://u:@h/");
  ASSERT_TRUE(with.ok());
  ASSERT_TRUE(with->user.has_value());
  EXPECT_TRUE(with->user->password_set);
  EXPECT_EQ(with->user->password, "");
  auto without = Parse("svc://u@h/");
  ASSERT_TRUE(without.ok());
  EXPECT_FALSE(without->user->password_set);
}

struct ErrorCase {
  bool request;
  std::string in;
  std::string message;
};

TEST(ParseTest, Errors) {
  const ErrorCase cases[] = {
      {false, ":foo", R"(parse ":foo": missing protocol scheme)"},
      {false, "a:b/c:d", "" /* opaque, parses */},
      {false, "1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {false, "http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {false, "http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")"},
      {false, "http://x:port/", R"(parse "http://x:port/": invalid port ":port" after host)"},
      {false, "http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {false, "http://a^b/", R"(parse "http://a^b/": invalid character "^" in host name)"},
      {false, "http://u^v@h/", R"(parse "http://u^v@h/": net/url: invalid userinfo)"},
      {false, "http://x/a\nb", R"(parse "http://x/a\nb": net/url: invalid control character in URL)"},
      {false, "http://x/a\x7f", R"(parse "http://x/a\x7f": net/url: invalid control character in URL)"},
      {false, "http://x/a b", R"(parse "http://x/a b": net/url: invalid blank in URL)"},
      {false, "http://x/#%zz", R"(parse "http://x/#%zz": invalid URL escape "%zz")"},
      {true, "", R"(parse "": empty url)"},
      {true, "abc", R"(parse "abc": invalid URI for request)"},
      {true, "42", R"(parse "42": invalid URI for request)"},
      {true, "/* c */ SELECT 1", R"(parse "/* c */ SELECT 1": net/url: invalid blank in URL)"},
      {true, "/*c*/\tSELECT", R"(parse "/*c*/\tSELECT": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = c.request ? ParseRequestURI(c.in) : Parse(c.in);
    if (c.message.empty()) {
      EXPECT_TRUE(u.ok()) << u.error().message();
      continue;
    }
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().message(), c.message);
  }
}

TEST(ParseTest, EscapeErrorsKeepTheirIdentity) {
  auto u = Parse("http://x/%zz");
  ASSERT_FALSE(u.ok());
  EXPECT_TRUE(Is(u.error(), kErrEscape));
  auto h = Parse("http://a^b/");
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(Is(h.error(), kErrInvalidHost));
}

TEST(URLTest, HostnameAndPort) {
  const struct {
    std::string in, hostname, port;
  } cases[] = {
      {"http://h:80/", "h", "80"},
      {"http://h/", "h", ""},
      {"http://[::1]:443/", "::1", "443"},
      {"http://[::1]/", "::1", ""},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
  }
}

TEST(URLTest, WritesBuiltURLs) {
  URL u;
  u.scheme = "https";
  u.host = "api.example.com";
  u.path = "/api/v1/profiles/a b";
  u.raw_query = "x=1";
  EXPECT_EQ(u.String(), "https://api.example.com/api/v1/profiles/a%20b?x=1");
  u.user = Userinfo{"me@x", "p:w/?", true};
  EXPECT_EQ(u.String(), "https://me%40x:p%3Aw%2F%3F@api.example.com/api/v1/profiles/a%20b?x=1");

  URL rel;
  rel.path = "a:b/c";
  EXPECT_EQ(rel.String(), "./a:b/c");
}

// Texts whose written form once read back as something else.
TEST(URLTest, WrittenFormReadsBackTheSame) {
  const struct {
    std::string in, written, host, path;
  } cases[] = {
      // A path that begins with "//" behind a scheme and no authority: the
      // second slash stays escaped, or it would read back as a host.
      {"redis:/%2F/x\xff", "redis:/%2F/x%FF", "", "///x\xff"},
      // A raw path with a byte outside ASCII keeps the escapes it was given:
      // written from the decoded path, "/%2Fx" came back as the host "x".
      {"/%2Fx\xff", "/%2Fx%FF", "", "//x\xff"},
      {"http://h/a%2Fb\xff", "http://h/a%2Fb%FF", "h", "/a/b\xff"},
      // A byte outside ASCII in the zone of an IPv6 literal is written
      // escaped; the escape must be read back.
      {"http://[fe80::1%25en\xb1]:80/", "http://[fe80::1%25en%B1]:80/", "[fe80::1%en\xb1]:80", "/"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->String(), c.written);
    auto back = Parse(u->String());
    ASSERT_TRUE(back.ok()) << c.written << ": " << back.error().message();
    EXPECT_EQ(back->host, c.host) << c.written;
    EXPECT_EQ(back->path, c.path) << c.written;
  }
}

TEST(ParseQueryTest, SplitsAtAmpersandAndSemicolon) {
  auto q = ParseQuery("b=2&a=1;a=3&&c&d=x=y&e=%41+B");
  EXPECT_TRUE(q.error.ok());
  EXPECT_EQ(q.values.size(), 5u);
  EXPECT_EQ(*q.values.Find("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(q.values.Get("b"), "2");
  EXPECT_TRUE(q.values.Has("c"));
  EXPECT_EQ(q.values.Get("c"), "");
  EXPECT_EQ(q.values.Get("d"), "x=y");
  EXPECT_EQ(q.values.Get("e"), "A B");
  EXPECT_EQ(q.values.Get("missing"), "");
  EXPECT_FALSE(q.values.Has("missing"));
}

TEST(ParseQueryTest, BadPairIsLeftOutAndFirstErrorReported) {
  auto q = ParseQuery("a=1&b=%zz&c=%4&d=4");
  EXPECT_EQ(q.error.message(), R"(invalid URL escape "%zz")");
  EXPECT_TRUE(Is(q.error, kErrEscape));
  EXPECT_EQ(q.values.Get("a"), "1");
  EXPECT_FALSE(q.values.Has("b"));
  EXPECT_FALSE(q.values.Has("c"));
  EXPECT_EQ(q.values.Get("d"), "4");
}

TEST(ValuesTest, EncodeSortsAndEscapes) {
  Values v;
  v.Add("b", "x y");
  v.Add("a", "1");
  v.Add("a", "&=");
  v.Add("metadata[k]", "");
  EXPECT_EQ(v.Encode(), "a=1&a=%26%3D&b=x+y&metadata%5Bk%5D=");
  v.Set("a", "2");
  v.Del("b");
  EXPECT_EQ(v.Encode(), "a=2&metadata%5Bk%5D=");
  EXPECT_EQ(Values().Encode(), "");
}

TEST(EscapeTest, Table) {
  const struct {
    std::string in, query, path;
  } cases[] = {
      {"", "", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b", "a%20b"},
      {"a/b.php", "a%2Fb.php", "a%2Fb.php"},
      {"?&=#+%$:@;,", "%3F%26%3D%23%2B%25%24%3A%40%3B%2C", "%3F&=%23+%25$:@%3B%2C"},
      {std::string("\xff\x00", 2), "%FF%00", "%FF%00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(*QueryUnescape(c.query), c.in);
    EXPECT_EQ(*PathUnescape(c.path), c.in);
  }
}

TEST(UnescapeTest, Table) {
  const struct {
    std::string in;
    std::string query;  // "" with err set means failure
    std::string path;
    std::string err;
  } cases[] = {
      {"a+b", "a b", "a+b", ""},
      {"%41%6a", "Aj", "Aj", ""},
      {"%", "", "", R"(invalid URL escape "%")"},
      {"%a", "", "", R"(invalid URL escape "%a")"},
      {"x%zzy", "", "", R"(invalid URL escape "%zz")"},
      {"%1", "", "", R"(invalid URL escape "%1")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto q = QueryUnescape(c.in);
    auto p = PathUnescape(c.in);
    if (c.err.empty()) {
      EXPECT_EQ(*q, c.query);
      EXPECT_EQ(*p, c.path);
    } else {
      ASSERT_FALSE(q.ok());
      EXPECT_EQ(q.error().message(), c.err);
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace moonquill::url
