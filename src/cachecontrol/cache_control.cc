/*
 * Parse scans a Cache-Control header left to right, takes each directive-shaped span, and skips
 * one byte wherever none starts. A name seen again overwrites its earlier value in the map. The
 * duration accessors read values as decimal integers of seconds and clamp them to what nanoseconds
 * can hold.
 */
#include "cachecontrol/cache_control.h"

#include <limits>

#include "base/text.h"

namespace moonquill::cachecontrol {

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsNameChar(char c) { return IsLetter(c) || c == '_' || c == '-'; }
// The blanks a directive may carry before its "=".
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool EndsBareValue(char c) { return c == ' ' || c == '\t' || c == '"' || c == ',' || c == ';'; }

// Length of the directive that starts at `pos` (0 when none starts there).
size_t MatchDirective(std::string_view s, size_t pos) {
  if (pos >= s.size() || !IsLetter(s[pos])) return 0;
  size_t i = pos + 1;
  while (i < s.size() && IsNameChar(s[i])) ++i;
  while (i < s.size() && IsBlank(s[i])) ++i;
  // With no "=", the match includes any blanks after the name, and those blanks become part of the
  // key.
  if (i >= s.size() || s[i] != '=') return i - pos;
  ++i;
  if (i < s.size() && s[i] == '"') {
    size_t close = s.find('"', i + 1);
    // An unclosed quote falls to the bare-value scan, which stops at the quote itself. The match
    // is then "name=" with an empty value.
    if (close != std::string_view::npos) return close + 1 - pos;
  }
  while (i < s.size() && !EndsBareValue(s[i])) ++i;
  return i - pos;
}

}  // namespace

CacheControl Parse(std::string_view header) {
  CacheControl cc;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t n = MatchDirective(header, pos);
    if (n == 0) {
      // Separators, digits and any other byte that cannot start a name are passed over one at a
      // time.
      ++pos;
      continue;
    }
    std::string_view match = header.substr(pos, n);
    pos += n;
    size_t eq = match.find('=');
    if (eq == std::string_view::npos) {
      cc.directives[ToLower(match)] = "";
    } else {
      // Only the value is trimmed. Blanks before "=" stay in the key, so "max-age =5" stores
      // "max-age ".
      cc.directives[ToLower(match.substr(0, eq))] = std::string(TrimSpace(match.substr(eq + 1)));
    }
  }
  return cc;
}

std::pair<bool, std::string> CacheControl::Get(const std::string& name) const {
  auto it = directives.find(name);
  if (it == directives.end()) return {false, ""};
  return {true, it->second};
}

Duration CacheControl::Seconds(const std::string& name) const {
  auto it = directives.find(name);
  if (it == directives.end()) return kNoDuration;
  auto n = ParseInt(it->second, 10, 64);
  if (!n.ok()) {
    // Out of range still is a number: saturate like the in-range overflow.
    if (!Is(n.error(), kErrRange)) return kNoDuration;
    // A range error means a valid integer with too many digits, so its sign picks the saturated
    // end.
    return it->second.starts_with('-') ? Duration::min() : Duration::max();
  }
  // This is 9223372036, the most whole seconds that fit in int64 nanoseconds. 9223372037 would
  // overflow, so it saturates.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (*n > kMaxSeconds) return Duration::max();
  if (*n < -kMaxSeconds) return Duration::min();
  return std::chrono::seconds(*n);
}

Duration CacheControl::MaxStale() const {
  auto it = directives.find("max-stale");
  if (it == directives.end()) return kNoDuration;
  // A bare "max-stale" and "max-stale=" both store "" and mean no limit.
  if (it->second.empty()) return Duration::max();
  return Seconds("max-stale");
}

}  // namespace moonquill::cachecontrol
