#include "agent/cli/curl_output.h"

#include <fmt/format.h>

#include <cmath>
#include <thread>

#include "agent/app/proxy_address.h"
#include "agent/http/url_parts.h"
#include "agent/log/log.h"
#include "base/text.h"
#include "url/url.h"

namespace moonquill::agent::cli {

StringList getCurlArgs(const StringList& args, std::string_view query, int samples) {
  StringList out;
  out.reserve(args.size() + 5);
  out.push_back(args.empty() ? "curl" : args.front());
  out.push_back("-H");
  out.push_back(fmt::format("{}{}&aggreg_samples={}", kQueryHeaderPrefix, query, samples));
  out.push_back("-s");
  out.push_back("-S");
  out.push_back("-v");
  if (args.size() > 1) out.insert(out.end(), args.begin() + 1, args.end());
  return out;
}

StringList curlPreflightArgs(const StringList& args) {
  StringList out{args.empty() ? "curl" : args.front(), "-s", "-S", "-v", "-w", "total_time: %{time_total}s\n"};
  if (args.size() > 1) out.insert(out.end(), args.begin() + 1, args.end());
  return out;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return !s.empty();
}

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsDigitOrX(char c) { return IsDigit(c) || c == 'x'; }

// The clock --trace-time puts before each line ("15:32:21.242606 "), and
// the ids curl 8's --trace-ids puts after it ("[0-0] ", "[0-x] "): how
// many bytes of the line they take.
size_t TracePrefixSize(std::string_view line) {
  size_t size = 0;
  if (line.size() >= 16 && line[2] == ':' && line[5] == ':' && line[8] == '.' && line[15] == ' ' &&
      AllOf(line.substr(0, 2), IsDigit) && AllOf(line.substr(3, 2), IsDigit) && AllOf(line.substr(6, 2), IsDigit) &&
      AllOf(line.substr(9, 6), IsDigit)) {
    size = 16;
  }
  std::string_view rest = line.substr(size);
  size_t close = rest.find("] ");
  size_t dash = rest.find('-');
  if (rest.starts_with('[') && close != std::string_view::npos && dash < close &&
      AllOf(rest.substr(1, dash - 1), IsDigit) && AllOf(rest.substr(dash + 1, close - dash - 1), IsDigitOrX)) {
    size += close + 2;
  }
  return size;
}

}  // namespace

std::optional<RefusedCurlOption> FindRefusedCurlOption(const StringList& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    // curl matches long options without regard to case, and takes any
    // abbreviation that names one option alone ("--trace-a"). It knows
    // no "--name=value", but the name before it is refused all the same.
    const std::string lower = ToLower(std::string_view(args[i]).substr(0, args[i].find('=')));
    struct Refused {
      std::string_view name;
      std::string_view shortest;  // the shortest abbreviation curl takes
    };
    for (const Refused& r : {Refused{"--trace", "--trace"}, Refused{"--trace-ascii", "--trace-a"}}) {
      if (lower.starts_with(r.shortest) && r.name.starts_with(lower)) {
        return RefusedCurlOption{args[i], std::string(r.name)};
      }
    }
  }
  return std::nullopt;
}

Error parseCurlVerboseOutput(std::string_view text, std::vector<std::string_view>* lines) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxCurlLine) return Error("curl output: line too long");
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Lines behind a trace prefix read as without it.
    line.remove_prefix(TracePrefixSize(line));
    lines->push_back(line.empty() ? std::string_view(" ") : line);
  }
  return Error();
}

