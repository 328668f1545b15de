#include "agent/app/proxy_address.h"

#include <gtest/gtest.h>

#include "url/url.h"

namespace moonquill::agent::app {
namespace {

TEST(RedactProxyPassword, ThePasswordIsHiddenWithOrWithoutAScheme) {
  struct Case {
    std::string address;
    std::string want;
  };
  for (const Case& c : {
           Case{"http://user:pa%3Ass@127.0.0.1:3128", "http://user:********@127.0.0.1:3128"},
           Case{"user:pa%3Ass@127.0.0.1:3128", "user:********@127.0.0.1:3128"},
           Case{"socks5h://u:pw@proxy:1080", "socks5h://u:********@proxy:1080"},
           Case{"http://user:@proxy:3128", "http://user:********@proxy:3128"},
           // Characters a URL would end its authority at, or split it by,
           // are still the password's.
           Case{"http://user:pa#ss@proxy:3128", "http://user:********@proxy:3128"},
           Case{"http://user:pa/ss@proxy:3128", "http://user:********@proxy:3128"},
           Case{"user:p@ss@proxy:3128", "user:********@proxy:3128"},
           Case{"user:a://b@proxy:3128", "user:********@proxy:3128"},
           // No password: unchanged.
           Case{"http://proxy:3128", "http://proxy:3128"},
           Case{"127.0.0.1:3128", "127.0.0.1:3128"},
           Case{"user@127.0.0.1:3128", "user@127.0.0.1:3128"},
           Case{"http://user@proxy:3128", "http://user@proxy:3128"},
           Case{"", ""},
       }) {
    EXPECT_EQ(RedactProxyPassword(c.address), c.want) << c.address;
  }
}

// What the URL parser says about an address that does not parse shows
// no part of its password, whatever the address's form.
TEST(RedactProxyParseError, NoPartOfThePasswordIsShown) {
  struct Case {
    std::string address;
    std::string password;
  };
  for (const Case& c : {
           // A user name that is no scheme name: no URL without a scheme.
           Case{"user_1:pa%3Ass@127.0.0.1:3128", "pa%3Ass"},
           Case{"1user:s3cr3t@127.0.0.1:3128", "s3cr3t"},
           Case{"bob smith:s3cr3t@127.0.0.1:3128", "s3cr3t"},
           Case{"http://user:pa%zzss@127.0.0.1:3128", "pa%zzss"},
           Case{"http://user:pa#ss@127.0.0.1:3128", "pa#ss"},
           Case{"http://user:pa ss@127.0.0.1:3128", "pa ss"},
           Case{"http://user:pa\"ss@127.0.0.1:3128/\x01", "pa\"ss"},
           Case{"http://user:s3cr3t@127.0.0.1:31x8", "s3cr3t"},
           Case{"user_1:s3cr3t@[::1:3128", "s3cr3t"},
           Case{"http://u:s3cr3t@[::1", "s3cr3t"},
       }) {
    auto parsed = url::Parse(c.address);
    ASSERT_FALSE(parsed.ok()) << c.address;
    std::string message = RedactProxyParseError(c.address, parsed.error().message());
    EXPECT_EQ(message.find(c.password), std::string::npos) << message;
    EXPECT_NE(message.find("********"), std::string::npos) << message;
    // Each piece of the password that the parser may quote.
    for (size_t n = 2; n <= c.password.size(); ++n) {
      for (size_t at = 0; at + n <= c.password.size(); ++at) {
        std::string piece = "\"" + c.password.substr(at, n) + "\"";
        EXPECT_EQ(message.find(piece), std::string::npos) << message;
      }
    }
  }
}

TEST(RedactProxyParseError, TheMessageKeepsItsFormAndAnAddressWithoutPasswordItsText) {
  auto parsed = url::Parse("user_1:pa%3Ass@127.0.0.1:3128");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(RedactProxyParseError("user_1:pa%3Ass@127.0.0.1:3128", parsed.error().message()),
            "parse \"user_1:********@127.0.0.1:3128\": first path segment in URL cannot contain colon");
  parsed = url::Parse("http://user:pa#ss@127.0.0.1:3128");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(RedactProxyParseError("http://user:pa#ss@127.0.0.1:3128", parsed.error().message()),
            "parse \"http://user:********@127.0.0.1:3128\": invalid port \"********\" after host");
  parsed = url::Parse("http://user:s3cr3t@127.0.0.1:31x8");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(RedactProxyParseError("http://user:s3cr3t@127.0.0.1:31x8", parsed.error().message()),
            "parse \"http://user:********@127.0.0.1:31x8\": invalid port \":31x8\" after host");
  for (std::string address : {"127.0.0.1:3128", "http://127.0.0.1:31x8", "http://user@[::1:3128"}) {
    parsed = url::Parse(address);
    ASSERT_FALSE(parsed.ok()) << address;
    EXPECT_EQ(RedactProxyParseError(address, parsed.error().message()), parsed.error().message());
  }
}

TEST(RedactDumpedAddresses, OnlyTheValuesOfKeyLines) {
  std::string dump =
      "[moonquill]\r\nhttp-proxy=user:pw@proxy:3128\r\nhttps-proxy=http://proxy:3129\r\n"
      "endpoint=https://a:b@api\r\n; user:pw@proxy:3128 in a comment\r\n";
  EXPECT_EQ(RedactDumpedAddresses(dump, {"user:pw@proxy:3128", "http://proxy:3129", "https://a:b@api"}),
            "[moonquill]\r\nhttp-proxy=user:********@proxy:3128\r\nhttps-proxy=http://proxy:3129\r\n"
            "endpoint=https://a:********@api\r\n; user:pw@proxy:3128 in a comment\r\n");
}

}  // namespace
}  // namespace moonquill::agent::app
