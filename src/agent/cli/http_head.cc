/*
 * Parses the text of an HTTP/1.x head: a request line or a status line, then header lines up to an
 * empty line. LineReader walks the block one line at a time. ReadRequestHead and ReadResponseHead
 * each parse their first line and its version, then pass the same reader to ReadHeaderLines.
 * ReadHeaderLines joins folded lines and fills an HttpHeader, which keeps fields in the order read
 * and matches names without regard to case. Any failure returns an Error and never a partly filled
 * head.
 */
#include "agent/cli/http_head.h"

#include <fmt/format.h>

#include "base/text.h"

namespace moonquill::agent::cli {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing with 0x20 maps ASCII capitals onto lower case, so 'A' (0x41) becomes 'a' (0x61);
  // characters such as '@' (0x40 to 0x60) fall outside a-z. The string holds the remaining
  // punctuation a token may contain.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  // An empty name fails here, which also refuses a header line with no colon or one that starts
  // with ':'.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits a block into lines without their "\n" or "\r\n".
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}
  // False at the end of the text (a last line without "\n" is cut short).
  bool Next(std::string_view* line) {
    size_t nl = rest_.find('\n');
    // A final line with no "\n" is never returned, so a block without its closing empty line makes
    // ReadHeaderLines answer kUnexpectedEOF.
    if (nl == std::string_view::npos) return false;
    *line = rest_.substr(0, nl);
    if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    rest_.remove_prefix(nl + 1);
    return true;
  }
  // A leading blank or tab on the next unread line marks it as a folded continuation of the field
  // before it.
  bool PeekContinuation() const { return !rest_.empty() && (rest_.front() == ' ' || rest_.front() == '\t'); }

 private:
  std::string_view rest_;
};

Result<std::pair<int, int>> ParseVersion(std::string_view v) {
  auto bad = Error(fmt::format("malformed HTTP version {}", Quote(v)));
  if (v == "HTTP/1.1") return std::make_pair(1, 1);
  if (v == "HTTP/1.0") return std::make_pair(1, 0);
  if (v == "HTTP/2" || v == "HTTP/2.0") return std::make_pair(2, 0);
  // Besides the spellings above, only the eight-character form HTTP/1.d passes: "HTTP/1.5" gives
  // (1, 5), while "HTTP/3.0" and "HTTP/1.x" are refused.
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return bad;
  char major = v[5], minor = v[7];
  if (major != '1' || minor < '0' || minor > '9') return bad;
  return std::make_pair(1, minor - '0');
}

Result<HttpHeader> ReadHeaderLines(LineReader& lines) {
  HttpHeader header;
  std::string_view line;
  // A continuation before any field has nothing to extend, so it is consumed only to be quoted in
  // the error.
  if (lines.PeekContinuation()) {
    lines.Next(&line);
    return Error(fmt::format("malformed MIME header initial line: {}", ForTerminal(line)));
  }
  size_t count = 0;
  while (true) {
    if (!lines.Next(&line)) return kUnexpectedEOF;
    if (line.empty()) return header;
    // Only fields are counted, not their continuation lines; field number kMaxHeaderLines + 1
    // fails.
    if (++count > kMaxHeaderLines) return Error("too many header lines");
    std::string value;
    size_t colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    // Without a colon the name is empty and this check returns, so the value below is only cut
    // after a real colon.
    if (!IsToken(name)) return Error(fmt::format("malformed MIME header line: {}", ForTerminal(line)));
    value = std::string(TrimBlanks(line.substr(colon + 1)));
    // Folded continuation lines join the value with one blank.
    while (lines.PeekContinuation()) {
      std::string_view more;
      lines.Next(&more);
      more = TrimBlanks(more);
      if (!more.empty()) {
        if (!value.empty()) value += ' ';
        value.append(more);
      }
    }
    // Repeated names stay as separate entries; Get returns the first and Values returns them all.
    header.Add(std::string(name), std::move(value));
  }
}

}  // namespace

void HttpHeader::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

std::string HttpHeader::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HttpHeader::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

std::vector<std::string> HttpHeader::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

Result<HttpRequestHead> ReadRequestHead(std::string_view block) {
  LineReader lines(block);
  std::string_view line;
  // An empty block reads as a clean end (kEOF); a first line without its "\n" reads as a block cut
  // short.
  if (!lines.Next(&line)) return block.empty() ? kEOF : kUnexpectedEOF;
  auto bad = [&] { return Error(fmt::format("malformed HTTP request {}", Quote(line))); };
  size_t s1 = line.find(' ');
  if (s1 == std::string_view::npos) return bad();
  size_t s2 = line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) return bad();
  HttpRequestHead req;
  req.Method = std::string(line.substr(0, s1));
  req.RequestURI = std::string(line.substr(s1 + 1, s2 - s1 - 1));
  // Only the first two spaces split the line, so "GET /a b HTTP/1.1" leaves Proto as "b HTTP/1.1",
  // which the version check then refuses.
  req.Proto = std::string(line.substr(s2 + 1));
  auto version = ParseVersion(req.Proto);
  if (!version.ok()) return version.error();
  std::tie(req.ProtoMajor, req.ProtoMinor) = *version;
  if (!IsToken(req.Method)) return Error(fmt::format("invalid method {}", Quote(req.Method)));
  // A tunnel request names only host and port.
  bool authority_only = req.Method == "CONNECT" && !req.RequestURI.starts_with("/");
  auto target = url::ParseRequestURI(authority_only ? "http://" + req.RequestURI : req.RequestURI);
  if (!target.ok()) return target.error();
  req.URL = *target;
  if (authority_only) req.URL.scheme.clear();
  auto header = ReadHeaderLines(lines);
  if (!header.ok()) return header.error();
  req.Header = std::move(*header);
  return req;
}

Result<HttpResponseHead> ReadResponseHead(std::string_view block) {
  LineReader lines(block);
  std::string_view line;
  if (!lines.Next(&line)) return block.empty() ? kEOF : kUnexpectedEOF;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return Error(fmt::format("malformed HTTP response {}", Quote(line)));
  HttpResponseHead resp;
  resp.Proto = std::string(line.substr(0, sp));
  resp.Status = std::string(TrimBlanks(line.substr(sp + 1)));
  std::string_view code = resp.Status;
  // The code is the text before the first space of the trimmed status: "200 OK" gives "200", and a
  // bare "200" is accepted too.
  code = code.substr(0, code.find(' '));
  auto bad_code = Error(fmt::format("malformed HTTP status code {}", Quote(code)));
  if (code.size() != 3) return bad_code;
  for (char c : code) {
    if (c < '0' || c > '9') return bad_code;
  }
  resp.StatusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  // On responses the status code is checked before the version, so a line that fails both reports
  // the code.
  auto version = ParseVersion(resp.Proto);
  if (!version.ok()) return version.error();
  std::tie(resp.ProtoMajor, resp.ProtoMinor) = *version;
  auto header = ReadHeaderLines(lines);
  if (!header.ok()) return header.error();
  resp.Header = std::move(*header);
  return resp;
}

}  // namespace moonquill::agent::cli
