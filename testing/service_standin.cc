#include "testing/service_standin.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <thread>

#include "base/text.h"

namespace moonquill::testing {

namespace {

// Header name the pre-routing handler uses to carry a multipart request's real Content-Type past
// httplib's own multipart decoding. Serve puts the type back and drops the carrier.
constexpr std::string_view kMultipartStash = "X-Standin-Original-Content-Type";

// Splits on every '/' and keeps empty pieces: "/a/b" gives "", "a", "b"; "/a/" gives "", "a", "";
// "" gives one empty piece. Patterns are split the same way, so a trailing slash must match
// exactly.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string Base64(std::string_view in) {
  // Room for 4 characters per started group of 3 bytes, plus the NUL that EVP_EncodeBlock writes:
  // 5 bytes need 8 + 1.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  // Drops the NUL; a negative result gives an empty string.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::optional<std::string> Unbase64(std::string_view in) {
  // EVP_DecodeBlock takes only whole groups of four characters, so any other length is refused.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  // The decoder counts padding as zero bytes, so each trailing '=' is taken off again: eight
  // characters ending in "==" decode to 6 bytes, less 2, giving 4.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

// Returns the first field whose name matches regardless of case. An absent field and an empty one
// both give "", and HasHeader tells them apart.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

std::pair<std::string, std::string> Request::BasicAuth() const {
  std::string h = Header("Authorization");
  // The scheme word is compared regardless of case. Any other scheme gives an empty pair, as do
  // bad base64 and a missing colon.
  if (h.size() < 6 || !EqualFold(std::string_view(h).substr(0, 6), "Basic ")) return {};
  auto decoded = Unbase64(h.substr(6));
  if (!decoded) return {};
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return {};
  // Splits at the first colon, so the password may itself contain colons.
  return {decoded->substr(0, colon), decoded->substr(colon + 1)};
}

void Gate::Open() {
  std::lock_guard lock(mu_);
  // open_ stays set, so every later Wait returns true at once.
  open_ = true;
  cv_.notify_all();
}

bool Gate::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // True when the gate opened before `limit` ran out, false on timeout.
  return cv_.wait_for(lock, limit, [&] { return open_; });
}

Answer Answer::Status(int status) {
  testing::Answer a;
  a.status = status;
  return a;
}

Answer Answer::Json(int status, std::string body) {
  testing::Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers.emplace_back("Content-Type", "application/json");
  return a;
}

Answer Answer::Message(int status, std::string_view text) {
  // The body is built through nlohmann, so the text is escaped as JSON.
  return Json(status, nlohmann::json{{"message", text}}.dump());
}

Answer& Answer::WithHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Appends four headers in this order; calling it twice appends each one twice.
Answer& Answer::WithRateLimit(long long limit, long long remaining, long long reset_unix, long long concurrent) {
  WithHeader("X-Rate-Limit-Limit", std::to_string(limit));
  WithHeader("X-Rate-Limit-Remaining", std::to_string(remaining));
  WithHeader("X-Rate-Limit-Reset", std::to_string(reset_unix));
  return WithHeader("X-Rate-Limit-Concurrent", std::to_string(concurrent));
}

Answer& Answer::WithDelay(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}

Answer& Answer::HeldBy(std::shared_ptr<Gate> gate) {
  hold = std::move(gate);
  return *this;
}

struct ServiceStandIn::Impl {
  struct RouteEntry {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    // Marks the routes added by EnableControlRoutes, whose requests stay out of the log.
    bool control = false;
  };

  Options options;
  std::unique_ptr<httplib::Server> server;
  int listen_fd = -1;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  // Held by shared_ptr so Serve can keep a matched route alive while its handler runs after mu is
  // released.
  std::vector<std::shared_ptr<RouteEntry>> routes;  // newest last
  std::vector<Request> log;
  // Weak, so a gate that every answer has dropped is not kept alive; Stop opens those still alive.
  std::vector<std::weak_ptr<Gate>> gates;
  bool stopped = false;

