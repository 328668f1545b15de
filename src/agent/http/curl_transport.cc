#include "agent/http/curl_transport.h"

#include <curl/curl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "agent/http/url_parts.h"
#include "base/text.h"

namespace moonquill::agent::http {

const Error kErrSystemRootsUnavailable("x509: failed to load system roots and no roots provided");
const Error kErrUnknownAuthority("x509: certificate signed by unknown authority");
const Error kErrHeaderLineTooLong("http: response header line too long: 100 KiB or more");
const Error kErrHeaderBlockTooLarge("http: response headers too large: more than 300 KiB, interim answers included");
const Error kErrTrailerLineTooLong("http: response trailer line too long: 4 KiB or more");

namespace {

const Error kErrBodyTooLarge("http: response body too large");
const Error kErrHeadersTooLarge("http: response headers too large");
const Error kErrNotSentAgain("the connection closed with no answer after the whole request was sent: not sent again");

// A request that is never sent twice goes on a kept connection only if it
// was idle for less than this: shorter than any service keeps an idle
// connection open (5 s is the shortest common default), so the service
// does not close it under the request.
constexpr long kSentOnceIdleLimitSeconds = 2;

std::once_flag global_once;

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header that would let its text start another header or line is never
// sent.
Error CheckHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return Error("net/http: invalid header field name \"\"");
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return Error("net/http: invalid header field name " + Quote(name));
  }
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return Error("net/http: invalid header field value for " + Quote(name));
  }
  return {};
}

using SteadyTime = std::chrono::steady_clock::time_point;

// The open sockets of one handle's connections, each with the bytes
// received on it by the end of the last transfer that used it. libcurl
// reports every socket it opens and closes for the handle (a connection
// keeps the handle's record, which outlives it), so a number here is never
// one that something else has reused.
struct Sockets {
  std::map<curl_socket_t, uint64_t> received;
};

int OnSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto* s = static_cast<Sockets*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && s->received.size() < 16) s->received[fd] = 0;
  return CURL_SOCKOPT_OK;
}

int OnCloseSocket(void* user, curl_socket_t fd) {
  static_cast<Sockets*>(user)->received.erase(fd);
  return ::close(fd);
}

// The local and the peer's port of a socket; -1 when not known.
std::pair<int, int> Ports(curl_socket_t fd) {
  auto port = [](const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port));
    if (addr.ss_family == AF_INET6) {
      return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port));
    }
    return -1;
  };
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return {-1, -1};
  }
  return {port(local), port(peer)};
}

