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

Error parseCurlVerboseOutput(std::string_view text, std::vector<std::string_view>* lines) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxCurlLine) return Error("curl output: line too long");
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines->push_back(line.empty() ? std::string_view(" ") : line);
  }
  return Error();
}

namespace {

std::string_view StripMarks(std::string_view line) {
  while (!line.empty() && (line.front() == '>' || line.front() == '<' || line.front() == ' ')) line.remove_prefix(1);
  return line;
}

}  // namespace

namespace {

constexpr std::string_view kMask = http::kMaskedSecret;

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The line (without its end) with the value of a credential header masked,
// wherever curl puts the header: "> Cookie: ..." in HTTP/1,
// "* h2h3 [cookie: ...]" before an HTTP/2 or HTTP/3 request, behind a
// --trace-time clock or a --trace-ascii offset. "Proxy-Authorization" and
// "Set-Cookie" end in the names looked for. Empty when the line has none.
std::string MaskCredentialHeader(std::string_view line) {
  static constexpr std::string_view kSecret[] = {"authorization:", "cookie:"};
  const std::string lower = ToLower(line);
  size_t found = std::string::npos;
  size_t name_size = 0;
  for (std::string_view name : kSecret) {
    for (size_t at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1)) {
      if (at > 0 && IsNameChar(lower[at - 1])) continue;
      if (at < found) {
        found = at;
        name_size = name.size();
      }
      break;
    }
  }
  if (found == std::string::npos) return "";
  std::string out(line.substr(0, found + name_size));
  out += ' ';
  out += kMask;
  // An HTTP/2 field stands in brackets.
  size_t open = found;
  while (open > 0 && line[open - 1] == '-') --open;
  while (open > 0 && IsNameChar(line[open - 1])) --open;
  if (open > 0 && line[open - 1] == '[' && line.ends_with("]")) out += ']';
  return out;
}

// curl's cookie engine names each cookie it takes:
// "* Added cookie sid="..." for domain localhost, path /, expire 0".
std::string MaskCookieEngineLine(std::string_view line) {
  for (std::string_view what : {"Added cookie ", "Replaced cookie "}) {
    size_t at = line.find(what);
    if (at == std::string_view::npos) continue;
    size_t open = line.find("=\"", at + what.size());
    size_t close = line.rfind("\" for domain ");
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) continue;
    std::string out(line.substr(0, open + 2));
    out += kMask;
    out += line.substr(close);
    return out;
  }
  return "";
}

// curl quotes a proxy's address as it was given, scheme or not:
// "* Uses proxy env variable https_proxy == '...'" and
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

// The method and target of a request line, without its version: curl may
// repeat a request with the version a proxy answered with.
std::string_view RequestTarget(std::string_view request_line) {
  size_t blank = request_line.rfind(' ');
  return blank == std::string_view::npos ? request_line : request_line.substr(0, blank);
}

// Whether the response text begins with a status line of 407 ("HTTP/1.1 407
// Proxy Authentication Required").
bool AsksForProxyCredentials(std::string_view response) {
  size_t blank = response.find(' ');
  if (blank == std::string_view::npos) return false;
  std::string_view rest = response.substr(blank + 1);
  return rest.starts_with("407") && (rest.size() == 3 || rest[3] == ' ' || rest[3] == '\n');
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
    std::string masked = MaskCredentialHeader(body);
    if (masked.empty()) masked = MaskCookieEngineLine(body);
    if (masked.empty()) masked = MaskQuotedProxy(body);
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
  // one is the page's.
  std::string_view target;
  for (std::string_view line : lines) {
    if (line.front() == '>') {
      if (started && (tunnel || (AsksForProxyCredentials(response) && RequestTarget(StripMarks(line)) == target))) {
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
