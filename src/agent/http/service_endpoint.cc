#include "agent/http/service_endpoint.h"

#include <fmt/format.h>

#include "base/text.h"

namespace moonquill::agent::http {

const Error kErrPathSegment("invalid path segment");
const Error kErrEndpoint("invalid endpoint");

Result<std::string> PathSegment(std::string_view value) {
  if (value == "." || value == "..") {
    return Error(fmt::format("Invalid path segment {}", Quote(value)), kErrPathSegment);
  }
  return url::PathEscape(value);
}

Endpoint::Endpoint(std::string_view raw) {
  while (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  text_ = std::string(raw);
  auto parsed = url::Parse(text_);
  if (parsed.ok() && parsed->IsAbs() && !parsed->host.empty()) parsed_ = std::move(*parsed);
}

Result<std::string> Endpoint::JoinSegment(std::string_view format, std::string_view value) const {
  auto segment = PathSegment(value);
  if (!segment.ok()) return segment.error();
  std::string out = text_;
  const size_t at = format.find("%s");
  if (at == std::string_view::npos) {
    out += format;
  } else {
    out.append(format.substr(0, at)).append(*segment).append(format.substr(at + 2));
  }
  return out;
}

namespace {

// Whether `path` begins with the whole segments of `base` ("/base" is in
// front of "/base" and "/base/x", not of "/basement").
bool HasBase(std::string_view path, std::string_view base) {
  return path.substr(0, base.size()) == base &&
         (path.size() == base.size() || path[base.size()] == '/');
}

}  // namespace

namespace {

// Only an absolute URL with a host or a path from the root is a link;
// anything else is an id.
bool IsLink(std::string_view text, const Result<url::URL>& parsed) {
  return parsed.ok() && parsed->opaque.empty() &&
         ((parsed->IsAbs() && !parsed->host.empty()) || (!text.empty() && text[0] == '/'));
}

}  // namespace

Result<std::string> Endpoint::fixUrl(std::string_view text, std::string_view format) const {
  auto link = url::Parse(text);
  if (!IsLink(text, link)) return JoinSegment(format, text);
  return Reroot(text, std::move(*link));
}

Result<std::string> Endpoint::Link(std::string_view text) const {
  auto link = url::Parse(text);
  if (!IsLink(text, link)) {
    return Error(fmt::format("The Moonquill API returned an invalid link {}", Quote(text)));
  }
  return Reroot(text, std::move(*link));
}

Result<std::string> Endpoint::Reroot(std::string_view text, url::URL u) const {
  if (!parsed_) {
    return Error(fmt::format("Cannot send {} to the endpoint {}: it is not an absolute URL",
                             Quote(text), Quote(text_)),
                 kErrEndpoint);
  }
  u.scheme = parsed_->scheme;
  u.host = parsed_->host;
  u.user.reset();
  u.omit_host = false;
  // Work on the escaped forms so that an encoded "/" inside a segment stays
  // encoded.
  const std::string base = parsed_->EscapedPath();
  // Built front to back: inserting at the front of the string makes GCC 12
  // warn about an overlap that cannot happen.
  std::string escaped = u.EscapedPath();
  std::string path;
  if (escaped.empty() || escaped[0] != '/') path = "/";
  path += escaped;
  if (!base.empty() && !HasBase(path, base)) path = base + path;
  auto decoded = url::PathUnescape(path);
  if (!decoded.ok()) return decoded.error();
  u.path = std::move(*decoded);
  u.raw_path = path;
  return u.String();
}

}  // namespace moonquill::agent::http