// Bytes received on a socket since it was opened; none when not known.
std::optional<uint64_t> BytesReceived(curl_socket_t fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (fd == CURL_SOCKET_BAD || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return info.tcpi_bytes_received;
}

struct Collect {
  Response response;
  size_t header_bytes = 0;
  Error overflow;

  // Bounds on the time the transfer takes; zero for none.
  std::chrono::nanoseconds stall{0};
  std::chrono::nanoseconds timeout{0};
  std::chrono::nanoseconds answer_timeout{0};
  SteadyTime last_moved;
  // The call this transfer is a hop of: the request's time-out counts from
  // its start, and the pace of its answers runs on across its hops.
  CallState* call = nullptr;
  // When the transfer first saw this hop's answer under way, and what the
  // hop had moved by then; unset until then.
  std::optional<SteadyTime> answer_began;
  uint64_t moved_at_answer = 0;
  // When the peer had the whole request, as far as can be told; unset
  // until then.
  std::optional<SteadyTime> taken;
  // Whether the answer began: its first header line or body byte came.
  // From then on the stall time bounds every pause, and the answer's pace
  // is watched.
  bool answering = false;
  bool body_began = false;
  // What the waits for the answer's first byte grow by: the time the body
  // takes through a hop that passes it on at the slowest rate allowed for.
  std::chrono::nanoseconds hop_allowance{0};
  curl_off_t request_size = 0;
  curl_off_t sent = 0;
  int queued = -1;
  CURL* handle = nullptr;
  Sockets* sockets = nullptr;
  Error expired;  // why the transfer was ended early

  // Bytes received for this transfer: on the connection, everything
  // (framing and TLS included) when the socket can tell; otherwise what
  // libcurl passed on, header lines and body.
  curl_socket_t counted_fd = CURL_SOCKET_BAD;
  uint64_t counted_base = 0;     // the connection's count when this transfer took it
  uint64_t counted_before = 0;   // on connections this transfer used before
  uint64_t counted = 0;          // in all, once any was counted
  bool counting = false;
  uint64_t passed_on = 0;
  // Bytes moved by this transfer, the most seen so far.
  uint64_t moved = 0;

  // The body of a request that is never sent twice, handed to libcurl as
  // it asks for it; `handed` is the most it ever had.
  std::string_view body;
  size_t offset = 0;
  size_t handed = 0;
  bool resend_refused = false;

  // The header block now read is an interim answer (1xx): it tells
  // nothing of the request's fate, so it neither starts the answer time
  // nor counts as a byte moving (a service that keeps sending those while
  // it takes no byte of the body still stalls).
  bool interim = false;
  // Whether the answer's header block ended with its blank line: libcurl
  // takes a connection that closes before it for the end of a whole answer
  // without a body.
  bool header_ended = false;

  void Moved() { last_moved = std::chrono::steady_clock::now(); }
  void Answering() { answering = true; }

  // Takes the count of bytes received on the connection's socket.
  void CountReceived(curl_socket_t fd) {
    auto total = BytesReceived(fd);
    if (!total) return;
    if (fd != counted_fd) {
      // A new connection (a kept one found dead is replaced).
      counted_before = counted;
      counted_fd = fd;
      auto it = sockets->received.find(fd);
      counted_base = it == sockets->received.end() ? 0 : std::min(it->second, *total);
    }
    uint64_t now = counted_before + (*total - std::min(counted_base, *total));
    counting = true;
    if (now > counted) {
      counted = now;
      if (!interim) Moved();
    }
  }
  uint64_t Received() const { return counting ? counted : passed_on; }
  // Bytes sent and received by this transfer.
  uint64_t MovedNow() {
    curl_off_t acked = sent - std::max(queued, 0);
    moved = std::max(moved, Received() + static_cast<uint64_t>(std::max<curl_off_t>(acked, 0)));
    return moved;
  }
  // The call's answer clock at `now`, and the bytes its answers moved when
  // this hop had moved `moved_now`; only once this hop's answer began.
  std::chrono::nanoseconds AnswerClock(SteadyTime now) const { return call->answered + (now - *answer_began); }
  uint64_t AnswerMoved(uint64_t moved_now) const {
    return call->answer_moved + (moved_now - std::min(moved_now, moved_at_answer));
  }
};

// The socket of the transfer's connection: the one of the handle's sockets
// bound to the connection's local port and connected to the port of its
// peer; CURL_SOCKET_BAD when not known.
curl_socket_t ConnectionSocket(const Collect& c) {
  long local = 0, peer = 0;
  if (curl_easy_getinfo(c.handle, CURLINFO_LOCAL_PORT, &local) != CURLE_OK || local <= 0) return CURL_SOCKET_BAD;
  if (curl_easy_getinfo(c.handle, CURLINFO_PRIMARY_PORT, &peer) != CURLE_OK || peer <= 0) return CURL_SOCKET_BAD;
  for (const auto& entry : c.sockets->received) {
    if (Ports(entry.first) == std::pair<int, int>(static_cast<int>(local), static_cast<int>(peer))) {
      return entry.first;
    }
  }
  return CURL_SOCKET_BAD;
}

// Bytes handed to the connection's socket but not yet taken by the peer;
// -1 when not known.
int Unacknowledged(curl_socket_t fd) {
  int queued = 0;
  if (fd == CURL_SOCKET_BAD || ::ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

// Whether the call, whose answer is under way, moved fewer than
// kSlowestAnswer bytes a second over the last `stall` of its answer clock
// up to `now`, when its answers had moved `moved` in all. A mark is kept
// every twentieth of the stall time; the stretch measured is the one from
// the newest mark at least `stall` old, so it is never shorter than
// `stall` (and at most a twentieth longer).
bool TooSlow(CallState& call, std::chrono::nanoseconds now, uint64_t moved, std::chrono::nanoseconds stall) {
  auto& marks = call.marks;
  const std::chrono::nanoseconds step = std::max<std::chrono::nanoseconds>(stall / 20, std::chrono::milliseconds(1));
  if (marks.empty() || now - marks.back().first >= step) marks.emplace_back(now, moved);
  while (marks.size() >= 2 && marks[1].first <= now - stall) marks.pop_front();
  if (marks.front().first > now - stall) return false;
  const double least = static_cast<double>(kSlowestAnswer) * std::chrono::duration<double>(stall).count();
  return static_cast<double>(moved - std::min(moved, marks.front().second)) < least;
}

// libcurl calls this while the transfer runs, about once a second when
// nothing moves; a non-zero return ends the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* c = static_cast<Collect*>(user);
  if (ulnow != c->sent) {
    c->sent = ulnow;
    c->Moved();
  }
  const curl_socket_t fd = ConnectionSocket(*c);
  // The socket's send buffer can hold a large part of an upload: while the
  // peer still takes from it, the upload moves although libcurl has handed
  // over everything.
  if (int queued = Unacknowledged(fd); queued != c->queued) {
    c->queued = queued;
    c->Moved();
  }
  // Every byte that comes moves the transfer, whatever part of the answer
  // it is, and counts against the answer's size.
  c->CountReceived(fd);
  if (c->Received() > kMaxAnswerBytes) {
    c->overflow = kErrBodyTooLarge;
    return 1;
  }
  SteadyTime now = std::chrono::steady_clock::now();
  CallState& call = *c->call;
  const uint64_t moved_before = c->moved;
  const uint64_t moved = c->MovedNow();
  if (c->answering && !c->answer_began) {
    c->answer_began = now;
    c->moved_at_answer = moved_before;
    if (call.marks.empty()) call.marks.emplace_back(call.answered, call.answer_moved);
  }
  // Nothing left in the send buffer (or no way to know): the peer has had
  // the whole request, and what is left is its answer.
  if (!c->taken && c->sent >= c->request_size && c->queued <= 0) c->taken = now;
  auto late = [&](std::chrono::nanoseconds bound) {
    c->expired = Error(fmt::format("no complete answer within {}: {}", FormatDuration(bound), kTimeout.message()),
                       kTimeout);
    return 1;
  };
  auto stalled = [&](std::chrono::nanoseconds bound) {
    c->expired = Error(fmt::format("no byte moved for {}: {}", FormatDuration(bound), kTimeout.message()), kTimeout);
    return 1;
  };
  const bool stall_on = c->stall.count() > 0;
  if (c->answering) {
    if (stall_on && now - c->last_moved >= c->stall) return stalled(c->stall);
  } else if (c->timeout.count() > 0 && now - call.started >= c->timeout + c->hop_allowance) {
    // The answer has not begun. A proxy on the way may have taken the whole
    // body at once and pass it on slowly, with nothing to see here: once
    // the request is out, the silence allowed grows by the time that takes.
    return late(c->timeout + c->hop_allowance);
  } else if (!c->taken) {
    if (stall_on && now - c->last_moved >= c->stall) return stalled(c->stall);
  } else if (stall_on && now - c->last_moved >= c->stall + c->hop_allowance) {
    return stalled(c->stall + c->hop_allowance);
  } else if (c->answer_timeout.count() > 0 && now - *c->taken >= c->answer_timeout + c->hop_allowance) {
    return late(c->answer_timeout + c->hop_allowance);
  }
  // While an answer comes, it must come at a pace worth waiting for, on
  // this hop and on the answers of the hops before it taken together.
  if (stall_on && c->answer_began && TooSlow(call, c->AnswerClock(now), c->AnswerMoved(moved), c->stall)) {
    c->expired = Error(fmt::format("slower than 1 kB/s for {}: {}", FormatDuration(c->stall), kTimeout.message()),
                       kTimeout);
    return 1;
  }
  return 0;
}

size_t OnRead(char* into, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  size_t len = std::min(size * n, c->body.size() - c->offset);
  std::memcpy(into, c->body.data() + c->offset, len);
  c->offset += len;
  c->handed = std::max(c->handed, c->offset);
  return len;
}

// libcurl rewinds the body only to send the request again, after a kept
// connection died before any answer came. That is safe only while the peer
// cannot have had the whole request; otherwise the transfer fails.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* c = static_cast<Collect*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > c->body.size()) return CURL_SEEKFUNC_FAIL;
  if (c->handed >= c->body.size()) {
    c->resend_refused = true;
    return CURL_SEEKFUNC_FAIL;
  }
  c->offset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  size_t len = size * n;
  c->Moved();
  c->Answering();
  c->body_began = true;
  c->passed_on += len;
  if (c->response.body.size() + len > kMaxResponseBody) {
    c->overflow = kErrBodyTooLarge;
    return 0;
  }
  c->response.body.append(data, len);
  return len;
}

// Whether a status line ("HTTP/1.1 102 Processing") is that of an
// interim answer.
bool IsInterimStatus(std::string_view line) {
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return false;
  std::string_view code = TrimSpace(line.substr(blank + 1)).substr(0, 3);
  return code.size() == 3 && code[0] == '1' && code[1] >= '0' && code[1] <= '9' && code[2] >= '0' && code[2] <= '9';
}

// libcurl passes every header line of the service's answers here, interim
// ones included; a proxy's answer to CONNECT is kept from it
// (CURLOPT_SUPPRESS_CONNECT_HEADERS).
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collect*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const bool status_line = line.rfind("HTTP/", 0) == 0;
  if (status_line) c->interim = IsInterimStatus(line);
  if (!c->interim) {
    c->Moved();
    c->Answering();
  }
  c->header_bytes += len;
  c->passed_on += len;
  if (c->header_bytes > kMaxResponseHeaderBytes || c->response.headers.size() >= kMaxResponseHeaders) {
    c->overflow = kErrHeadersTooLarge;
    return 0;
  }
  if (status_line) {
    // A new status line (after an interim answer such as "100 Continue"):
    // only the last block belongs to the response.
    c->response.headers.clear();
    c->header_ended = false;
    return len;
  }
  if (line.empty()) {
    if (!c->interim && len > 0 && data[len - 1] == '\n') c->header_ended = true;
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !c->response.headers.empty()) {
    c->response.headers.back().second += " ";
    c->response.headers.back().second += TrimSpace(line);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  c->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
  return len;
}

// A failure of libcurl's bounds on the header block, named by the bound;
// none for any other failure. libcurl reports a header line too long as
// running out of memory; that happens to no other part of the header block.
Error HeaderBound(CURLcode rc, std::string_view text, bool body_began) {
  if (rc == CURLE_OUT_OF_MEMORY && !body_began) return kErrHeaderLineTooLong;
  if (rc == CURLE_RECV_ERROR && text.starts_with("Too large response headers")) return kErrHeaderBlockTooLarge;
  if (rc == CURLE_RECV_ERROR && text == "Out of memory in chunked-encoding") return kErrTrailerLineTooLong;
  return {};
}

bool IsTlsFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return true;
    default:
      return false;
  }
}

