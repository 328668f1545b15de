#include "agent/http/url_parts.h"

#include <curl/curl.h>

#include <memory>

#include "base/text.h"

namespace moonquill::agent::http {

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

Error BadUrl(std::string_view url, CURLUcode code) {
  return Error("parse " + Quote(StripUserinfo(url)) + ": " + curl_url_strerror(code));
}

}  // namespace

Result<Origin> OriginOf(std::string_view url) {
  Url u(curl_url());
  std::string text(url);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return BadUrl(url, rc);
  Origin o;
  o.scheme = ToLower(Part(u.get(), CURLUPART_SCHEME));
  if (o.scheme != "http" && o.scheme != "https") {
    return Error("unsupported protocol scheme " + Quote(o.scheme));
  }
  o.host = ToLower(Part(u.get(), CURLUPART_HOST));
  o.port = Part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return o;
}

Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  Url u(curl_url());
  std::string b(base), r(ref);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return BadUrl(base, rc);
  rc = curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return BadUrl(ref, rc);
  char* out = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK) return BadUrl(ref, rc);
  std::string s(out);
  curl_free(out);
  return s;
}

std::string StripUserinfo(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.rfind('@', end - 1);
  if (at == std::string_view::npos || at < start || end == start) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(at + 1);
  return out;
}

std::string RedactURLPassword(std::string_view text) {
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  size_t auth_begin = scheme_end + 3;
  size_t auth_end = text.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = text.size();
  std::string_view authority = text.substr(auth_begin, auth_end - auth_begin);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, auth_begin + colon + 1));
  out += kMaskedSecret;
  out += text.substr(auth_begin + at);
  return out;
}

}  // namespace moonquill::agent::http
