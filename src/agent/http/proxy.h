// The proxies of the API client, chosen from the environment: HTTP_PROXY,
// HTTPS_PROXY and NO_PROXY (the upper-case name wins over the lower-case
// one). Requests to localhost and loopback addresses never use a proxy.
// NO_PROXY holds comma-separated entries: "*" (no proxy at all), an IP
// address or CIDR range, or a host name that also covers its sub-domains
// (a leading "." or "*." covers only the sub-domains), each optionally with
// ":port".
//
// Thread safety: ProxyConfig is immutable once built; EnvironmentProxies()
// reads the environment once, on its first call (both programs set the
// variables before they build any client).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace moonquill::agent::http {

class ProxyConfig {
 public:
  ProxyConfig() = default;
  ProxyConfig(std::string http_proxy, std::string https_proxy, std::string no_proxy);

  // From the current environment.
  static ProxyConfig FromEnvironment();

  // The proxy URL for a request to `url`; "" to connect directly.
  Result<std::string> ProxyFor(std::string_view url) const;

 private:
  struct IpMatch {
    unsigned char addr[16] = {};
    int family = 0;       // 4 or 6
    int prefix_bits = -1;  // -1: the exact address
    std::string port;
  };
  struct DomainMatch {
    std::string suffix;  // begins with "."
    bool match_host = false;
    std::string port;
  };
  bool UseProxy(const std::string& host, const std::string& port) const;

  std::string http_;
  std::string https_;
  bool none_ = false;  // NO_PROXY "*"
  std::vector<IpMatch> ips_;
  std::vector<DomainMatch> domains_;
};

// The program-wide choice, read from the environment on first use.
const ProxyConfig& EnvironmentProxies();

}  // namespace moonquill::agent::http
