/*
 * Parses URL texts into URL fields and writes them back, with escaping rules that depend on the
 * part of the URL a byte sits in. Parse and ParseRequestURI run ParseInto, which splits off the
 * scheme, the query, the authority (through ParseAuthority and ParseHost) and the path, each
 * decoded by Unescape under its Mode. SetPath and SetFragment keep the raw text only when escaping
 * the decoded form would not reproduce it. URL::String reverses this, preferring the raw path and
 * fragment through EscapedPath and EscapedFragment while they still decode to the stored values.
 * Values holds decoded query pairs, which ParseQuery fills and Encode writes with QueryEscape.
 */
#include "url/url.h"

#include <algorithm>

#include "base/text.h"

namespace moonquill::url {

// Error identities passed as the cause of EscapeError and InvalidHostError results, so a caller
// can match the cause apart from the message text.
const Error kErrEscape("invalid URL escape");
const Error kErrInvalidHost("invalid character in host name");

namespace {

// Selects the URL part whose rules ShouldEscape, Unescape, Escape and ValidEncoded apply.
enum class Mode {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment,
};

bool IsHex(char c) {
  return ('0' <= c && c <= '9') || ('a' <= c && c <= 'f') || ('A' <= c && c <= 'F');
}

// Value of one hexadecimal digit, and 0 for any other byte, so callers test IsHex first; for
// example 'c' gives 12.
unsigned char Unhex(char c) {
  if ('0' <= c && c <= '9') return static_cast<unsigned char>(c - '0');
  if ('a' <= c && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if ('A' <= c && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return 0;
}

// ASCII only and independent of locale: bytes 0x80 and above are never alphanumeric here, so
// ShouldEscape escapes them in every mode.
bool IsAlnum(unsigned char c) {
  return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9');
}

// Whether `c` must be written as "%XX" in the given part of a URL.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    // Sub-delimiters are part of a registered name; ":" and "[]" belong to
    // the port and IPv6 forms; "<>\"" are left for the parser to reject,
    // since a host cannot %-encode ASCII bytes.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  // Unreserved marks stay in every mode; the reserved set depends on the mode, and for host and
  // zone only '/', '?' and '@' get here and end up escaped.
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  // Apart from these fragment marks, every remaining byte, including blanks and bytes 0x80 and
  // above, is escaped in every mode.
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// The quoted text is at most three bytes starting at the '%', since substr clamps at the end.
Error EscapeError(std::string_view s) {
  return Error("invalid URL escape " + Quote(s), kErrEscape);
}

Error InvalidHostError(std::string_view s) {
  return Error("invalid character " + Quote(s) + " in host name", kErrInvalidHost);
}

// Two passes: the first validates every escape and counts them, so the second writes without
// checks, and a text with no '%' and no query '+' is returned as a copy. Example: "a%20b" in kPath
// counts one escape, reserves 5-2=3 bytes and gives "a b".
Result<std::string> Unescape(std::string_view s, Mode mode) {
  size_t percents = 0;
  bool has_plus = false;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      ++percents;
      // "i + 2 >= size" catches a '%' with fewer than two following bytes, so a trailing "%2" is
      // reported as "%2".
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeError(s.substr(i, 3));
      }
      // A host may %-encode only bytes outside ASCII, except "%25" that
      // introduces the zone of an IPv6 literal.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return EscapeError(s.substr(i, 3));
      }
      if (mode == Mode::kZone) {
        const unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // Bytes outside ASCII are written escaped, as in the rest of the
        // host, and must read back.
        if (s.substr(i, 3) != "%25" && v != ' ' && v < 0x80 && ShouldEscape(v, Mode::kHost)) {
          return EscapeError(s.substr(i, 3));
        }
      }
      i += 3;
    } else {
      if (c == '+') {
        // '+' is something to decode only in query mode; in every other mode it is copied as it
        // is.
        has_plus = mode == Mode::kQueryComponent;
      } else if ((mode == Mode::kHost || mode == Mode::kZone) &&
                 static_cast<unsigned char>(c) < 0x80 &&
                 ShouldEscape(static_cast<unsigned char>(c), mode)) {
        // In a host or zone, a raw ASCII byte that ShouldEscape marks is refused rather than
        // escaped; raw bytes 0x80 and above pass unchecked.
        return InvalidHostError(s.substr(i, 1));
      }
      ++i;
    }
  }
  if (percents == 0 && !has_plus) return std::string(s);

