// HTTP/1.x header blocks as text: a request line or a status line, then
// "Name: value" lines up to an empty line. The curl command reads them
// from curl's verbose output. A version "HTTP/2" (what curl shows for an
// exchange over HTTP/2) is read like "HTTP/2.0".
//
// Thread safety: pure functions and plain values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "url/url.h"

namespace moonquill::agent::cli {

// Header fields in the order read; names compare without regard to case.
class HttpHeader {
 public:
  void Add(std::string name, std::string value);
  // The first value of `name`; "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  size_t size() const { return fields_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequestHead {
  std::string Method;
  std::string RequestURI;
  url::URL URL;
  std::string Proto;
  int ProtoMajor = 0;
  int ProtoMinor = 0;
  HttpHeader Header;
};

struct HttpResponseHead {
  std::string Proto;
  int ProtoMajor = 0;
  int ProtoMinor = 0;
  std::string Status;  // "200 OK"
  int StatusCode = 0;
  HttpHeader Header;
};

// The most header lines a block may hold.
inline constexpr size_t kMaxHeaderLines = 10000;

// Each reads one block, which must end with an empty line (lines end with
// "\n" or "\r\n"). Errors: malformed HTTP request "<line>", malformed HTTP
// response "<line>", malformed HTTP version "<v>", malformed HTTP status
// code "<c>", invalid method "<m>", malformed MIME header line: <line>,
// malformed MIME header initial line: <line>, too many header lines, and
// "unexpected EOF" for a block cut short.
Result<HttpRequestHead> ReadRequestHead(std::string_view block);
Result<HttpResponseHead> ReadResponseHead(std::string_view block);

}  // namespace moonquill::agent::cli
