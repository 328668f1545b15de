// What the curl command gives curl and reads back from it: the argument
// lists of a sampling run and of the timing run, the curl options it
// refuses, the reading of curl's verbose output (the first request and
// the response that belongs to it), the timing line, the time-span
// threshold, and the check after every run that decides whether the
// series goes on, waits or stops.
//
// Every dump of curl's output that reaches the log has the values of the
// headers named "Authorization", "Proxy-Authorization", "Cookie" and
// "Set-Cookie" (in curl's request and response lines, in the fields it
// lists before an HTTP/2 request, in header blocks, behind --trace-time's
// clock too), the values of the cookies its cookie engine takes, and the
// password of a URL or a proxy's address (with or without a scheme)
// replaced by "********", so credentials given to curl never reach the
// client's log. Nothing else in it changes: a target or another header's
// value that holds such a name is shown as it is.
//
// Thread safety: pure functions, except curlAfterRun, which runs on the
// collector's worker like every hook.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/cli/collector.h"
#include "agent/cli/http_head.h"
#include "base/error.h"
#include "base/text.h"

namespace moonquill::agent::log {
class Logger;
}  // namespace moonquill::agent::log

namespace moonquill::agent::cli {

inline constexpr std::string_view kQueryHeaderPrefix = "X-Moonquill-Query: ";
// Longest line of curl's verbose output that is read.
inline constexpr size_t kMaxCurlLine = 64 * 1024;

// args[0] (the program), "-H", "X-Moonquill-Query: <query>&aggreg_samples=<n>",
// "-s", "-S", "-v", then args[1...].
StringList getCurlArgs(const StringList& args, std::string_view query, int samples);
// args[0], "-s", "-S", "-v", "-w", "total_time: %{time_total}s\n", args[1...].
StringList curlPreflightArgs(const StringList& args);

// A curl option that the command refuses, as it was given and by its name.
struct RefusedCurlOption {
  std::string given;
  std::string name;
};

// The first of the user's curl arguments (args[1...]) that curl reads as
// --trace or --trace-ascii (any case, any abbreviation curl takes, with
// or without "=value"). Either takes the place of the verbose output the
// command reads, and their dumps cut a long header across lines, where
// the rest of a credential would show.
std::optional<RefusedCurlOption> FindRefusedCurlOption(const StringList& args);

// The verbose text cut into lines (without "\n" or "\r\n", and without the
// clock of --trace-time or curl 8's --trace-ids before them), an empty
// line given as " ". A line longer than kMaxCurlLine is an error.
Error parseCurlVerboseOutput(std::string_view text, std::vector<std::string_view>* lines);

struct CurlExchange {
  HttpRequestHead request;
  HttpResponseHead response;
};

// The first request of curl's verbose standard error and the last response
// block before the next request. A CONNECT and its answer (a proxy's
// tunnel) are passed over when another request follows them, and so is a
// request that a proxy answered 407 when curl sends it again, and one that
// the page answered 401 when curl sends it again with an Authorization
// header (--anyauth, --digest, --ntlm, --negotiate). Unreadable
// blocks are logged at WARNING (masked) and give "encountered while parsing
// request headers: ..." or "encountered while parsing response headers: ...".
Result<CurlExchange> readCurlOutput(std::string_view verbose, log::Logger& logger);

// The duration written after the last `prefix` of the text ("0.25s"; a
// decimal comma is read too). No prefix: malformated line "<last line>".
Result<Duration> readCurlOutputForTiming(std::string_view text, std::string_view prefix);

// max(min, min(max, floor(0.5 + ratio * duration in ms))), in double.
double TimespanThreshold(double ratio, double min, double max, Duration duration);

// The text with the credentials in it masked, line by line.
std::string MaskCredentials(std::string_view text);

// How the check waits when the page asks for it: until the time has passed
// or the collector is stopped. Tests replace it.
using CurlSleepFunc = std::function<void(Collector&, std::chrono::milliseconds)>;
extern CurlSleepFunc curlSleep;

// The after-run check of every sampling run. `endpoint` is the service's
// base URL, named in the Varnish hint. A run that stops the series as a
// failure is no sample: Sampled goes back by one (to 0 when no probe
// answered at all).
void curlAfterRun(Collector& c, log::Logger& logger, std::string_view endpoint);

}  // namespace moonquill::agent::cli