bool IsHttpsUrl(std::string_view url) { return url.size() >= 8 && EqualFold(url.substr(0, 8), "https://"); }

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::chrono::nanoseconds HopAllowanceFor(size_t body_bytes) {
  // Whole seconds: the bound is shown in messages, and a body under
  // kSlowestBufferingHop bytes leaves it the stall time as set.
  return std::chrono::seconds(body_bytes / kSlowestBufferingHop);
}

std::chrono::nanoseconds AnswerTimeFor(std::chrono::nanoseconds stall_timeout) {
  if (stall_timeout.count() <= 0) return std::chrono::nanoseconds(0);
  return std::max(stall_timeout, kRequestTimeout);
}

void GlobalInit() {
  std::call_once(global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlTransport::Handle {
  CURL* curl = nullptr;
  // The handle's connections report their sockets here, also while the
  // destructor closes them.
  Sockets sockets;
  Handle() : curl(curl_easy_init()) {}
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

CurlTransport::CurlTransport(TransportOptions options) : options_(std::move(options)) { GlobalInit(); }

CurlTransport::~CurlTransport() = default;

void CurlTransport::SetRootPool(std::shared_ptr<const CertPool> pool) {
  std::lock_guard lock(mu_);
  roots_ = std::move(pool);
  // Kept connections were verified against the old roots.
  idle_.clear();
}

bool CurlTransport::HasTLSSettings() const {
  std::lock_guard lock(mu_);
  return roots_ != nullptr;
}

std::unique_ptr<CurlTransport::Handle> CurlTransport::Take(const std::string& origin) {
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(origin);
    if (it != idle_.end()) {
      auto h = std::move(it->second);
      idle_.erase(it);
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void CurlTransport::Give(const std::string& origin, std::unique_ptr<Handle> handle) {
  std::unique_ptr<Handle> extra;
  std::lock_guard lock(mu_);
  auto& slot = idle_[origin];
  if (slot) {
    extra = std::move(handle);  // one idle connection per host is enough
  } else {
    slot = std::move(handle);
  }
}

Result<Response> CurlTransport::RoundTrip(const Request& request) {
  const std::string url = StripUserinfo(request.url);
  auto origin = OriginOf(url);
  if (!origin.ok()) return origin.error();
  const ProxyConfig& proxies = options_.proxies ? *options_.proxies : EnvironmentProxies();
  auto proxy = proxies.ProxyFor(url);
  if (!proxy.ok()) return proxy.error();

  std::unique_ptr<curl_slist, SlistFree> list;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (Error err = CheckHeader(name, value)) return err;
    // libcurl drops a header given with an empty value unless it ends in ";".
    if (!add(value.empty() ? name + ";" : name + ": " + value)) return Error("out of memory");
  }
  // libcurl's own defaults that the service was never sent.
  if (!HasHeader(request.headers, "Expect")) add("Expect:");
  if (!HasHeader(request.headers, "Accept")) add("Accept:");

  std::shared_ptr<const CertPool> roots;
  {
    std::lock_guard lock(mu_);
    roots = roots_;
  }

  const std::string key = origin->String() + "|" + *proxy;
  std::unique_ptr<Handle> handle = Take(key);
  if (handle->curl == nullptr) return Error("cannot create a transfer handle");
  CURL* c = handle->curl;
  curl_easy_reset(c);
  // An exchange on its own is a call of its own.
  std::shared_ptr<CallState> call = request.call ? request.call : std::make_shared<CallState>();
  Collect collect;
  collect.stall = options_.stall_timeout;
  collect.timeout = request.timeout;
  collect.answer_timeout = options_.answer_timeout;
  collect.last_moved = std::chrono::steady_clock::now();
  collect.call = call.get();
  collect.handle = c;
  collect.sockets = &handle->sockets;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy->c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  // The proxy's "200 Connection established" is no part of the answer, and
  // the answer time must not start with the tunnel.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options_.connect_timeout.count() > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.connect_timeout).count();
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
  }
  if (request.fresh_connection) curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  if (request.sent_once) curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kSentOnceIdleLimitSeconds);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // An https:// proxy is verified as the service is, against the same
  // roots.
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_blob blob{};
  if (roots) {
    // Exactly the pool: neither the system file nor the system folder.
    blob.data = const_cast<char*>(roots->pem().data());
    blob.len = roots->pem().size();
    blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  } else if (!options_.system_ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options_.system_ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, options_.system_ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, nullptr);
  }

  const std::string& method = request.method;
  if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (sends_body) {
      collect.request_size = static_cast<curl_off_t>(request.body.size());
      collect.hop_allowance = HopAllowanceFor(request.body.size());
    }
    if (sends_body && request.sent_once) {
      collect.body = request.body;
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(c, CURLOPT_READDATA, &collect);
      curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, OnSeek);
      curl_easy_setopt(c, CURLOPT_SEEKDATA, &collect);
    } else if (sends_body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &collect);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &collect);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &collect);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // The handle's record of sockets, which its connections keep.
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, OnSocket);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &handle->sockets);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &handle->sockets);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  long verify = X509_V_OK;
  long connect_code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verify);
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  // How long this hop's answer came and what the hop moved meanwhile belong
  // to the call; a kept connection's count goes on from here with the next
  // transfer.
  if (curl_socket_t fd = ConnectionSocket(collect); fd != CURL_SOCKET_BAD) {
    collect.CountReceived(fd);
    if (auto total = BytesReceived(fd)) handle->sockets.received[fd] = *total;
  }
  if (collect.answer_began) {
    const uint64_t answer_moved = collect.AnswerMoved(collect.MovedNow());
    call->answered = collect.AnswerClock(std::chrono::steady_clock::now());
    call->answer_moved = answer_moved;
  }
  // The handle must not keep pointers into this call's locals.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, nullptr);
  curl_easy_setopt(c, CURLOPT_PROXY_CAINFO_BLOB, nullptr);
  Give(key, std::move(handle));

  if (rc != CURLE_OK) {
    if (collect.overflow) return collect.overflow;
    if (collect.expired) return collect.expired;
    if (collect.resend_refused) return kErrNotSentAgain;
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (Error bound = HeaderBound(rc, text, collect.body_began)) return bound;
    // A TLS failure before the proxy passed anything on (it answers a
    // tunnel request after its own handshake) is the proxy's.
    const bool proxy_tls = IsTlsFailure(rc) && IsHttpsUrl(*proxy) && connect_code == 0;
    Error err;
    if (rc == CURLE_SSL_CACERT_BADFILE) {
      err = Error(kErrSystemRootsUnavailable.message() + ": " + text, kErrSystemRootsUnavailable);
    } else if (!proxy_tls && rc == CURLE_PEER_FAILED_VERIFICATION &&
               (verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || verify == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
                verify == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)) {
      err = Error(kErrUnknownAuthority.message() + ": " + text, kErrUnknownAuthority);
    } else {
      err = Error(text);
    }
    if (proxy_tls) return Error("proxy " + Quote(StripUserinfo(*proxy)) + ": " + err.message(), err);
    return err;
  }
  if (!collect.header_ended) {
    return Error("the connection closed inside the answer's header block: " + kUnexpectedEOF.message(),
                 kUnexpectedEOF);
  }
  collect.response.status = static_cast<int>(status);
  return std::move(collect.response);
}

}  // namespace moonquill::agent::http
