// The local stand-in of the hosted service: an HTTP or HTTPS server on
// 127.0.0.1 (port chosen by the system) that answers each route with a
// scripted answer or a handler, and logs every request it received.
//
//   ServiceStandIn service;                         // or ({.cert=..., .key=...})
//   service.Start();
//   service.Answer("GET", "/agent-api/v1/specs", Answer::Json(200, "{}"));
//   service.Script("POST", "/api/v1/signing", {Answer::Status(500), Answer::Json(200, body)});
//   service.Route("PUT", "/api/v1/profiles/{id}/store", [](const Request& r) { ... });
//   ... run the client against service.url() ...
//   service.Requests()                               // what arrived, in order
//
// Routes match the request path segment by segment; "{name}" matches one
// segment (its text lands in Request::params) and a last segment "*" matches
// one or more segments. The newest route that matches wins, so a test overrides the
// routes a helper installed by adding its own. A request no route matches
// gets 404 with {"message": "no such route"}.
//
// An answer may be held at a Gate until the test opens it (to have a call in
// flight without sleeping), or cut off mid-body until one opens; Stop opens
// every gate first. Bodies of
// multipart requests arrive raw, undecoded.
//
// Thread safety: all members may be called from any thread while the
// server runs; handlers run on the server's threads, several at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace moonquill::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the stand-in received it.
struct Request {
  std::string method;
  std::string target;  // path and "?query" as sent
  std::string path;    // decoded
  std::string query;   // raw, without "?"
  HeaderList headers;
  std::string body;
  std::map<std::string, std::string> params;  // "{name}" segments of the route
  int remote_port = 0;                        // tells connections apart

  // The first value of the header, any letter case; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The decoded "user:password" of a Basic Authorization header.
  std::pair<std::string, std::string> BasicAuth() const;
};

// A latch that holds answers until the test opens it.
class Gate {
 public:
  void Open();
  // Waits until open; false after `limit` (a stuck test ends anyway).
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Answer {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  std::shared_ptr<Gate> hold;
  // When set, the answer stops mid-body: its status, headers and the whole
  // length go out, then only the first `cut_after` bytes of the body; the
  // connection is held until `cut` opens, then dropped.
  std::shared_ptr<Gate> cut;
  size_t cut_after = 0;
  // With `cut`: after the first `cut_after` bytes, one more byte of the
  // body every `trickle` until the body ends or `cut` opens.
  std::chrono::milliseconds trickle{0};

  static Answer Status(int status);
  // With "Content-Type: application/json".
  static Answer Json(int status, std::string body);
  // {"message": <text>} with the status.
  static Answer Message(int status, std::string_view text);

  Answer& WithHeader(std::string name, std::string value);
  Answer& WithCacheControl(std::string value) { return WithHeader("Cache-Control", std::move(value)); }
  // The four "X-Rate-Limit-*" headers.
  Answer& WithRateLimit(long long limit, long long remaining, long long reset_unix, long long concurrent = 8);
  Answer& WithDelay(std::chrono::milliseconds d);
  Answer& HeldBy(std::shared_ptr<Gate> gate);
};

using Handler = std::function<Answer(const Request&)>;

class ServiceStandIn {
 public:
  struct Options {
    // HTTPS when both are set (PEM files, see certificates.h).
    std::string cert;
    std::string key;
    int port = 0;  // 0: chosen by the system
    // How long an idle kept-alive connection stays open.
    int keep_alive_seconds = 5;
    // Largest request body read.
    size_t max_body = 256u << 20;
  };

  ServiceStandIn();
  explicit ServiceStandIn(Options options);
  ~ServiceStandIn();  // Stop
  ServiceStandIn(const ServiceStandIn&) = delete;
  ServiceStandIn& operator=(const ServiceStandIn&) = delete;

  Error Start();
  void Stop();

  int port() const { return port_; }
  bool tls() const;
  // "http://127.0.0.1:<port>" (https with certificates).
  std::string url() const;

  void Route(std::string method, std::string pattern, Handler handler);
  // Each request takes the next answer; the last one stays.
  void Script(std::string method, std::string pattern, std::vector<testing::Answer> answers);
  void Answer(std::string method, std::string pattern, testing::Answer answer);

  std::vector<Request> Requests() const;
  // Requests whose method and path are these.
  std::vector<Request> RequestsTo(std::string_view method, std::string_view path) const;
  size_t RequestCount() const;
  void ClearRequests();
  // Waits until `n` requests arrived (counting from the start or the last
  // ClearRequests); false after `limit`.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Routes under "/_standin/" that let another process script answers and
  // read the log (used by the stand-in program): GET requests, DELETE
  // requests, POST answers with {"method", "path", "answers": [{"status",
  // "headers": {...}, "body", "delay_ms"}]}. Their own requests are not
  // logged.
  void EnableControlRoutes();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// The log entry of a request as JSON text (the control route's form; the
// body is base64 under "body_base64").
std::string RequestsToJson(const std::vector<Request>& requests);

}  // namespace moonquill::testing
