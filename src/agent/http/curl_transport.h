// The platform transport of the API client, over libcurl: HTTP/1.1, no
// compression asked for, no "Expect: 100-continue", a connect time-out,
// proxies from ProxyConfig, at most one idle connection kept per host,
// certificate and host-name verification always on.
//
// No call hangs for ever, and none is cut while its bytes move at a pace
// worth waiting for. Every byte received counts as moving: a status line,
// a header line or a chunk's framing that comes slowly moves as its bytes
// come (the bytes are counted on the connection, framing and TLS
// included). Until the answer begins, a transfer fails when no byte moved
// (sent or received) for the stall time while the request goes out, when
// its answer has not begun within the request's own time-out
// (Request::timeout, counted from the start of the call), and, once the
// service has had the whole request, when no answer began within the
// answer time. A proxy on the way may take the whole body at once and pass
// it on slowly, while nothing moves here: once the request is out, each of
// these waits grows by the time the body takes at kSlowestBufferingHop.
// Once the answer has begun, the stall time bounds every pause, and the
// call fails when, over any stretch of the stall time, it moves less than
// kSlowestAnswer bytes a second on average (curl's low-speed limit): an
// answer that comes at a fair pace may take as long as it takes, a drip
// ends. A call and the redirects it follows are bounded as one call
// (Request::call): the request's time-out runs on across them, and so does
// that pace, over the time their answers come; a hop that sends the request
// again waits for its own answer under the rules above, as the first did.
// Neither an interim answer (1xx) nor a proxy's answer to CONNECT is
// the beginning of the answer, and the bytes of an interim answer do not
// count as moving. Every such failure carries kTimeout ("i/o timeout") in
// its cause chain.
//
// Every byte received for an answer, its framing included, counts against
// kMaxAnswerBytes, so that a flood of framing ends as a large body does.
// libcurl's own bounds on the header block stay, and their failures name
// them: kErrHeaderLineTooLong, kErrHeaderBlockTooLarge,
// kErrTrailerLineTooLong. An answer whose connection closed before the
// blank line ending its header block is no answer, whatever its status
// (libcurl takes it for a whole answer without a body): the transfer fails
// with kUnexpectedEOF in its cause chain.
//
// A request marked sent_once may go on a kept connection idle for at most
// two seconds, and is given to libcurl in pieces as it asks: libcurl wants
// it again only to resend it after a kept connection died unanswered, and
// that is refused once the whole request was handed over, so the service
// never gets it twice.
//
// Its TLS settings are either the system store (libcurl's) or, once set,
// exactly the roots of one pool; SetRootPool installs them for every later
// request. The same roots verify an https:// proxy, and a TLS failure with
// such a proxy names the proxy (without its credentials). TLS failures
// carry kErrSystemRootsUnavailable or kErrUnknownAuthority in their cause
// chain when that is what happened, so that the fallback can tell them
// from other failures (an expired certificate, a wrong host name); a
// proxy's unknown authority is not the service's, and is not marked so.
//
// GlobalInit must run once before any thread starts (the programs call it
// first thing in main; tests in their set-up).
//
// Thread safety: RoundTrip may run on several threads at once, also while
// SetRootPool runs; each transfer uses a handle of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agent/http/cert_pool.h"
#include "agent/http/message.h"
#include "agent/http/proxy.h"
#include "base/error.h"

namespace moonquill::agent::http {

// libcurl's process-wide set-up; safe to call again.
void GlobalInit();

extern const Error kErrSystemRootsUnavailable;  // the system store cannot be loaded
extern const Error kErrUnknownAuthority;        // certificate signed by an unknown authority
// libcurl's bounds on an answer's header block, as it applies them: a
// header line (the status line too) of 100 KiB or more with its line end,
// more than 300 KiB of header lines in all (interim answers counted in), a
// trailer line of 4 KiB or more.
extern const Error kErrHeaderLineTooLong;
extern const Error kErrHeaderBlockTooLarge;
extern const Error kErrTrailerLineTooLong;
inline constexpr size_t kMaxHeaderLine = 100u << 10;
inline constexpr size_t kMaxHeaderBlock = 300u << 10;
inline constexpr size_t kMaxTrailerLine = 4u << 10;

// Answers larger than this are refused with an error. Every answer of the
// service's API is JSON, and its parsed form takes many times its text
// (base/json.h bounds that too): this keeps a client that reads, parses and
// decodes the largest answer far under 512 MiB.
inline constexpr size_t kMaxResponseBody = 32u << 20;
// More answer headers than this, or a longer header block, are refused.
inline constexpr size_t kMaxResponseHeaders = 1000;
inline constexpr size_t kMaxResponseHeaderBytes = 1u << 20;
// Every byte received for one answer, framing included: more than this
// fails as a body too large does.
inline constexpr size_t kMaxAnswerBytes = kMaxResponseBody + kMaxResponseHeaderBytes;

// How long a transfer may go without a byte moving, unless set otherwise.
inline constexpr std::chrono::nanoseconds kStallTimeout = std::chrono::seconds(60);

// The slowest hop allowed for, in bytes per second: a proxy that takes the
// whole request at once and passes it on at this rate delays the answer
// by HopAllowanceFor(the body's size), whole seconds of it.
inline constexpr size_t kSlowestBufferingHop = 10'000;
std::chrono::nanoseconds HopAllowanceFor(size_t body_bytes);

// The slowest pace of an answer, in bytes per second: once the answer has
// begun, a call that moves fewer bytes than this on average over the stall
// time fails.
inline constexpr size_t kSlowestAnswer = 1000;

// What the hops of one call share: when the call began, and the pace of
// its answers. That pace is measured on a clock of its own, which runs
// only while an answer comes (from the hop's first byte of answer to the
// hop's end): a redirect's answer does not begin the answer of the hop
// after it, which sends the request again and waits for its answer as the
// first hop did. Each hop runs after the one before, on one thread.
struct CallState {
  using Time = std::chrono::steady_clock::time_point;
  Time started = std::chrono::steady_clock::now();
  // How long the answers of the hops done lasted, and the bytes (sent and
  // received) those hops moved meanwhile.
  std::chrono::nanoseconds answered{0};
  uint64_t answer_moved = 0;
  // Since the first answer began: times on that clock, each with the bytes
  // moved by then, about twenty per stall time.
  std::deque<std::pair<std::chrono::nanoseconds, uint64_t>> marks;
};

// The answer time that goes with a stall time the user set: never shorter
// than it (the service may think as long as it may be silent), and none
// when the stall time is none.
std::chrono::nanoseconds AnswerTimeFor(std::chrono::nanoseconds stall_timeout);

struct TransportOptions {
  // Time allowed to connect; zero for libcurl's default.
  std::chrono::nanoseconds connect_timeout{0};
  // A transfer with no byte moving for this long fails, and so does one
  // whose answer is slower than kSlowestAnswer over this long; zero for
  // never.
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
