// URLs as the program reads and writes them: parsing (also in the request-
// target forms of an HTTP request line), writing back in URI syntax, query
// texts with pairs split at "&" and ";", and the query and path-segment
// escapings. Texts and edge cases follow the common net/url conventions that
// peers and the service rely on, with one deliberate difference: no blank
// and no control byte is accepted anywhere in a URL, so a text that holds
// one (free text, SQL) is never taken for a URL.
//
// Thread safety: every function is pure; URL and Values are plain values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace moonquill::url {

// Identities of the causes of parse and unescape errors; the texts the
// errors carry are complete and name the offending part.
extern const Error kErrEscape;       // a bad "%" escape: invalid URL escape "%zz"
extern const Error kErrInvalidHost;  // invalid character "^" in host name

// User name and optional password of a URL's authority, both decoded.
struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;

  // Escaped form: "name" or "name:password".
  std::string String() const;
};

// A parsed URL. Path and Fragment are decoded; RawPath and RawFragment keep
// the original encoding when it differs from the default one.
struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // encoded data after "scheme:" when no "/" follows
  std::optional<Userinfo> user;
  std::string host;  // host or host:port, decoded
  std::string path;
  std::string raw_path;
  bool omit_host = false;    // "scheme:/path": no empty authority written
  bool force_query = false;  // a "?" with an empty query
  std::string raw_query;     // encoded, without "?"
  std::string fragment;
  std::string raw_fragment;

  // The URL in URI syntax.
  std::string String() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The host without port (and without the brackets of an IPv6 literal),
  // and the port without ":".
  std::string Hostname() const;
  std::string Port() const;
  bool IsAbs() const { return !scheme.empty(); }
};

// Parses a URL reference: absolute or relative, with an optional
// "#fragment". Errors read `parse "<text>": <reason>`.
Result<URL> Parse(std::string_view raw);

// Parses the target of an HTTP request line: an absolute URI with a scheme
// (opaque ones such as "mysql:host=db" included), an absolute path, or "*".
// No fragment is split off. Errors read `parse "<text>": <reason>`.
Result<URL> ParseRequestURI(std::string_view raw);

// The decoded pairs of a query: key to its values in the order given. Keys
// iterate in byte order.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of `key`, "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  // All values of `key`; nullptr when absent.
  const std::vector<std::string>* Find(std::string_view key) const;
  void Add(std::string key, std::string value);
  void Set(std::string key, std::string value);
  void Del(std::string_view key);

  // "k=v&k=w&l=x": keys sorted, names and values query-escaped.
  std::string Encode() const;

  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  Map map_;
};

// Result of ParseQuery: every pair that decoded, and the first error met.
struct ParsedQuery {
  Values values;
  Error error;
};

// Splits at "&" and ";", key and value at the first "=", both
// query-unescaped; empty pairs are skipped. A pair that does not decode is
// left out and its error is reported, the other pairs are still read.
ParsedQuery ParseQuery(std::string_view query);

// Query escaping: letters, digits and "-_.~" kept, blank as "+", every other
// byte as "%XX" (upper-case hexadecimal).
std::string QueryEscape(std::string_view s);
// Reverses QueryEscape: "%XX" and "+" (a blank). A "%" that is not followed
// by two hexadecimal digits gives `invalid URL escape "%zz"`.
Result<std::string> QueryUnescape(std::string_view s);

// Escaping of one path segment: like QueryEscape but a blank is "%20", and
// ":@&=+$" are kept, so the value cannot add a "/" or a "?" to a path.
std::string PathEscape(std::string_view s);
// Reverses PathEscape ("+" stays "+").
Result<std::string> PathUnescape(std::string_view s);

}  // namespace moonquill::url
