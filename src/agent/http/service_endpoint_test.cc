#include "agent/http/service_endpoint.h"

#include <gtest/gtest.h>

namespace moonquill::agent::http {
namespace {

constexpr const char* kProfile = "/api/v1/profiles/%s";

TEST(EndpointTest, TrailingSlashesAreRemoved) {
  EXPECT_EQ(Endpoint("http://h:1//").Join("/agent-api/v1/specs"), "http://h:1/agent-api/v1/specs");
  EXPECT_EQ(Endpoint("http://h:1").str(), "http://h:1");
}

struct FixCase {
  const char* endpoint;
  const char* text;
  const char* want;
};

TEST(EndpointTest, FixUrlRootsIdsPathsAndLinks) {
  const FixCase cases[] = {
      // A bare id under a base path.
      {"http://h:1/base", "abc", "http://h:1/base/api/v1/profiles/abc"},
      // A path gets the base path once.
      {"http://h:1/base", "/api/v1/profiles/abc", "http://h:1/base/api/v1/profiles/abc"},
      // Another host already under the base path keeps one base path.
      {"http://h:1/base", "https://other.example/base/api/v1/profiles/abc?x=1#f",
       "http://h:1/base/api/v1/profiles/abc?x=1#f"},
      // Another host without it: re-rooted on the endpoint, credentials dropped.
      {"http://h:1/base", "https://u:p@other.example/api/v1/profiles/abc",
       "http://h:1/base/api/v1/profiles/abc"},
      // A scheme-relative link names a host too.
      {"http://h:1", "//other.example/api/x", "http://h:1/api/x"},
      // Only whole segments count as the base path.
      {"http://h:1/base", "/basement/x", "http://h:1/base/basement/x"},
      // An encoded "/" inside a segment stays encoded.
      {"http://h:1", "/api/v1/profiles/a%2Fb", "http://h:1/api/v1/profiles/a%2Fb"},
      // No base path.
      {"https://h", "http://evil.example:8080/api/v1/profiles/abc", "https://h/api/v1/profiles/abc"},
  };
  for (const FixCase& c : cases) {
    auto got = Endpoint(c.endpoint).fixUrl(c.text, kProfile);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(EndpointTest, IdsStayInsideOneSegment) {
  const FixCase cases[] = {
      {"http://h", "a/../../admin", "http://h/api/v1/profiles/a%2F..%2F..%2Fadmin"},
      {"http://h", "x?y#z", "http://h/api/v1/profiles/x%3Fy%23z"},
      {"http://h", "a b", "http://h/api/v1/profiles/a%20b"},
      {"http://h", "abc:def", "http://h/api/v1/profiles/abc:def"},
  };
  for (const FixCase& c : cases) {
    auto got = Endpoint(c.endpoint).fixUrl(c.text, kProfile);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  for (const char* dots : {".", ".."}) {
    auto got = Endpoint("http://h").fixUrl(dots, kProfile);
    ASSERT_FALSE(got.ok()) << dots;
    EXPECT_TRUE(Is(got.error(), kErrPathSegment));
  }
}

TEST(EndpointTest, JoinSegmentEscapesOneSegment) {
  Endpoint e("http://h/");
  EXPECT_EQ(*e.JoinSegment("/api/v1/build/env/%s/webhook", "e/1"),
            "http://h/api/v1/build/env/e%2F1/webhook");
  EXPECT_FALSE(e.JoinSegment("/agent-api/v1/profile-slots/%s", "..").ok());
}

TEST(EndpointTest, LinksNeedAnEndpointThatParses) {
  auto got = Endpoint("not a url").fixUrl("/api/v1/profiles/abc", kProfile);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), kErrEndpoint));
  // A bare id still joins.
  EXPECT_EQ(*Endpoint("h").fixUrl("abc", kProfile), "h/api/v1/profiles/abc");
}

}  // namespace
}  // namespace moonquill::agent::http

namespace moonquill::agent::http {
namespace {

TEST(EndpointTest, LinkRefusesWhatIsNotALink) {
  Endpoint e("http://h:1/base");
  EXPECT_EQ(*e.Link("https://evil.example/api/v1/builds/b1"), "http://h:1/base/api/v1/builds/b1");
  EXPECT_FALSE(e.Link("builds/b1").ok());
  EXPECT_FALSE(e.Link("").ok());
}

}  // namespace
}  // namespace moonquill::agent::http