  std::string out;
  // Each escape shrinks three bytes to one, so this is the exact output size.
  out.reserve(s.size() - 2 * percents);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // The first pass has already checked both digits, so they are read without further tests.
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Mirrors Unescape: counting first lets an input that needs nothing come back as a copy and
// reserves two extra bytes per escaped byte, and a query blank becomes '+' at no extra length.
// Example: "a b" gives "a%20b" in kPathSegment and "a+b" in kQueryComponent.
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  size_t spaces = 0;
  size_t hexes = 0;
  for (unsigned char c : s) {
    if (ShouldEscape(c, mode)) {
      if (c == ' ' && mode == Mode::kQueryComponent) {
        ++spaces;
      } else {
        ++hexes;
      }
    }
  }
  if (spaces == 0 && hexes == 0) return std::string(s);

  std::string out;
  out.reserve(s.size() + 2 * hexes);
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Characters an already-encoded path or fragment may hold as they are.
bool ValidEncoded(std::string_view s, Mode mode) {
  // The listed sub-delimiters, '%' and "[]" pass in any mode, so existing escapes are accepted;
  // every other byte is tested with ShouldEscape. Example: "/a%2Fb" passes in kPath, "/a b" fails
  // at the blank.
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// An encoded text with every byte that ValidEncoded refuses written as
// "%XX"; its own escapes stay as they were written.
std::string EscapeUnencoded(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Each byte is tested alone, so '%' and the digits after it stay and existing "%XX" sequences
    // come out unchanged, while a raw 0xC3 becomes "%C3".
    if (ValidEncoded(std::string_view(reinterpret_cast<const char*>(&c), 1), mode)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

// Empty, or ':' followed by digits only; ":" alone passes, and no range is checked, so ":99999" is
// accepted.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return '0' <= c && c <= '9'; });
}

// Checks the userinfo before decoding; '@' may appear because ParseAuthority splits at the last
// '@', so "a@b@h" gives userinfo "a@b".
bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Splits off "scheme:"; a text whose first character cannot start a scheme
// has none. Returns false for a text that begins with ":".
bool GetScheme(std::string_view raw, std::string_view* scheme, std::string_view* rest) {
  *scheme = {};
  *rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z')) continue;
    if (('0' <= c && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      *scheme = raw.substr(0, i);
      *rest = raw.substr(i + 1);
    }
    return true;
  }
  return true;
}

// Validates the port suffix and decodes in kHost mode, keeping brackets and port in the result
// since host holds "host:port". Example: "[h%25z]:80" is decoded as "[h" in host mode, "%25z" in
// zone mode giving "%z", and "]:80" in host mode.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The last ']' is used, so everything after it must be an optional port.
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Error("invalid port " + Quote(colon_port) + " after host");
    }
    // The zone of an IPv6 literal may use any escape of a host byte.
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto head = Unescape(host.substr(0, zone), Mode::kHost);
      if (!head.ok()) return head.error();
      auto zone_text = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!zone_text.ok()) return zone_text.error();
      auto tail = Unescape(host.substr(close), Mode::kHost);
      if (!tail.ok()) return tail.error();
      return *head + *zone_text + *tail;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // Without brackets the port starts at the last ':'; "h:x" is refused because "x" is not
    // digits.
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Error("invalid port " + Quote(colon_port) + " after host");
    }
  }
  // Also reached for a bracketed host without "%25", which is decoded whole in kHost mode.
  return Unescape(host, Mode::kHost);
}

// The host after the last '@' is parsed first, so a bad host is reported before a bad userinfo;
// with no '@' url->user stays unset. Name and password split at the first ':' and are decoded
// separately: "a:b:c@h" gives username "a" and password "b:c".
Error ParseAuthority(std::string_view authority, URL* url) {
  const size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error();
  url->host = std::move(*host);
  if (at == std::string_view::npos) return {};

  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error("net/url: invalid userinfo");
  Userinfo user;
  const size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name.ok()) return name.error();
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!password.ok()) return password.error();
    user.password = std::move(*password);
    user.password_set = true;
  }
  url->user = std::move(user);
  return {};
}

// raw_path is kept only when escaping the decoded path does not give back the input. Example:
// "/a%2Fb" decodes to "/a/b", which escapes back as "/a/b", so raw_path keeps "/a%2Fb"; "/a%20b"
// escapes back as it was and raw_path is cleared.
Error SetPath(std::string_view p, URL* url) {
  auto path = Unescape(p, Mode::kPath);
  if (!path.ok()) return path.error();
  url->path = std::move(*path);
  if (Escape(url->path, Mode::kPath) == p) {
    url->raw_path.clear();
  } else {
    url->raw_path = std::string(p);
  }
  return {};
}