  // Called with mu held. Scans newest first, so a later Route overrides an earlier one for the
  // same path, and a HEAD request also matches GET routes.
  const RouteEntry* Match(const std::string& method, const std::string& path,
                          std::map<std::string, std::string>* params, std::shared_ptr<RouteEntry>* keep) const {
    std::vector<std::string> got = Segments(path);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      const RouteEntry& r = **it;
      if (r.method != method && !(method == "HEAD" && r.method == "GET")) continue;
      std::map<std::string, std::string> p;
      bool ok = true;
      size_t i = 0;
      for (; i < r.segments.size(); ++i) {
        const std::string& seg = r.segments[i];
        if (seg == "*" && i + 1 == r.segments.size()) {
          ok = i < got.size();
          i = got.size();
          break;
        }
        if (i >= got.size()) {
          ok = false;
          break;
        }
        // "{name}" captures the segment under that name: "/slots/{id}" on "/slots/7" sets id to
        // "7". "{}" is too short and is matched literally.
        if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
          p[seg.substr(1, seg.size() - 2)] = got[i];
        } else if (seg != got[i]) {
          ok = false;
          break;
        }
      }
      // A path with more segments than the pattern does not match.
      if (!ok || i != got.size()) continue;
      *params = std::move(p);
      *keep = *it;
      return it->get();
    }
    return nullptr;
  }

  void Serve(const httplib::Request& hreq, httplib::Response& hres) {
    Request req;
    req.method = hreq.method;
    req.target = hreq.target;
    req.path = hreq.path;
    size_t q = hreq.target.find('?');
    if (q != std::string::npos) req.query = hreq.target.substr(q + 1);
    std::string stashed;
    for (const auto& [k, v] : hreq.headers) {
      // The carrier is found first, so the Content-Type can get the stashed value wherever it sits
      // in the header list.
      if (EqualFold(k, kMultipartStash)) stashed = v;
    }
    for (const auto& [k, v] : hreq.headers) {
      if (EqualFold(k, kMultipartStash)) continue;
      if (!stashed.empty() && EqualFold(k, "Content-Type")) {
        req.headers.emplace_back(k, stashed);
        continue;
      }
      // httplib adds these itself; they were not sent.
      if (EqualFold(k, "REMOTE_ADDR") || EqualFold(k, "REMOTE_PORT") || EqualFold(k, "LOCAL_ADDR") ||
          EqualFold(k, "LOCAL_PORT")) {
        continue;
      }
      req.headers.emplace_back(k, v);
    }
    req.body = hreq.body;
    req.remote_port = hreq.remote_port;

    std::shared_ptr<RouteEntry> keep;
    const RouteEntry* route;
    {
      std::lock_guard lock(mu);
      route = Match(req.method, req.path, &req.params, &keep);
      // The log is written and waiters are woken under the same lock as the match, so
      // WaitForRequests sees the request before its handler runs.
      if (route == nullptr || !route->control) {
        log.push_back(req);
        arrived.notify_all();
      }
    }
    // The handler runs without mu held, which lets control routes call Requests and Script. An
    // unmatched request gets a JSON 404.
    testing::Answer answer = route ? route->handler(req) : testing::Answer::Message(404, "no such route");
    for (const auto& gate : {answer.hold, answer.cut}) {
      if (!gate) continue;
      std::lock_guard lock(mu);
      // After Stop, a gate seen for the first time is opened at once, so this worker does not wait
      // on it.
      if (stopped) gate->Open();
      gates.push_back(gate);
    }
    // The hold comes first, then the delay, then the status and body.
    if (answer.hold) answer.hold->Wait();
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    hres.status = answer.status;
    if (answer.cut) {
      // Cut sets the headers itself, so the normal header copy below is skipped.
      Cut(std::move(answer), hres);
      return;
    }
    for (const auto& [k, v] : answer.headers) hres.set_header(k.c_str(), v);
    hres.body = std::move(answer.body);
  }

  // Declares the whole body's length but writes only its first cut_after bytes, so the client sees
  // a short body: 100 bytes cut after 40 announce 100 and send 40.
  static void Cut(testing::Answer answer, httplib::Response& hres) {
    std::string type = "application/octet-stream";
    for (const auto& [k, v] : answer.headers) {
      // The type goes to set_content_provider rather than set_header, so it is kept out of the
      // header copy.
      if (EqualFold(k, "Content-Type")) {
        type = v;
      } else {
        hres.set_header(k.c_str(), v);
      }
    }
    auto body = std::make_shared<std::string>(std::move(answer.body));
    const size_t sent = std::min(answer.cut_after, body->size());
    hres.set_content_provider(
        body->size(), type,
        [body, sent, gate = answer.cut, trickle = answer.trickle](size_t offset, size_t length,
                                                                  httplib::DataSink& sink) {
          if (offset < sent) return sink.write(body->data() + offset, std::min(length, sent - offset));
          if (trickle.count() > 0) {
            // With a trickle, one byte goes out per interval until the gate opens, which ends the
            // connection.
            if (gate->Wait(trickle)) return false;
            return sink.write(body->data() + offset, 1);
          }
          // Without a trickle, the worker waits for the gate and then drops the connection.
          gate->Wait();
          return false;  // drops the connection
        });
  }
};

ServiceStandIn::ServiceStandIn() : ServiceStandIn(Options{}) {}