namespace {

std::string_view StripMarks(std::string_view line) {
  while (!line.empty() && (line.front() == '>' || line.front() == '<' || line.front() == ' ')) line.remove_prefix(1);
  return line;
}

constexpr std::string_view kMask = http::kMaskedSecret;

// Whether a header of this name carries a credential.
bool IsCredentialHeader(std::string_view name) {
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  for (std::string_view secret : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"}) {
    if (EqualFold(name, secret)) return true;
  }
  return false;
}

// A header line ("Cookie: sid=1", as curl prints it behind its "> " or
// "< " mark, or bare in a header block) with the value of a credential
// header masked; empty for any other line. Only the name before the first
// colon counts: a request line or another header's value that holds such a
// word stays as it is.
std::string MaskHeaderLine(std::string_view line) {
  std::string_view header = StripMarks(line);
  size_t colon = header.find(':');
  if (colon == std::string_view::npos || !IsCredentialHeader(header.substr(0, colon))) return "";
  std::string out(line.substr(0, line.size() - header.size() + colon + 1));
  out += ' ';
  out += kMask;
  return out;
}

// A field that curl lists before an HTTP/2 or HTTP/3 request, in curl
// 7.88's "h2h3 [cookie: sid=1]" and in curl 8's "[HTTP/2] [1] [cookie:
// sid=1]", with the value of a credential header masked and the closing
// bracket kept; empty for any other text.
std::string MaskRequestField(std::string_view info) {
  std::string_view rest = info;
  if (rest.starts_with("h2h3 ")) rest.remove_prefix(5);
  // curl 8's tags, without a colon in them.
  while (rest.starts_with('[')) {
    size_t close = rest.find(']');
    size_t colon = rest.find(':');
    if (close == std::string_view::npos || colon < close) break;
    if (rest.substr(close + 1, 1) != " ") return "";
    rest.remove_prefix(close + 2);
  }
  if (!rest.starts_with('[')) return "";
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos || !IsCredentialHeader(rest.substr(1, colon - 1))) return "";
  std::string out(info.substr(0, info.size() - rest.size() + colon + 1));
  out += ' ';
  out += kMask;
  if (rest.ends_with(']')) out += ']';
  return out;
}

// curl's cookie engine names each cookie it takes:
// "Added cookie sid="..." for domain localhost, path /, expire 0".
std::string MaskCookieEngineLine(std::string_view info) {
  for (std::string_view what : {"Added cookie ", "Replaced cookie "}) {
    if (!info.starts_with(what)) continue;
    size_t open = info.find("=\"", what.size());
    size_t close = info.rfind("\" for domain ");
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) continue;
    std::string out(info.substr(0, open + 2));
    out += kMask;
    out += info.substr(close);
    return out;
  }
  return "";
}

// curl quotes a proxy's address as it was given, scheme or not:
// "Uses proxy env variable https_proxy == '...'" and
// "curl: (5) Unsupported proxy syntax in '...'".
std::string MaskQuotedProxy(std::string_view line) {
  size_t proxy = ToLower(line).find("proxy");
  if (proxy == std::string::npos) return "";
  size_t open = line.find('\'', proxy);
  size_t close = line.rfind('\'');
  if (open == std::string_view::npos || close <= open) return "";
  std::string_view address = line.substr(open + 1, close - open - 1);
  std::string redacted = app::RedactProxyPassword(address);
  if (redacted == address) return "";
  std::string out(line.substr(0, open + 1));
  out += redacted;
  out += line.substr(close);
  return out;
}

// The line (without its end and its trace prefix) with a credential in it
// masked, by the kind of line curl prints: its own messages ("* ...", or
// "== Info: ..." in a trace), its errors ("curl: (5) ..."), the data
// lines of --trace-ascii ("0025: Cookie: ..."), and header lines. Empty
// when the line holds none.
std::string MaskCurlLine(std::string_view line) {
  for (std::string_view mark : {"* ", "== Info: "}) {
    if (!line.starts_with(mark)) continue;
    std::string_view info = line.substr(mark.size());
    std::string masked = MaskRequestField(info);
    if (masked.empty()) masked = MaskCookieEngineLine(info);
    if (masked.empty()) masked = MaskQuotedProxy(info);
    return masked.empty() ? "" : std::string(mark) + masked;
  }
  if (line.starts_with("curl: (")) return MaskQuotedProxy(line);
  size_t offset = line.find(": ");
  if (offset >= 4 && offset != std::string_view::npos && AllOf(line.substr(0, offset), IsHexDigit)) {
    std::string masked = MaskHeaderLine(line.substr(offset + 2));
    return masked.empty() ? "" : std::string(line.substr(0, offset + 2)) + masked;
  }
  return MaskHeaderLine(line);
}

