// The pieces of request URLs the client itself needs: the origin that
// decides where credentials may go, redirect targets resolved against the
// request, and URLs without user information or password for log lines
// and errors.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace moonquill::agent::http {

// Scheme, host and port; the port is filled in from the scheme when absent.
struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::string port;

  bool operator==(const Origin&) const = default;
  std::string String() const { return scheme + "://" + host + ":" + port; }
};

// Fails for anything but an absolute http or https URL.
Result<Origin> OriginOf(std::string_view url);

// `ref` (a "Location" value: absolute, path or relative) against `base`.
Result<std::string> ResolveReference(std::string_view base, std::string_view ref);

// The URL with any "user:password@" of its authority removed.
std::string StripUserinfo(std::string_view url);

// What stands in the place of a secret in dumps, logs and error texts.
inline constexpr std::string_view kMaskedSecret = "********";

// The URL text with the password of its user information replaced by
// kMaskedSecret; any other text unchanged. Works on texts that do not parse
// too, so error messages that quote a URL can be cleaned as well.
std::string RedactURLPassword(std::string_view text);

}  // namespace moonquill::agent::http
