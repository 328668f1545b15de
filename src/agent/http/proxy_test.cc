/*
 * Tests ProxyConfig's proxy choice by URL scheme and its NO_PROXY and loopback matching, then
 * checks end to end that a CurlTransport given a proxy sends its request there. The first two
 * tests call ProxyFor directly. The third starts a ServiceStandIn server as the proxy and inspects
 * what it received.
 */
#include "agent/http/proxy.h"

#include <gtest/gtest.h>

#include "agent/http/client.h"
#include "agent/http/curl_transport.h"
#include "testing/service_standin.h"

namespace moonquill::agent::http {
namespace {

TEST(ProxyConfigTest, ChoosesByScheme) {
  ProxyConfig config("proxy.example:3128", "https://secure.example:443", "");
  EXPECT_EQ(*config.ProxyFor("http://api.example/x"), "http://proxy.example:3128");
  EXPECT_EQ(*config.ProxyFor("https://api.example/x"), "https://secure.example:443");
  EXPECT_EQ(*ProxyConfig("", "", "").ProxyFor("https://api.example/"), "");
  EXPECT_FALSE(config.ProxyFor("ftp://api.example/").ok());
}

TEST(ProxyConfigTest, NoProxyAndLoopback) {
  struct Case {
    std::string no_proxy;
    std::string url;
    bool proxied;
  };
  // Loopback names, any 127.x address and ::1 bypass the proxy even with an empty NO_PROXY. Host
  // entries match only on label boundaries ("ample" misses api.example), and a leading "." skips
  // the host itself. Entries are trimmed and compared without case, and an entry's port must equal
  // the URL's port, so a URL without a port misses an entry with one.
  std::vector<Case> cases = {
      {"", "http://localhost:8080/", false},
      {"", "http://127.0.0.1/", false},
      {"", "http://127.3.4.5:99/", false},
      {"", "http://[::1]:80/", false},
      {"", "http://api.example/", true},
      {"*", "http://api.example/", false},
      {"ample", "http://api.example/", true},
      {"example", "http://api.example/", false},
      {"api.example", "http://api.example/", false},
      {"api.example", "http://v2.api.example/", false},
      {".api.example", "http://api.example/", true},
      {"*.api.example", "http://v2.api.example/", false},
      {" API.Example:8080 ", "http://api.example:8080/", false},
      {"api.example:8080", "http://api.example/", true},
      {"10.0.0.0/8", "http://10.1.2.3/", false},
      {"10.0.0.0/8", "http://11.1.2.3/", true},
      {"192.0.2.7", "http://192.0.2.7/", false},
      {"192.0.2.7:81", "http://192.0.2.7:80/", true},
      {"a.example, b.example", "http://b.example/", false},
  };
  for (const Case& c : cases) {
    // Both schemes get the same proxy, so only NO_PROXY decides each case.
    ProxyConfig config("proxy:1", "proxy:1", c.no_proxy);
    auto p = config.ProxyFor(c.url);
    ASSERT_TRUE(p.ok()) << c.url;
    EXPECT_EQ(!p->empty(), c.proxied) << c.no_proxy << " " << c.url;
  }
}

// The .invalid host cannot resolve, so any answer has to come from the proxy.
TEST(ProxyTest, RequestsGoThroughTheProxy) {
  GlobalInit();
  moonquill::testing::ServiceStandIn proxy;
  ASSERT_TRUE(proxy.Start().ok());
  TransportOptions options;
  options.proxies = ProxyConfig(proxy.url(), "", "");
  log::CaptureLogger log;
  auto client = NewClient("id", "token", std::chrono::seconds(5), log.logger(),
                          std::make_shared<CurlTransport>(std::move(options)));
  Request req;
  req.url = "http://api.example.invalid/api/v1/me";
  auto res = client->Do(req);
  // The stand-in has no route for it: the proxy's 404 comes back.
  EXPECT_TRUE(Is(res.error(), ErrNotFound));
  // Exactly one request reached the proxy, and its target is the full URL, the absolute form a
  // client sends to an HTTP proxy.
  auto log_entries = proxy.Requests();
  ASSERT_EQ(log_entries.size(), 1u);
  EXPECT_EQ(log_entries[0].target, "http://api.example.invalid/api/v1/me");
}

}  // namespace
}  // namespace moonquill::agent::http
