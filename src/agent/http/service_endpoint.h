// The service's base URL and how request URLs are built under it.
//
// Every URL the API calls send to is rooted at the configured endpoint:
// values that go into a path are escaped as one segment, and links that the
// service returns are re-rooted on the endpoint's scheme, host and base path,
// so that credentials never travel to another host.
//
// Thread safety: an Endpoint is immutable once built.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "url/url.h"

namespace moonquill::agent::http {

// Refusals of path values, compared by identity.
extern const Error kErrPathSegment;  // cause of the refusal of "." and ".."
extern const Error kErrEndpoint;     // cause of a link that cannot be re-rooted

// `value` escaped as one path segment; "." and ".." are refused because
// they would move the request to another path.
Result<std::string> PathSegment(std::string_view value);

class Endpoint {
 public:
  // Every trailing "/" of `raw` is removed.
  explicit Endpoint(std::string_view raw);

  // The endpoint text without trailing "/".
  const std::string& str() const { return text_; }
  // The endpoint followed by a fixed path.
  std::string Join(std::string_view path) const { return text_ + std::string(path); }
  // The endpoint followed by `format` with its "%s" replaced by `value` as
  // one path segment.
  Result<std::string> JoinSegment(std::string_view format, std::string_view value) const;

  // A profile or environment reference turned into a request URL: a bare id
  // goes through JoinSegment; an absolute URL or a path beginning with "/"
  // keeps its path, query and fragment but gets the endpoint's scheme and
  // host, and the endpoint's base path once in front.
  Result<std::string> fixUrl(std::string_view text, std::string_view format) const;
  // A link of the service (an absolute URL or a path beginning with "/")
  // re-rooted as above; anything else is an error.
  Result<std::string> Link(std::string_view text) const;

 private:
  Result<std::string> Reroot(std::string_view text, url::URL link) const;

  std::string text_;
  std::optional<url::URL> parsed_;  // none when the endpoint does not parse
};

}  // namespace moonquill::agent::http
