// The client through which both programs reach the hosted service's API.
//
// A Client holds one pair of Basic credentials and a chain of transport
// steps: the outer RoundTripper refuses what the local rate limiter does
// not allow ("Rate limited by Agent", nothing sent), fills in the default
// headers and the credentials, and feeds the answer's rate-limit headers
// back to the limiter; inside it, the platform transport (with the TLS
// fallback unless a root pool was given), or a transport of the caller's.
//
// Do follows redirects itself, at most 10, and only within the origin
// (scheme, host, port) of the request: a redirect elsewhere is refused, so
// credentials and the "X-Moonquill-Agent" header never reach another host.
// Answers of 300 and above become the error values of errors.h, or the text
// "The Moonquill API answered with a %d HTTP error (%s)". No call waits for
// ever: a transfer that stalls, an answer slower than the transport allows
// or a request past its own time-out fails with an error that names the URL
// without its user information; a call and its redirects are bounded as
// one (see curl_transport.h).
//
//   GlobalInit();                          // once, in main, before threads
//   auto client = NewClient(id, token, 15s, GlobalLogger());
//   Request req; req.url = endpoint + "/api/v1/me";
//   Result<Response> res = client->Do(req);
//   client->Close();                       // waits for calls in flight
//
// Thread safety: Do may run on several threads at once. Close waits until
// every Do begun has returned, then stops the limiter's thread; the
// destructor closes a client still open. DefaultUserAgent is set once at
// program start, before any request.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "agent/http/cert_pool.h"
#include "agent/http/curl_transport.h"
#include "agent/http/errors.h"
#include "agent/http/message.h"
#include "agent/log/log.h"
#include "agent/ratelimiter/rate_limiter.h"
#include "base/chan.h"
#include "base/error.h"
#include "base/text.h"

namespace moonquill::agent::http {

// Redirects followed by one Do.
inline constexpr int kMaxRedirects = 10;

// The "User-Agent" of every request; "MoonquillAgent" until a program sets
// its own.
std::string DefaultUserAgent();
void SetDefaultUserAgent(std::string user_agent);

// The outer transport step.
class RoundTripper final : public Transport {
 public:
  RoundTripper(std::string username, std::string password, std::shared_ptr<Transport> inner,
               const Clock& clock = SystemClock());

  Result<Response> RoundTrip(const Request& request) override;

  ratelimiter::RateLimiter& limiter() { return *rl_; }
  void Close() { rl_->Close(); }

 private:
  std::shared_ptr<Transport> rt_;
  std::unique_ptr<ratelimiter::RateLimiter> rl_;
  std::string username_;
  std::string password_;
};

std::unique_ptr<RoundTripper> NewRoundTripper(std::string username, std::string password,
                                              std::shared_ptr<Transport> inner);

class Client {
 public:
  Client(std::unique_ptr<RoundTripper> rt, Duration timeout, log::Logger& logger);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request. A status below 300 returns the answer; 300 and above
  // an error value; a failure to send "<Method> \"<url>\": <reason>".
  Result<Response> Do(const Request& request);
  // Waits for every call in flight, then stops the limiter. Always succeeds.
  Error Close();

  log::Logger& logger() const { return logger_; }
  Duration timeout() const { return timeout_; }
  RoundTripper& round_tripper() { return *rt_; }

 private:
  std::unique_ptr<RoundTripper> rt_;
  Duration timeout_;
  log::Logger& logger_;
  WaitGroup wg_;
};

// A client with its own limiter. With `transport` given, it is the inner
// step as it is; otherwise a CurlTransport with `timeout` as its connect
// time-out, `stall_timeout` as its stall time and AnswerTimeFor of it as
// its answer time trusts exactly `root_cas` when given, or the system store
// with the TLS fallback.
std::shared_ptr<Client> NewClient(std::string username, std::string password, Duration timeout,
                                  log::Logger& logger, std::shared_ptr<Transport> transport = nullptr,
                                  std::shared_ptr<const CertPool> root_cas = nullptr,
                                  Duration stall_timeout = kStallTimeout);

// The max-age of the first "Cache-Control" header: 0 when absent, invalid
// or negative; at most 24 hours.
Duration extractMaxAge(const Headers& headers);

}  // namespace moonquill::agent::http