// Same rule as SetPath, in kFragment mode, for raw_fragment.
Error SetFragment(std::string_view f, URL* url) {
  auto fragment = Unescape(f, Mode::kFragment);
  if (!fragment.ok()) return fragment.error();
  url->fragment = std::move(*fragment);
  if (Escape(url->fragment, Mode::kFragment) == f) {
    url->raw_fragment.clear();
  } else {
    url->raw_fragment = std::string(f);
  }
  return {};
}

// Order matters: the byte check covers the whole text; the query is cut off before anything else,
// so a '?' never reaches authority or path, and the authority is cut off before SetPath sees what
// remains.
Error ParseInto(std::string_view raw, bool via_request, URL* url) {
  // A blank is refused together with the control bytes: free text and SQL
  // must never pass for a URL and skip the anonymisation of its literals.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Error("net/url: invalid control character in URL");
    if (c == ' ') return Error("net/url: invalid blank in URL");
  }
  // An empty text is an empty URL for Parse but an error for a request target.
  if (raw.empty() && via_request) return Error("empty url");
  if (raw == "*") {
    // Only the path is set; EscapedPath writes "*" back unchanged.
    url->path = "*";
    return {};
  }

  std::string_view scheme;
  std::string_view rest;
  // GetScheme fails only for a text beginning with ':'.
  if (!GetScheme(raw, &scheme, &rest)) return Error("missing protocol scheme");
  url->scheme = ToLower(scheme);

  // A single trailing '?' sets force_query with an empty raw_query; when an earlier '?' exists the
  // query starts after the first one, so "a?b?" gives raw_query "b?".
  if (!rest.empty() && rest.back() == '?' &&
      std::count(rest.begin(), rest.end(), '?') == 1) {
    url->force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url->raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // rest is now what follows the scheme, without the query.
  if (rest.empty() || rest[0] != '/') {
    if (!url->scheme.empty()) {
      // A rootless path after a scheme is opaque data.
      url->opaque = std::string(rest);
      return {};
    }
    if (via_request) return Error("invalid URI for request");
    // A relative reference whose first segment holds ":" would read back as
    // a scheme.
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }

  const bool slashes = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
  const bool triple = slashes && rest.size() >= 3 && rest[2] == '/';
  if ((!url->scheme.empty() || (!via_request && !triple)) && slashes) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = ParseAuthority(authority, url)) return err;
  } else if (!url->scheme.empty() && !rest.empty() && rest[0] == '/') {
    // Marks "scheme:/path" as having no authority, so String does not add "//".
    url->omit_host = true;
  }
  return SetPath(rest, url);
}

// The reason stays the cause, so kErrEscape and kErrInvalidHost remain identifiable through the
// wrapping.
Error ParseError(std::string_view raw, const Error& reason) {
  return Error("parse " + Quote(raw) + ": " + reason.message(), reason);
}

}  // namespace

// The password is written whenever password_set holds, so "a:" with an empty password stays
// distinct from "a".
std::string Userinfo::String() const {
  std::string s = Escape(username, Mode::kUserPassword);
  if (password_set) {
    s += ':';
    s += Escape(password, Mode::kUserPassword);
  }
  return s;
}

// raw_path is used only when, after its refused bytes are escaped, it still decodes to path; a
// raw_path that no longer matches path is ignored and path is escaped instead.
std::string URL::EscapedPath() const {
  if (!raw_path.empty()) {
    // A raw path may hold bytes outside ASCII as they came; escaping just
    // those keeps the escapes it was given, "%2F" among them, so that the
    // text reads back as the same path (and "/%2Fx" never as a host).
    const std::string encoded =
        ValidEncoded(raw_path, Mode::kPath) ? raw_path : EscapeUnencoded(raw_path, Mode::kPath);
    auto p = Unescape(encoded, Mode::kPath);
    if (p.ok() && *p == path) return encoded;
  }
  // Without this check "*" would be escaped to "%2A" in kPath mode.
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

// Unlike EscapedPath, a raw fragment holding any byte ValidEncoded refuses is dropped rather than
// patched.
std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto f = Unescape(raw_fragment, Mode::kFragment);
    if (f.ok() && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) {
    buf += scheme;
    buf += ':';
  }
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) buf += "//";
        if (user) {
          buf += user->String();
          buf += '@';
        }
        if (!host.empty()) buf += Escape(host, Mode::kHost);
      }
    }
    std::string p = EscapedPath();
    // A path without a leading '/' after a host gets one so it does not join the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += '/';
    if (buf.empty()) {
      // A first segment with ":" would read back as a scheme.
      const std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    } else if (omit_host && host.empty() && !user && p.starts_with("//")) {
      // With no authority written, "//" would read back as one.
      p.replace(1, 1, "%2F");
    }
    buf += p;
  }
  // force_query writes the '?' even when raw_query is empty.
  if (force_query || !raw_query.empty()) {
    buf += '?';
    buf += raw_query;
  }
  if (!fragment.empty()) {
    buf += '#';
    buf += EscapedFragment();
  }
  return buf;
}

