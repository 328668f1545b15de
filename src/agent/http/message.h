// The request and response of one exchange with the service, and the
// transport step interface that sends them.
//
// Bodies are held whole in memory: every caller builds its body before
// sending (the exact length is sent) and reads the whole answer. Header
// names keep the spelling they were given; lookups ignore letter case.
//
// Thread safety: Request and Response are plain values. A Transport is
// called by several tasks at once and must be safe for that.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace moonquill::agent::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` in any letter case; "" when absent.
std::string HeaderValue(const Headers& headers, std::string_view name);
bool HasHeader(const Headers& headers, std::string_view name);
// Replaces every value of `name` with one.
void SetHeader(Headers& headers, std::string name, std::string value);
void DelHeader(Headers& headers, std::string_view name);

// What the exchanges of one call share, its redirects included (the
// transport defines it; see curl_transport.h).
struct CallState;

// The longest a request may wait for its answer to begin, unless it says
// otherwise.
inline constexpr std::chrono::nanoseconds kRequestTimeout = std::chrono::seconds(60);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // The exchange fails when its answer has not begun this long after it
  // started (plus the transport's allowance for a slow hop that holds the
  // body); zero for no bound but the transport's stall and answer times (an
  // upload of a large body may rightly take longer, as long as its bytes
  // move). Once the answer has begun, only the stall time and the pace of
  // the answer apply. The time counts from the start of the call: the
  // redirects it follows do not start it again.
  std::chrono::nanoseconds timeout = kRequestTimeout;
  // Sent on a new connection, never on one kept from an earlier request:
  // a request that must not arrive twice cannot be resent by the transport
  // after a kept connection turned out dead.
  bool fresh_connection = false;
  // Never sent twice, yet free to go on a kept connection that was in use
  // moments ago: when such a connection turns out dead, the transport sends
  // the request again only while the peer cannot have had all of it, and
  // otherwise fails.
  bool sent_once = false;
  // The call this exchange is one step of: Client::Do gives every hop of a
  // call the same, so that the transport bounds them as one call. None: an
  // exchange on its own.
  std::shared_ptr<CallState> call;

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
  // "Authorization: Basic base64(user:password)".
  void SetBasicAuth(std::string_view username, std::string_view password);
  // The credentials of a Basic "Authorization" header, when it has one.
  std::optional<std::pair<std::string, std::string>> BasicAuth() const;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

// One transport step: sends a request, returns the answer whatever its
// status (redirects are not followed here), or the failure.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<Response> RoundTrip(const Request& request) = 0;
};

// Standard base64 with padding.
std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace moonquill::agent::http
