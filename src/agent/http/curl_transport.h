// The platform transport of the API client, over libcurl: HTTP/1.1, no
// compression asked for, no "Expect: 100-continue", a connect time-out,
// proxies from ProxyConfig, at most one idle connection kept per host,
// certificate and host-name verification always on.
//
// No transfer hangs for ever, and none is cut while its bytes move. Until
// the answer begins, a transfer fails when no byte moved (sent or received)
// for the stall time while the request goes out, when its answer has not
// begun within the request's own time-out (Request::timeout), and, once the
// service has had the whole request, when no answer began within the
// answer time. A proxy on the way may take the whole body at once and pass
// it on slowly, while nothing moves here: once the request is out, each of
// these waits grows by the time the body takes at kSlowestBufferingHop.
// Once the answer has begun, only the stall time applies: an answer that
// goes on coming may take as long as it takes. Neither an interim answer
// (1xx) nor a proxy's answer to CONNECT is the beginning of the answer, and
// neither counts as a byte moving. Every such failure carries kTimeout
// ("i/o timeout") in its cause chain.
//
// A request marked sent_once may go on a kept connection idle for at most
// two seconds, and is given to libcurl in pieces as it asks: libcurl wants
// it again only to resend it after a kept connection died unanswered, and
// that is refused once the whole request was handed over, so the service
// never gets it twice.
//
// Its TLS settings are either the system store (libcurl's) or, once set,
// exactly the roots of one pool; SetRootPool installs them for every later
// request. TLS failures carry kErrSystemRootsUnavailable or
// kErrUnknownAuthority in their cause chain when that is what happened, so
// that the fallback can tell them from other failures (an expired
// certificate, a wrong host name).
//
// GlobalInit must run once before any thread starts (the programs call it
// first thing in main; tests in their set-up).
//
// Thread safety: RoundTrip may run on several threads at once, also while
// SetRootPool runs; each transfer uses a handle of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/http/cert_pool.h"
#include "agent/http/message.h"
#include "agent/http/proxy.h"
#include "base/error.h"

namespace moonquill::agent::http {

// libcurl's process-wide set-up; safe to call again.
void GlobalInit();

extern const Error kErrSystemRootsUnavailable;  // the system store cannot be loaded
extern const Error kErrUnknownAuthority;        // certificate signed by an unknown authority

// Answers larger than this are refused with an error. Every answer of the
// service's API is JSON, and its parsed form takes many times its text
// (base/json.h bounds that too): this keeps a client that reads, parses and
// decodes the largest answer far under 512 MiB.
inline constexpr size_t kMaxResponseBody = 32u << 20;
// More answer headers than this, or a longer header block, are refused.
inline constexpr size_t kMaxResponseHeaders = 1000;
inline constexpr size_t kMaxResponseHeaderBytes = 1u << 20;

// How long a transfer may go without a byte moving, unless set otherwise.
inline constexpr std::chrono::nanoseconds kStallTimeout = std::chrono::seconds(60);

// The slowest hop allowed for, in bytes per second: a proxy that takes the
// whole request at once and passes it on at this rate delays the answer
// by HopAllowanceFor(the body's size), whole seconds of it.
inline constexpr size_t kSlowestBufferingHop = 10'000;
std::chrono::nanoseconds HopAllowanceFor(size_t body_bytes);

// The answer time that goes with a stall time the user set: never shorter
// than it (the service may think as long as it may be silent), and none
// when the stall time is none.
std::chrono::nanoseconds AnswerTimeFor(std::chrono::nanoseconds stall_timeout);

struct TransportOptions {
  // Time allowed to connect; zero for libcurl's default.
  std::chrono::nanoseconds connect_timeout{0};
  // A transfer with no byte moving for this long fails; zero for never.
  std::chrono::nanoseconds stall_timeout = kStallTimeout;
  // An answer not begun this long (plus the hop allowance) after the whole
  // request was taken by the service fails; zero for never.
  std::chrono::nanoseconds answer_timeout = kRequestTimeout;
  // The proxies; the program-wide choice from the environment when unset.
  std::optional<ProxyConfig> proxies;
  // The system store as a CA file, "" for libcurl's own (tests point it at
  // a test CA or at a missing file).
  std::string system_ca_file;
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportOptions options = {});
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<Response> RoundTrip(const Request& request) override;

  // From now on every connection trusts exactly these roots.
  void SetRootPool(std::shared_ptr<const CertPool> pool);
  bool HasTLSSettings() const;

 private:
  struct Handle;
  std::unique_ptr<Handle> Take(const std::string& origin);
  void Give(const std::string& origin, std::unique_ptr<Handle> handle);

  TransportOptions options_;
  mutable std::mutex mu_;
  std::shared_ptr<const CertPool> roots_;
  std::map<std::string, std::unique_ptr<Handle>> idle_;  // one per origin
};

}  // namespace moonquill::agent::http
