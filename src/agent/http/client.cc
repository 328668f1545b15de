/*
 * Sends requests to the service's API through a chain of steps. Client::Do follows same-origin
 * redirects and turns statuses of 300 and above into error values. For each hop, RoundTripper
 * first asks the rate limiter, then fills in a default Content-Type, User-Agent and Basic
 * credentials, and passes the answer's headers back to the limiter. NewClient chooses the inner
 * transport, and the process-wide User-Agent is kept behind a mutex.
 */
#include "agent/http/client.h"

#include <fmt/format.h>

#include <mutex>

#include "agent/http/curl_transport.h"
#include "agent/http/tls_fallback.h"
#include "agent/http/url_parts.h"
#include "base/json.h"
#include "base/text.h"
#include "cachecontrol/cache_control.h"

namespace moonquill::agent::http {

namespace {

std::mutex& UserAgentMutex() {
  // Allocated once and never deleted, so no static destructor runs on it at exit.
  static auto* mu = new std::mutex;
  return *mu;
}
std::string& UserAgentText() {
  static auto* ua = new std::string("MoonquillAgent");
  return *ua;
}

// "Get", "Post": the form the failure texts name the method in.
std::string MethodOp(const std::string& method) {
  if (method.empty()) return "Get";
  std::string op = ToLower(method);
  // Example: "POST" becomes "post", then its first letter is restored from the original, giving
  // "Post".
  op[0] = method[0];
  return op;
}

// The transport's text may name what the service chose (a redirect's host,
// a proxy's answer): its control characters are made visible.
Error SendError(const Request& req, std::string_view url, const Error& cause) {
  return Error(
      fmt::format("{} {}: {}", MethodOp(req.method), Quote(StripUserinfo(url)), ForTerminal(cause.message())), cause);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The "message" of an error answer, its control characters made visible
// (it is shown to a person); "" when the body is not such an object.
std::string ApiMessage(const std::string& body) {
  auto doc = ParseJson(body, kAnswerLimits);
  if (!doc.ok()) return "";
  std::string message;
  // The decode's result is not checked: message keeps what was decoded, or stays empty.
  JsonRecord()
      .Field("message", [&](const Json& v, const std::string& path) { return DecodeText(v, &message, path); })
      .Decode(*doc);
  return ForTerminal(message);
}

}  // namespace

std::string DefaultUserAgent() {
  std::lock_guard lock(UserAgentMutex());
  return UserAgentText();
}

void SetDefaultUserAgent(std::string user_agent) {
  std::lock_guard lock(UserAgentMutex());
  UserAgentText() = std::move(user_agent);
}

RoundTripper::RoundTripper(std::string username, std::string password, std::shared_ptr<Transport> inner,
                           const Clock& clock)
    : rt_(std::move(inner)),
      rl_(ratelimiter::NewRateLimiter(clock)),
      username_(std::move(username)),
      password_(std::move(password)) {}

std::unique_ptr<RoundTripper> NewRoundTripper(std::string username, std::string password,
                                              std::shared_ptr<Transport> inner) {
  return std::make_unique<RoundTripper>(std::move(username), std::move(password), std::move(inner));
}

Result<Response> RoundTripper::RoundTrip(const Request& request) {
  // Refused before anything is copied or sent.
  if (!rl_->Allow()) return ErrRateLimitedByAgent;
  Request req = request;
  // Headers and credentials the caller already set are kept; only missing ones are filled in.
  if (!HasHeader(req.headers, "Content-Type")) req.headers.emplace_back("Content-Type", "application/json");
  if (!HasHeader(req.headers, "User-Agent")) req.headers.emplace_back("User-Agent", DefaultUserAgent());
  if (!req.BasicAuth()) req.SetBasicAuth(username_, password_);
  Result<Response> res = rt_->RoundTrip(req);
  if (res.ok()) {
    const Headers& headers = res->headers;
    // Only a received answer updates the limiter; a transport failure leaves it as it was.
    rl_->UpdateFromResponse([&headers](std::string_view name) { return HeaderValue(headers, name); });
  }
  return res;
}

Client::Client(std::unique_ptr<RoundTripper> rt, Duration timeout, log::Logger& logger)
    : rt_(std::move(rt)), timeout_(timeout), logger_(logger) {}

Client::~Client() { Close(); }

Error Client::Close() {
  wg_.Wait();
  rt_->Close();
  return {};
}

Result<Response> Client::Do(const Request& request) {
  // Registered before any work, so Close waits for this call; Done's destructor releases it on
  // every return path.
  wg_.Add();
  struct Done {
    WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{wg_};

  logger_.Debugf("Sending request {} {}", request.method, StripUserinfo(request.url));
  auto fail = [&](Error err) -> Result<Response> {
    logger_.Errorf("Error sending request to Moonquill API: {}\n", err.message());
    return err;
  };

  Request req = request;
  // The redirects are hops of one call: its bounds run on across them.
  if (!req.call) req.call = std::make_shared<CallState>();
  Result<Response> res = Error();
  for (int redirects = 0;; ++redirects) {
    res = rt_->RoundTrip(req);
    if (!res.ok()) return fail(SendError(req, req.url, res.error()));
    std::string location = res->Header("Location");
    // A redirect status without Location ends the loop and, being 300 or above, becomes the text
    // error below.
    if (!IsRedirect(res->status) || location.empty()) break;

    auto next = ResolveReference(req.url, location);
    if (!next.ok()) return fail(SendError(req, req.url, next.error()));
    // redirects counts those already followed, so the eleventh redirect answer fails and names its
    // target.
    if (redirects >= kMaxRedirects) return fail(SendError(req, *next, Error("stopped after 10 redirects")));
    auto from = OriginOf(req.url);
    auto to = OriginOf(*next);
    if (!from.ok() || !to.ok() || !(*from == *to)) {
      // Credentials and the agent header belong to the service's origin.
      return fail(SendError(req, *next, Error("redirect to another origin refused")));
    }
    // 301, 302 and 303 turn any method other than GET or HEAD into a bodiless GET; 307 and 308
    // keep the method and body.
    if (res->status == 301 || res->status == 302 || res->status == 303) {
      if (req.method != "GET" && req.method != "HEAD") {
        req.method = "GET";
        req.body.clear();
        DelHeader(req.headers, "Content-Type");
        DelHeader(req.headers, "Content-Length");
      }
    }
    req.url = std::move(*next);
  }

  int status = res->status;
  if (status <= 299) return res;
  // A 404 is logged only at debug level and is not added to the logger's errors.
  if (status == 404) {
    logger_.Debugf("The Moonquill API answered with a {} HTTP error", status);
    return ErrNotFound;
  }
  // Example: 400 with body {"message":"bad"} gives "The Moonquill API answered with a 400 HTTP
  // error (bad)", which the default case returns.
  std::string text = fmt::format("The Moonquill API answered with a {} HTTP error ({})", status, ApiMessage(res->body));
  logger_.AddError(text);
  switch (status) {
    case 401:
    case 403:
      return ErrCredentialsRejected;
    case 413:
      return ErrPayloadTooBig;
    case 429:
      return ErrRateLimitReached;
    case 500:
      return ErrServerError;
    case 502:
    case 503:
    case 504:
      return ErrUnavailable;
    default:
      return Error(text);
  }
}

std::shared_ptr<Client> NewClient(std::string username, std::string password, Duration timeout, log::Logger& logger,
                                  std::shared_ptr<Transport> transport, std::shared_ptr<const CertPool> root_cas,
                                  Duration stall_timeout) {
  std::shared_ptr<Transport> inner = std::move(transport);
  if (!inner) {
    TransportOptions options;
    options.connect_timeout = timeout;
    options.stall_timeout = stall_timeout;
    options.answer_timeout = AnswerTimeFor(stall_timeout);
    auto platform = std::make_shared<CurlTransport>(std::move(options));
    // A given pool is the only trust store, with no fallback; without one, the adaptive TLS step
    // wraps the platform transport.
    if (root_cas) {
      platform->SetRootPool(std::move(root_cas));
      inner = platform;
    } else {
      inner = std::make_shared<AdaptiveTLSRoundTripper>(platform, logger);
    }
  }
  auto rt = NewRoundTripper(std::move(username), std::move(password), std::move(inner));
  return std::make_shared<Client>(std::move(rt), timeout, logger);
}

Duration extractMaxAge(const Headers& headers) {
  std::string value = HeaderValue(headers, "Cache-Control");
  if (value.empty()) return Duration(0);
  Duration age = cachecontrol::Parse(value).MaxAge();
  // Absent or invalid (-1ns), and a negative count of seconds: no lifetime.
  if (age < Duration(0)) return Duration(0);
  // Example: max-age=172800 is capped to 24 hours; max-age=60 stays 60 seconds.
  constexpr Duration kCap = std::chrono::hours(24);
  return age > kCap ? kCap : age;
}

}  // namespace moonquill::agent::http