ServiceStandIn::ServiceStandIn(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

ServiceStandIn::~ServiceStandIn() { Stop(); }

// TLS needs both a certificate and a key; with either one empty, the server speaks plain HTTP.
bool ServiceStandIn::tls() const { return !impl_->options.cert.empty() && !impl_->options.key.empty(); }

std::string ServiceStandIn::url() const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

Error ServiceStandIn::Start() {
  // A second Start is refused while the server exists; Stop resets it.
  if (impl_->server) return Error("the stand-in is already started");
  if (tls()) {
    impl_->server = std::make_unique<httplib::SSLServer>(impl_->options.cert.c_str(), impl_->options.key.c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& s = *impl_->server;
  // SSLServer reports through is_valid a certificate or key it could not load.
  if (!s.is_valid()) return Error("the stand-in cannot load its certificate");
  s.set_keep_alive_timeout(impl_->options.keep_alive_seconds);
  s.set_payload_max_length(impl_->options.max_body);
  // The library writes an answer's header and body apart; with Nagle's
  // algorithm the body then waits for the peer's delayed acknowledgement,
  // 40 ms on every exchange that no real service adds.
  s.set_tcp_nodelay(true);
  // The library listens with a queue of 5: a burst of new connections then
  // has handshakes dropped and retried a second or more later, which no
  // real service's queue does. Once bound, it listens again with the
  // system's largest queue.
  s.set_socket_options([impl = impl_.get()](socket_t sock) {
    httplib::default_socket_options(sock);
    // Records the listening socket so Start can listen on it again with a longer queue.
    impl->listen_fd = sock;
  });
  // The library decodes multipart bodies itself and drops the raw text; the
  // log keeps requests as sent, so hide the type until the handler runs.
  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    auto it = req.headers.find("Content-Type");
    if (it != req.headers.end() && it->second.rfind("multipart/form-data", 0) == 0) {
      auto& headers = const_cast<httplib::Headers&>(req.headers);
      std::string original = it->second;
      headers.erase("Content-Type");
      headers.emplace("Content-Type", "application/octet-stream");
      headers.emplace(std::string(kMultipartStash), original);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto serve = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->Serve(req, res); };
  // Every method goes to Serve through a catch-all pattern, and Serve does its own matching.
  s.Get(".*", serve);
  s.Post(".*", serve);
  s.Put(".*", serve);
  s.Patch(".*", serve);
  s.Delete(".*", serve);
  s.Options(".*", serve);
  // Port 0 asks the system for a free port; a fixed port that cannot be bound gives -1.
  if (impl_->options.port == 0) {
    port_ = s.bind_to_any_port("127.0.0.1");
  } else {
    port_ = s.bind_to_port("127.0.0.1", impl_->options.port) ? impl_->options.port : -1;
  }
  if (port_ <= 0) return Error("the stand-in cannot listen on 127.0.0.1");
  // Calling listen again on a listening socket changes only its queue length.
  if (impl_->listen_fd >= 0) ::listen(impl_->listen_fd, SOMAXCONN);
  impl_->thread = std::thread([&s] { s.listen_after_bind(); });
  // A stop() before the server runs does nothing, and the listener would
  // then never end: return only once it runs.
  for (int i = 0; i < 10000 && !s.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void ServiceStandIn::Stop() {
  // Without a server, whether never started or already stopped, there is nothing to do, so the
  // destructor's call after an explicit Stop does nothing.
  if (!impl_->server) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
    // Gates are opened before stop() so workers blocked in a hold or cut can finish and the join
    // below is not left waiting on them.
    for (auto& g : impl_->gates) {
      if (auto gate = g.lock()) gate->Open();
    }
  }
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Resetting the server lets Start run again.
  impl_->server.reset();
}

void ServiceStandIn::Route(std::string method, std::string pattern, Handler handler) {
  auto r = std::make_shared<Impl::RouteEntry>();
  r->method = std::move(method);
  // The pattern is split like request paths, so "{name}" and a final "*" are the only special
  // segments.
  r->segments = Segments(pattern);
  r->handler = std::move(handler);
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back(std::move(r));
}

void ServiceStandIn::Script(std::string method, std::string pattern, std::vector<testing::Answer> answers) {
  // With no answers, the route answers 200 with an empty body.
  if (answers.empty()) answers.push_back(testing::Answer::Status(200));
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& a : answers) {
      // The gates are registered now, before any request, so Stop opens them even if the route is
      // never hit.
      if (a.hold) impl_->gates.push_back(a.hold);
      if (a.cut) impl_->gates.push_back(a.cut);
    }
  }
  struct Queue {
    std::mutex mu;
    std::vector<testing::Answer> answers;
    size_t next = 0;
  };
  auto queue = std::make_shared<Queue>();
  queue->answers = std::move(answers);
  Route(std::move(method), std::move(pattern), [queue](const Request&) {
    std::lock_guard lock(queue->mu);
    // Answers go out in order and the last one repeats: three answers serve requests as 1, 2, 3,
    // 3, 3. Each request gets a copy, whose gates are shared with the stored answer.
    testing::Answer a = queue->answers[queue->next];
    if (queue->next + 1 < queue->answers.size()) ++queue->next;
    return a;
  });
}

void ServiceStandIn::Answer(std::string method, std::string pattern, testing::Answer answer) {
  Script(std::move(method), std::move(pattern), {std::move(answer)});
}

std::vector<Request> ServiceStandIn::Requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, which stays fixed while requests keep arriving.
  return impl_->log;
}

std::vector<Request> ServiceStandIn::RequestsTo(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Request> out;
  for (const auto& r : impl_->log) {
    // The match is exact and case-sensitive, and the path excludes the query.
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

size_t ServiceStandIn::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log.size();
}

void ServiceStandIn::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

bool ServiceStandIn::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // Counts everything logged since the last ClearRequests, not only requests made after the call.
  // Returns false when `limit` passes first.
  return impl_->arrived.wait_for(lock, limit, [&] { return impl_->log.size() >= n; });
}

std::string RequestsToJson(const std::vector<Request>& requests) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : requests) {
    nlohmann::json headers = nlohmann::json::array();
    // Headers as [name, value] pairs keep their order and duplicates, which a JSON object would
    // not.
    for (const auto& [k, v] : r.headers) headers.push_back({k, v});
    list.push_back({{"method", r.method},
                    {"target", r.target},
                    {"path", r.path},
                    {"query", r.query},
                    {"headers", headers},
                    {"body_base64", Base64(r.body)}});
  }
  // The replace handler substitutes invalid UTF-8 in strings instead of throwing.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ServiceStandIn::EnableControlRoutes() {
  auto add = [this](std::string method, std::string pattern, Handler h) {
    auto r = std::make_shared<Impl::RouteEntry>();
    r->method = std::move(method);
    r->segments = Segments(pattern);
    r->handler = std::move(h);
    // Unlike Route, this marks the route as control, so its own requests are not logged.
    r->control = true;
    std::lock_guard lock(impl_->mu);
    impl_->routes.push_back(std::move(r));
  };
  // The JSON leaves out params and remote_port.
  add("GET", "/_standin/requests", [this](const Request&) { return testing::Answer::Json(200, RequestsToJson(Requests())); });
  add("DELETE", "/_standin/requests", [this](const Request&) {
    ClearRequests();
    return testing::Answer::Status(204);
  });
  add("POST", "/_standin/answers", [this](const Request& req) {
    // With exceptions off, bad JSON yields a discarded value, which is not an object and so gets
    // the 400.
    nlohmann::json j = nlohmann::json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.contains("method") || !j.contains("path") || !j["method"].is_string() ||
        !j["path"].is_string()) {
      return testing::Answer::Message(400, "want {\"method\", \"path\", \"answers\"}");
    }
    std::vector<testing::Answer> answers;
    // A missing or non-array "answers" leaves the list empty, so Script answers 200. Each entry's
    // status defaults to 200, its body to "" and its delay to 0, and only string header values are
    // kept.
    if (j.contains("answers") && j["answers"].is_array()) {
      for (const auto& a : j["answers"]) {
        testing::Answer answer;
        answer.status = a.value("status", 200);
        answer.body = a.value("body", "");
        answer.delay = std::chrono::milliseconds(a.value("delay_ms", 0));
        if (a.contains("headers") && a["headers"].is_object()) {
          for (auto it = a["headers"].begin(); it != a["headers"].end(); ++it) {
            if (it.value().is_string()) answer.headers.emplace_back(it.key(), it.value().get<std::string>());
          }
        }
        answers.push_back(std::move(answer));
      }
    }
    // The route goes through Script like any other, so it overrides earlier routes for the same
    // method and pattern.
    Script(j["method"].get<std::string>(), j["path"].get<std::string>(), std::move(answers));
    return testing::Answer::Status(204);
  });
}

}  // namespace moonquill::testing

#if defined(__SANITIZE_THREAD__)
// The Debian build of httplib is not instrumented. Its server keeps
// function-local statics (the method set of its request-line parser, among
// others) that the first worker to need them builds; a later worker checks
// the static's guard inline, in code ThreadSanitizer cannot see, and its
// first read of the set was reported as racing with the building. Reports
// with an access made by the library itself are dropped; the library's
// locks still count, and races between the stand-in's own accesses are
// reported as before.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
#endif