// The method and target of a request line, without its version: curl may
// repeat a request with the version a proxy answered with.
std::string_view RequestTarget(std::string_view request_line) {
  size_t blank = request_line.rfind(' ');
  return blank == std::string_view::npos ? request_line : request_line.substr(0, blank);
}

// Whether the response text begins with a status line of that code
// ("HTTP/1.1 407 Proxy Authentication Required").
bool HasStatus(std::string_view response, std::string_view code) {
  size_t blank = response.find(' ');
  if (blank == std::string_view::npos) return false;
  std::string_view rest = response.substr(blank + 1);
  return rest.starts_with(code) && (rest.size() == 3 || rest[3] == ' ' || rest[3] == '\n');
}

// Whether the request whose first line is lines[at] sends credentials
// for the page: an "Authorization" header among its lines.
bool SendsCredentials(const std::vector<std::string_view>& lines, size_t at) {
  for (size_t i = at + 1; i < lines.size() && lines[i].front() == '>'; ++i) {
    std::string_view header = StripMarks(lines[i]);
    size_t colon = header.find(':');
    if (colon != std::string_view::npos && EqualFold(TrimSpace(header.substr(0, colon)), "Authorization")) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string MaskCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    std::string_view end = line.ends_with("\r\n") ? "\r\n" : line.ends_with("\n") ? "\n" : "";
    std::string_view body = line.substr(0, line.size() - end.size());
    const size_t prefix = TracePrefixSize(body);
    std::string masked = MaskCurlLine(body.substr(prefix));
    if (!masked.empty()) masked.insert(0, body.substr(0, prefix));
    // Any other URL with a password in it, a redirect's target say.
    if (masked.empty()) masked = http::RedactURLPassword(body);
    out += masked;
    out += end;
  }
  return out;
}

Result<CurlExchange> readCurlOutput(std::string_view verbose, log::Logger& logger) {
  std::vector<std::string_view> lines;
  if (Error err = parseCurlVerboseOutput(verbose, &lines)) return err;
  std::string request, response;
  bool started = false;
  // Through a proxy, curl first asks it for a tunnel: a CONNECT and the
  // proxy's answer, perhaps a 407 and a CONNECT with credentials. The
  // page's own request follows.
  bool tunnel = false;
  // A proxy that wants credentials answers 407 to a plain request too;
  // curl, given them (--proxy-anyauth, say), sends the same request again
  // with them, on the same connection or a new one, and the answer to that
  // one is the page's. A page that wants credentials answers 401, and curl
  // (--anyauth, --digest, --ntlm, --negotiate) sends the same request again
  // with an Authorization header, perhaps more than once (NTLM's
  // handshake).
  std::string_view target;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.front() == '>') {
      if (started && (tunnel || (RequestTarget(StripMarks(line)) == target &&
                                 (HasStatus(response, "407") ||
                                  (HasStatus(response, "401") && SendsCredentials(lines, i)))))) {
        request.clear();
        response.clear();
        started = tunnel = false;
      }
      // A later request (after a redirect, say) is not this profile's.
      if (started) break;
      if (request.empty()) {
        tunnel = StripMarks(line).starts_with("CONNECT ");
        target = RequestTarget(StripMarks(line));
      }
      request.append(StripMarks(line));
      request += '\n';
    } else if (line.front() == '<') {
      // A new status line replaces an interim or earlier response.
      if (started && line.size() > 7 && line.substr(2, 5) == "HTTP/") response.clear();
      response.append(StripMarks(line));
      response += '\n';
      started = true;
    }
  }
  if (response.size() > 1 && response[response.size() - 2] != '\n') response += '\n';
  CurlExchange ex;
  auto req = ReadRequestHead(request);
  if (!req.ok()) {
    logger.Warningf("> parsing request headers:\n{}\n", Quote(MaskCredentials(request)));
    return Error(fmt::format("encountered while parsing request headers: {}", req.error().message()), req.error());
  }
  ex.request = std::move(*req);
  auto resp = ReadResponseHead(response);
  if (!resp.ok()) {
    logger.Warningf("> parsing response headers:\n{}\n", Quote(MaskCredentials(response)));
    return Error(fmt::format("encountered while parsing response headers: {}", resp.error().message()),
                 resp.error());
  }
  ex.response = std::move(*resp);
  return ex;
}

