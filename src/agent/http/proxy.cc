/*
 * Chooses a proxy URL for a request from HTTP_PROXY, HTTPS_PROXY and NO_PROXY. The constructor
 * parses NO_PROXY once into IP entries (exact or CIDR, with an optional port) and domain-suffix
 * entries. UseProxy checks a host against them, and ProxyFor picks the proxy for the URL's scheme.
 * EnvironmentProxies builds a single configuration from the environment on its first call.
 */
#include "agent/http/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "agent/http/url_parts.h"
#include "base/text.h"

namespace moonquill::agent::http {

namespace {

std::string Env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  // The upper-case name wins unless it is unset or empty.
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v ? std::string(v) : std::string();
}

// Parses a literal IPv4 or IPv6 address into 16 bytes; 0 when not one.
int ParseIp(std::string_view text, unsigned char out[16]) {
  std::string s(text);
  // Zeroing all 16 bytes lets IPv4 addresses, which fill only the first 4, be compared with
  // 16-byte memcmp.
  std::memset(out, 0, 16);
  if (inet_pton(AF_INET, s.c_str(), out) == 1) return 4;
  if (inet_pton(AF_INET6, s.c_str(), out) == 1) return 6;
  return 0;
}

bool IsLoopback(const unsigned char ip[16], int family) {
  if (family == 4) return ip[0] == 127;
  static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(ip, kLoop, 16) == 0) return true;
  // IPv4-mapped 127.x.x.x
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip, kMapped, 12) == 0 && ip[12] == 127;
}

// Host and port of "host:port" or "[v6]:port"; false without a port.
bool SplitHostPort(std::string_view s, std::string* host, std::string* port) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    *host = std::string(s.substr(1, close - 1));
    *port = std::string(s.substr(close + 2));
    return true;
  }
  size_t colon = s.rfind(':');
  // Without brackets, exactly one colon is needed, so a bare IPv6 address is not split.
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  *host = std::string(s.substr(0, colon));
  *port = std::string(s.substr(colon + 1));
  return true;
}

bool InPrefix(const unsigned char a[16], const unsigned char net[16], int bits) {
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((net[byte] >> bit) & 1)) return false;
  }
  return true;
}

}  // namespace

ProxyConfig::ProxyConfig(std::string http_proxy, std::string https_proxy, std::string no_proxy)
    : http_(std::move(http_proxy)), https_(std::move(https_proxy)) {
  size_t pos = 0;
  // Using <= also handles the last entry after the final comma. Empty entries are skipped.
  while (pos <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', pos);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string p = ToLower(TrimSpace(std::string_view(no_proxy).substr(pos, comma - pos)));
    pos = comma + 1;
    if (p.empty()) continue;
    if (p == "*") {
      none_ = true;
      continue;
    }
    size_t slash = p.find('/');
    if (slash != std::string::npos) {
      IpMatch m;
      m.family = ParseIp(std::string_view(p).substr(0, slash), m.addr);
      auto bits = ParseInt(std::string_view(p).substr(slash + 1), 10, 32);
      // A CIDR entry with a bad address or a bit count beyond 32 (IPv4) or 128 (IPv6) is dropped.
      if (m.family != 0 && bits.ok() && *bits >= 0 && *bits <= (m.family == 4 ? 32 : 128)) {
        m.prefix_bits = static_cast<int>(*bits);
        ips_.push_back(m);
      }
      continue;
    }
    std::string host, port;
    if (SplitHostPort(p, &host, &port)) {
      if (host.empty()) continue;
    } else {
      host = p;
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    }
    IpMatch ip;
    // A literal address keeps prefix_bits at its default, which UseProxy treats as an exact match
    // when negative.
    ip.family = ParseIp(host, ip.addr);
    if (ip.family != 0) {
      ip.port = port;
      ips_.push_back(ip);
      continue;
    }
    // "*.example.com" becomes ".example.com". A plain "example.com" also becomes ".example.com"
    // with match_host set, so it matches the host itself and its subdomains, while ".example.com"
    // matches only subdomains.
    if (host.rfind("*.", 0) == 0) host = host.substr(1);
    DomainMatch d;
    if (host.front() != '.') {
      d.match_host = true;
      host = "." + host;
    }
    d.suffix = host;
    d.port = port;
    domains_.push_back(d);
  }
}

ProxyConfig ProxyConfig::FromEnvironment() {
  return ProxyConfig(Env("HTTP_PROXY", "http_proxy"), Env("HTTPS_PROXY", "https_proxy"),
                     Env("NO_PROXY", "no_proxy"));
}

bool ProxyConfig::UseProxy(const std::string& raw_host, const std::string& port) const {
  std::string host = raw_host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // localhost and loopback addresses are never proxied, whatever NO_PROXY says.
  if (host == "localhost") return false;
  unsigned char ip[16];
  int family = ParseIp(host, ip);
  if (family != 0 && IsLoopback(ip, family)) return false;
  if (none_) return false;
  if (family != 0) {
    for (const IpMatch& m : ips_) {
      if (m.family != family) continue;
      bool hit = m.prefix_bits < 0 ? std::memcmp(m.addr, ip, 16) == 0 : InPrefix(ip, m.addr, m.prefix_bits);
      // An entry without a port matches every port.
      if (hit && (m.port.empty() || m.port == port)) return false;
    }
  }
  // Domain entries are checked even for IP hosts. The suffix comparison ignores case.
  for (const DomainMatch& d : domains_) {
    bool suffix = host.size() >= d.suffix.size() &&
                  EqualFold(std::string_view(host).substr(host.size() - d.suffix.size()), d.suffix);
    if ((suffix || (d.match_host && host == d.suffix.substr(1))) && (d.port.empty() || d.port == port)) {
      return false;
    }
  }
  return true;
}

Result<std::string> ProxyConfig::ProxyFor(std::string_view url) const {
  auto origin = OriginOf(url);
  if (!origin.ok()) return origin.error();
  const std::string& proxy = origin->scheme == "https" ? https_ : http_;
  // An empty string tells the caller to connect directly.
  if (proxy.empty() || !UseProxy(origin->host, origin->port)) return std::string();
  // A proxy given without a scheme is an HTTP proxy.
  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

const ProxyConfig& EnvironmentProxies() {
  // Built once on the first call, so later environment changes are not seen. The object is never
  // freed, so it stays valid during static destruction.
  static const ProxyConfig* config = new ProxyConfig(ProxyConfig::FromEnvironment());
  return *config;
}

}  // namespace moonquill::agent::http