// With brackets, the text between '[' and the first ']'; otherwise up to the first ':'. Both
// "h:80" and "[h]:80" give "h".
std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  return std::string(h.substr(0, h.find(':')));
}

// Digits after the ':' that follows any brackets; "h:x" gives "" because ValidOptionalPort refuses
// it.
std::string URL::Port() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    h = h.substr(close + 1);
  }
  const size_t colon = h.find(':');
  if (colon == std::string_view::npos || !ValidOptionalPort(h.substr(colon))) return "";
  return std::string(h.substr(colon + 1));
}

// The fragment is split at the first '#' before ParseInto, so it never reaches query or path; an
// empty fragment is dropped, so "a#" parses as "a". Errors in the part before '#' quote only that
// part.
Result<URL> Parse(std::string_view raw) {
  const size_t hash = raw.find('#');
  const std::string_view before = raw.substr(0, hash);
  URL url;
  if (Error err = ParseInto(before, false, &url)) return ParseError(before, err);
  if (hash == std::string_view::npos) return url;
  const std::string_view fragment = raw.substr(hash + 1);
  if (fragment.empty()) return url;
  if (Error err = SetFragment(fragment, &url)) return ParseError(raw, err);
  return url;
}

// No '#' is split off, so one stays in the path or query.
Result<URL> ParseRequestURI(std::string_view raw) {
  URL url;
  if (Error err = ParseInto(raw, true, &url)) return ParseError(raw, err);
  return url;
}

// A key present with an empty list also gives "".
std::string Values::Get(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end() || it->second.empty()) return "";
  return it->second.front();
}

bool Values::Has(std::string_view key) const { return map_.find(key) != map_.end(); }

const std::vector<std::string>* Values::Find(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

// Appends, so repeated keys keep their values in the order given; Set replaces them all with one.
void Values::Add(std::string key, std::string value) {
  map_[std::move(key)].push_back(std::move(value));
}

void Values::Set(std::string key, std::string value) {
  auto& values = map_[std::move(key)];
  values.clear();
  values.push_back(std::move(value));
}

void Values::Del(std::string_view key) {
  auto it = map_.find(key);
  if (it != map_.end()) map_.erase(it);
}

// Keys in byte order, values in stored order, pairs joined by '&'. Example: {"b":["1"], "a":["x
// y"]} gives "a=x+y&b=1".
std::string Values::Encode() const {
  std::string buf;
  for (const auto& [key, values] : map_) {
    const std::string escaped_key = QueryEscape(key);
    for (const std::string& value : values) {
      if (!buf.empty()) buf += '&';
      buf += escaped_key;
      buf += '=';
      buf += QueryEscape(value);
    }
  }
  return buf;
}

// A pair without '=' gets an empty value, so "a&b=1;b=2" gives a:[""] and b:["1","2"]; only the
// first decoding error is kept.
ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery result;
  while (!query.empty()) {
    std::string_view pair = query;
    if (const size_t sep = query.find_first_of("&;"); sep != std::string_view::npos) {
      pair = query.substr(0, sep);
      query = query.substr(sep + 1);
    } else {
      query = {};
    }
    if (pair.empty()) continue;
    std::string_view key = pair;
    std::string_view value;
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = QueryUnescape(key);
    if (!k.ok()) {
      if (!result.error) result.error = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v.ok()) {
      if (!result.error) result.error = v.error();
      continue;
    }
    result.values.Add(std::move(*k), std::move(*v));
  }
  return result;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Mode::kQueryComponent);
}

// In kPathSegment mode '/', ';', ',' and '?' are escaped, so "a/b c" gives "a%2Fb%20c".
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

}  // namespace moonquill::url