Result<Duration> readCurlOutputForTiming(std::string_view text, std::string_view prefix) {
  size_t at = prefix.empty() ? std::string_view::npos : text.rfind(prefix);
  if (at == std::string_view::npos) {
    std::string_view last = text;
    if (!last.empty() && last.back() == '\n') last.remove_suffix(1);
    size_t nl = last.rfind('\n');
    if (nl != std::string_view::npos) last.remove_prefix(nl + 1);
    return Error(fmt::format("malformated line {}", Quote(last)));
  }
  std::string_view rest = text.substr(at + prefix.size());
  rest = TrimSpace(rest.substr(0, rest.find('\n')));
  auto d = ParseDuration(rest);
  if (d.ok()) return d;
  std::string comma(rest);
  size_t c = comma.find(',');
  if (c != std::string::npos) {
    comma[c] = '.';
    auto again = ParseDuration(comma);
    if (again.ok()) return again;
  }
  return d.error();
}

double TimespanThreshold(double ratio, double min, double max, Duration duration) {
  double ms = std::floor(0.5 + ratio * static_cast<double>(duration.count()) / 1000000);
  return std::max(min, std::min(max, ms));
}

CurlSleepFunc curlSleep = [](Collector& c, std::chrono::milliseconds wait) {
  // In steps, so that an interrupt does not wait for the page's delay.
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!c.stopped.load()) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
  }
};

void curlAfterRun(Collector& c, log::Logger& l, std::string_view endpoint) {
  l.TraceFn([&] { return fmt::format("cURL Stdout: {}\n", Quote(MaskCredentials(c.CommandOut.View()))); });
  l.TraceFn([&] { return fmt::format("cURL Stderr: {}\n", Quote(MaskCredentials(c.CommandErr.View()))); });
  if (c.CommandErrored) {
    c.Stop(false);
    l.AddError(ForTerminalLines(MaskCredentials(c.CommandErr.View())));
    return;
  }
  // A run whose answer says that the profiling failed made no sample: the
  // series ends as a failure and the run does not count, so the command
  // prints no completion text or summary for it.
  auto fail = [&c] {
    c.Stop(true);
    if (c.Sampled > 0) --c.Sampled;
  };
  auto ex = readCurlOutput(c.CommandErr.View(), l);
  if (!ex.ok()) {
    fail();
    l.Errorln("Error reading curl output:", ex.error().message());
    return;
  }
  const HttpHeader& h = ex->response.Header;
  if (std::string e = h.Get("X-Moonquill-Error"); !e.empty()) {
    fail();
    l.Errorln("Error while profiling: ", ForTerminal(e));
    return;
  }
  if (std::string r = h.Get("X-Moonquill-Response"); !r.empty()) {
    url::Values q = url::ParseQuery(r).values;
    std::string cont = q.Get("continue");
    if (cont == "true") {
      auto wait = ParseInt(q.Get("wait"));
      int64_t ms = wait.ok() && *wait > 0 ? *wait : 0;
      if (ms > 0) curlSleep(c, std::chrono::milliseconds(ms));
      return;
    }
    if (cont == "false") return;
    fail();
    l.Debugf("Protocol error: Invalid 'continue' value: {}\n", ForTerminal(cont));
    l.Error("Error while profiling: Invalid protocol");
    return;
  }
  c.Stop(true);
  c.Sampled = 0;
  std::string via = ToLower(h.Get("via"));
  if (h.Has("X-Varnish") || via.find(" varnish ") != std::string::npos) {
    l.Errorf(
        "Are you authorized to profile this page? No probe response, missing PHP extension, invalid signature for "
        "relaying agent, or Varnish related issue ({}/doc/configuration#reverse-proxy).",
        endpoint);
    return;
  }
  l.Error(
      "Are you authorized to profile this page? No probe response, missing PHP extension or invalid signature for "
      "relaying agent.");
}

}  // namespace moonquill::agent::cli
