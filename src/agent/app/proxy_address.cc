#include "agent/app/proxy_address.h"

#include <optional>
#include <utility>

#include "agent/http/url_parts.h"
#include "base/text.h"

namespace moonquill::agent::app {

namespace {

constexpr std::string_view kMask = http::kMaskedSecret;

bool IsSchemeName(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// Where the password lies in the address, [first, second): after the first
// ":" behind the scheme (when there is one) and before the last "@".
std::optional<std::pair<size_t, size_t>> PasswordSpan(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = 0;
  // Only a scheme name counts: a password may hold "://" itself.
  if (size_t scheme = address.find("://"); scheme < at && IsSchemeName(address.substr(0, scheme))) {
    start = scheme + 3;
  }
  size_t colon = address.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return std::make_pair(colon + 1, at);
}

// Quote() without its outer quotes.
std::string QuotedInner(std::string_view s) {
  std::string q = Quote(s);
  return q.substr(1, q.size() - 2);
}

}  // namespace

std::string RedactProxyPassword(std::string_view address) {
  auto span = PasswordSpan(address);
  if (!span) return std::string(address);
  std::string out(address.substr(0, span->first));
  out += kMask;
  out += address.substr(span->second);
  return out;
}

std::string RedactProxyParseError(std::string_view address, std::string_view message) {
  auto span = PasswordSpan(address);
  if (!span) return std::string(message);
  // The message quotes with Quote(), so the pieces are looked for in the
  // address's quoted form, where the password has moved by its escapes.
  const std::string quoted = QuotedInner(address);
  const size_t begin = QuotedInner(address.substr(0, span->first)).size();
  const size_t end = begin + QuotedInner(address.substr(span->first, span->second - span->first)).size();
  const std::string redacted = QuotedInner(RedactProxyPassword(address));
  auto shows_password = [&](std::string_view piece) {
    for (size_t at = quoted.find(piece); at != std::string::npos; at = quoted.find(piece, at + 1)) {
      if (at < end && at + piece.size() > begin) return true;
    }
    return false;
  };

  std::string out;
  size_t pos = 0;
  while (pos < message.size()) {
    size_t open = message.find('"', pos);
    if (open == std::string_view::npos) break;
    size_t close = open + 1;
    while (close < message.size() && message[close] != '"') close += message[close] == '\\' ? 2 : 1;
    if (close >= message.size()) break;
    std::string_view piece = message.substr(open + 1, close - open - 1);
    out.append(message.substr(pos, open + 1 - pos));
    if (!piece.empty() && std::string_view(quoted).starts_with(piece) && piece.size() > begin) {
      // The address, or the part of it before a "#", as the parser read it.
      out += redacted;
    } else if (!piece.empty() && shows_password(piece)) {
      out += kMask;
    } else {
      out.append(piece);
    }
    out += '"';
    pos = close + 1;
  }
  out.append(message.substr(pos));
  return out;
}

std::string RedactDumpedAddresses(std::string dump, const std::vector<std::string>& addresses) {
  for (const std::string& address : addresses) {
    std::string redacted = RedactProxyPassword(address);
    if (redacted == address) continue;
    const std::string line = "=" + address + "\r\n";
    for (size_t pos = 0; (pos = dump.find(line, pos)) != std::string::npos;) {
      dump.replace(pos + 1, address.size(), redacted);
      pos += redacted.size() + 1;
    }
  }
  return dump;
}

}  // namespace moonquill::agent::app
