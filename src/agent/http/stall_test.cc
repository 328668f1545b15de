// Requests to a service that hangs, stops mid-answer or reads slowly: none
// waits for ever, and none is cut while its bytes move.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agent/http/agent_service.h"
#include "agent/http/cert_pool.h"
#include "agent/http/client.h"
#include "agent/http/curl_transport.h"
#include "agent/http/profile_request.h"
#include "testing/certificates.h"
#include "testing/connect_proxy.h"
#include "testing/fault_answers.h"
#include "testing/raw_service.h"
#include "testing/service_standin.h"
#include "testing/temp_dir.h"

namespace moonquill::agent::http {
namespace {

using namespace std::chrono_literals;
using moonquill::testing::Answer;
using moonquill::testing::CutOff;
using moonquill::testing::Gate;
using moonquill::testing::Hanging;
using moonquill::testing::ServiceStandIn;
using moonquill::testing::Trickling;

std::shared_ptr<Client> ClientWith(log::Logger& logger, Duration stall, Duration answer = kRequestTimeout) {
  TransportOptions o;
  o.connect_timeout = 5s;
  o.stall_timeout = stall;
  o.answer_timeout = answer;
  o.proxies = ProxyConfig();
  return NewClient("id", "sekrit-token", 5s, logger, std::make_shared<CurlTransport>(std::move(o)));
}

class StallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GlobalInit(); }
  void SetUp() override { ASSERT_TRUE(service_.Start().ok()); }
  void TearDown() override { gate_->Open(); }

  // The stand-in's URL with credentials in it, which no message may show.
  std::string UrlWithPassword(const std::string& path) const {
    return "http://user:pa55word@127.0.0.1:" + std::to_string(service_.port()) + path;
  }
  std::string Shown(const std::string& path) const { return service_.url() + path; }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  ServiceStandIn service_;
  log::CaptureLogger log_;
};

TEST_F(StallTest, AStalledTransferFailsNamingTheUrlWithoutCredentials) {
  const std::string keys = R"({"publicKeys": [{"publicKey": "some key text that is long enough"}]})";
  struct Case {
    const char* name;
    Answer answer;
  };
  for (const Case& c : std::vector<Case>{
           {"no answer at all", Hanging(gate_)},
           {"answer cut mid-body", CutOff(Answer::Json(200, keys), 20, gate_)},
           {"headers, then nothing", CutOff(Answer::Json(200, keys), 0, gate_)},
       }) {
    log_.clear();
    service_.Answer("GET", "/agent-api/v1/public-keys", c.answer);
    auto client = ClientWith(log_.logger(), 1s);
    Request req;
    req.url = UrlWithPassword("/agent-api/v1/public-keys");
    auto res = client->Do(req);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_TRUE(Is(res.error(), kTimeout)) << c.name;
    EXPECT_EQ(res.error().message(),
              "Get \"" + Shown("/agent-api/v1/public-keys") + "\": no byte moved for 1s: i/o timeout")
        << c.name;
    std::string logged = log_.str();
    EXPECT_NE(logged.find("ERROR: Error sending request to Moonquill API: " + res.error().message()),
              std::string::npos)
        << c.name << logged;
    EXPECT_EQ(logged.find("pa55word"), std::string::npos) << c.name << logged;
    client->Close();
  }
}

TEST_F(StallTest, ARequestPastItsTimeOutFailsWhileTheStallTimeIsLonger) {
  service_.Answer("GET", "/agent-api/v1/specs", Hanging(gate_));
  auto client = ClientWith(log_.logger(), 60s);
  Request req;
  req.url = UrlWithPassword("/agent-api/v1/specs");
  req.timeout = 1s;
  auto res = client->Do(req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.error(), kTimeout));
  EXPECT_EQ(res.error().message(),
            "Get \"" + Shown("/agent-api/v1/specs") + "\": no complete answer within 1s: i/o timeout");
}

// Once the answer has begun, only the stall time applies: an answer whose
// bytes keep coming is taken however long it lasts, past the answer time
// and the request's own time-out alike.
TEST_F(StallTest, AnAnswerStillComingIsNotCutByTheAnswerTimeNorTheTimeOut) {
  // 300 bytes, one every 10 ms: whole after 3 s, three times the bounds.
  const std::string body = "{" + std::string(298, ' ') + "}";
  const Answer trickle = Trickling(Answer::Json(200, body), 10ms, gate_);
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    Duration timeout;
  };
  const Case cases[] = {
      {"POST", "/agent-api/v1/profile-slots/s", std::string(1 << 16, 'x'), Duration(0)},
      {"POST", "/agent-api/v1/profile-slots/s", "", Duration(0)},
      {"GET", "/agent-api/v1/specs", "", Duration(0)},
      {"GET", "/agent-api/v1/specs", "", 1s},
  };
  for (const Case& c : cases) {
    service_.Answer(c.method, c.path, trickle);
    auto client = ClientWith(log_.logger(), 60s, 1s);
    Request req;
    req.method = c.method;
    req.url = Shown(c.path);
    req.body = c.body;
    req.timeout = c.timeout;
    req.sent_once = c.method == std::string("POST");
    auto res = client->Do(req);
    ASSERT_TRUE(res.ok()) << c.method << " " << c.body.size() << ": " << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, body);
    client->Close();
  }
}

TEST_F(StallTest, AProfileUploadAnsweredByteByByteIsTaken) {
  service_.Answer("POST", "/agent-api/v1/profile-slots/{slot}",
                  Trickling(Answer::Json(200, "{" + std::string(298, ' ') + "}"), 10ms, gate_));
  auto svc = NewAgentService(service_.url(), "server-id", "server-token", ClientWith(log_.logger(), 60s, 1s));
  ProfileRequest req;
  req.slot = "slot-1";
  req.collabToken = "env-1";
  req.signature = "SIG";
  req.queryString = "agentIds=a1&collabToken=env-1";
  req.serverIDs = {"a1"};
  req.body = "file-format: MoonquillProbe\n\nmain()//1 2 3 4 5\n";
  Error err = svc->PostProfile(req);
  EXPECT_FALSE(err) << err.message();
}

// A service that takes the whole request and never answers still ends the
// call: after the stall time, the answer time or the request's time-out,
// whichever is shortest, each grown by the time the body would take
// through the slowest buffering hop allowed for (20,000 bytes: 2 s).
TEST_F(StallTest, ANeverAnsweredRequestEndsWithinItsBoundPlusTheHopAllowance) {
  service_.Answer("POST", "/agent-api/v1/profile-slots/{slot}", Hanging(gate_));
  struct Case {
    Duration stall;
    Duration answer;
    Duration timeout;
    std::string error;
  };
  for (const Case& c : {
           Case{1s, 60s, Duration(0), "no byte moved for 3s: i/o timeout"},
           Case{60s, 1s, Duration(0), "no complete answer within 3s: i/o timeout"},
           Case{60s, 60s, 1s, "no complete answer within 3s: i/o timeout"},
       }) {
    auto client = ClientWith(log_.logger(), c.stall, c.answer);
    Request req;
    req.method = "POST";
    req.url = Shown("/agent-api/v1/profile-slots/s");
    req.body.assign(20000, 'x');
    req.timeout = c.timeout;
    req.sent_once = true;
    auto res = client->Do(req);
    ASSERT_FALSE(res.ok()) << c.error;
    EXPECT_TRUE(Is(res.error(), kTimeout));
    EXPECT_EQ(res.error().message(), "Post \"" + req.url + "\": " + c.error);
    client->Close();
  }
}

TEST_F(StallTest, TheClientServesAgainAfterAStall) {
  service_.Script("GET", "/x", {Hanging(gate_), Answer::Status(200)});
  auto client = ClientWith(log_.logger(), 1s);
  Request req;
  req.url = Shown("/x");
  ASSERT_FALSE(client->Do(req).ok());
  auto again = client->Do(req);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->status, 200);
}

// A server that reads a request body slowly, a little at a time, then
// answers 200: the upload takes longer than the stall time, with bytes
// moving all along. With `interim`, that text (an interim answer) goes out
// as soon as the request head is in. With `reads` false it never reads the
// body: after `interim` it sends one more header line every 100 ms.
class SlowReader {
 public:
  explicit SlowReader(std::string interim = "", bool reads = true) : interim_(std::move(interim)), reads_(reads) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 1);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SlowReader() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (int conn = conn_.load(); conn >= 0) ::shutdown(conn, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  size_t received() const { return received_; }

 private:
  void Serve() {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    conn_ = conn;
    std::string got;
    char buf[2048];
    size_t want = std::string::npos;
    while (want == std::string::npos || got.size() < want) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      size_t end = got.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        size_t at = got.find("Content-Length: ");
        if (at == std::string::npos) break;
        want = end + 4 + std::stoul(got.substr(at + 16));
        (void)::send(conn, interim_.data(), interim_.size(), MSG_NOSIGNAL);
        while (!reads_ && !stop_) {
          std::this_thread::sleep_for(100ms);
          if (::send(conn, "X-Wait: 1\r\n", 11, MSG_NOSIGNAL) <= 0) break;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    received_ = got.size();
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(conn);
  }

  const std::string interim_;
  const bool reads_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> conn_{-1};
  std::atomic<bool> stop_{false};
  std::atomic<size_t> received_{0};
  std::thread thread_;
};

TEST_F(StallTest, AnUploadIsNotCutWhileItsBytesMove) {
  SlowReader server;
  auto client = ClientWith(log_.logger(), 1s);
  Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/agent-api/v1/profile-slots/s";
  req.headers.emplace_back("Content-Type", "application/octet-stream");
  // At most 2 KiB per 5 ms read: the upload lasts more than 2.5 s, over
  // twice the stall time.
  req.body.assign(size_t{1} << 20, 'x');
  req.timeout = Duration(0);
  auto res = client->Do(req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_GT(server.received(), req.body.size());
}

// A profile upload of `bytes` to the server, sent once, with no time-out
// of its own.
Request UploadTo(const SlowReader& server, size_t bytes) {
  Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/agent-api/v1/profile-slots/s";
  req.body.assign(bytes, 'x');
  req.timeout = Duration(0);
  req.sent_once = true;
  return req;
}

// An interim answer that comes while the body still goes out is no part
// of the answer: the answer time starts once the service has the body.
TEST_F(StallTest, AnInterimAnswerDoesNotStartTheAnswerTime) {
  for (const char* interim : {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 102 Processing\r\n\r\n",
                              "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"}) {
    SlowReader server(interim);
    // The upload lasts more than 2.5 s, over twice the answer time.
    auto client = ClientWith(log_.logger(), 60s, 1s);
    const Request req = UploadTo(server, size_t{1} << 20);
    auto res = client->Do(req);
    ASSERT_TRUE(res.ok()) << interim << res.error().message();
    EXPECT_EQ(res->status, 200) << interim;
    EXPECT_GT(server.received(), req.body.size()) << interim;
    client->Close();
  }
}

// Nor does it move the transfer on: a service that sends interim header
// lines and takes no byte of the body stalls.
TEST_F(StallTest, InterimHeaderLinesAloneStall) {
  SlowReader server("HTTP/1.1 102 Processing\r\n", false);
  auto client = ClientWith(log_.logger(), 1s, 30s);
  const Request req = UploadTo(server, size_t{16} << 20);
  auto res = client->Do(req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.error(), kTimeout));
  EXPECT_EQ(res.error().message(), "Post \"" + req.url + "\": no byte moved for 1s: i/o timeout");
}

// Through a proxy the tunnel opens with the proxy's own answer ("200
// Connection established"); the answer time starts only once the service
// has the body, so an upload that the proxy passes on slowly, for longer
// than the answer time, is answered.
TEST_F(StallTest, AnUploadThroughAProxyTunnelIsNotCutByTheAnswerTime) {
  moonquill::testing::TempDir dir;
  auto certs = moonquill::testing::MakeTestCertificates(dir.path());
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  ServiceStandIn service(ServiceStandIn::Options{.cert = certs->proxied.cert, .key = certs->proxied.key});
  ASSERT_TRUE(service.Start().ok());
  service.Answer("POST", "/agent-api/v1/profile-slots/{slot}", Answer::Json(200, "{}"));
  // 4 KiB every 10 ms: a 1 MiB body takes more than 2.5 s, over twice the
  // answer time.
  moonquill::testing::ConnectProxy proxy(
      {.hosts = {{moonquill::testing::kProxiedServiceHost, service.port()}}, .chunk = 4096, .pause = 10ms});
  ASSERT_TRUE(proxy.Start().ok());
  const std::string host = std::string(moonquill::testing::kProxiedServiceHost) + ":" + std::to_string(service.port());

  struct Case {
    const char* name;
    size_t body;
  };
  for (const Case& c : {Case{"a body the proxy passes on for seconds", size_t{1} << 20}, Case{"a small body", 100}}) {
    TransportOptions o;
    o.connect_timeout = 5s;
    o.stall_timeout = 60s;
    o.answer_timeout = 1s;
    o.proxies = ProxyConfig("", proxy.url(), "");
    auto transport = std::make_shared<CurlTransport>(std::move(o));
    auto roots = std::make_shared<CertPool>();
    auto ca = moonquill::testing::ReadFile(certs->ca);
    ASSERT_TRUE(ca.ok());
    ASSERT_TRUE(roots->AppendCertsFromPEM(*ca));
    transport->SetRootPool(roots);
    auto client = NewClient("id", "sekrit-token", 5s, log_.logger(), transport);
    service.ClearRequests();
    Request req;
    req.method = "POST";
    req.url = "https://" + host + "/agent-api/v1/profile-slots/s";
    req.headers.emplace_back("Content-Type", "application/octet-stream");
    req.body.assign(c.body, 'x');
    req.timeout = Duration(0);
    req.sent_once = true;
    auto res = client->Do(req);
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().message();
    EXPECT_EQ(res->status, 200) << c.name;
    auto got = service.RequestsTo("POST", "/agent-api/v1/profile-slots/s");
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].body.size(), c.body) << c.name;
    client->Close();
  }
  EXPECT_EQ(proxy.Targets(), (std::vector<std::string>{host, host}));
}

// The service behind a proxy, over TLS through a tunnel or plain with the
// request forwarded; a client that reaches it with the given stall and
// answer times.
class ProxiedService {
 public:
  enum class Way { kTunnel, kPlain };

  ProxiedService(Way way, moonquill::testing::ConnectProxy::Options proxy) : way_(way) {
    auto certs = moonquill::testing::MakeTestCertificates(dir_.path());
    EXPECT_TRUE(certs.ok()) << certs.error().message();
    ServiceStandIn::Options options;
    if (way == Way::kTunnel && certs.ok()) options = {.cert = certs->proxied.cert, .key = certs->proxied.key};
    service_ = std::make_unique<ServiceStandIn>(options);
    EXPECT_FALSE(service_->Start());
    proxy.hosts = {{moonquill::testing::kProxiedServiceHost, service_->port()}};
    proxy_ = std::make_unique<moonquill::testing::ConnectProxy>(std::move(proxy));
    EXPECT_FALSE(proxy_->Start());
    if (certs.ok()) {
      auto ca = moonquill::testing::ReadFile(certs->ca);
      EXPECT_TRUE(ca.ok());
      if (ca.ok()) {
        EXPECT_TRUE(roots_->AppendCertsFromPEM(*ca));
      }
    }
  }

  const char* name() const { return way_ == Way::kTunnel ? "through a tunnel" : "forwarded"; }
  ServiceStandIn& service() { return *service_; }
  std::string url(const std::string& path) const {
    return std::string(way_ == Way::kTunnel ? "https://" : "http://") + moonquill::testing::kProxiedServiceHost +
           ":" + std::to_string(service_->port()) + path;
  }
  std::shared_ptr<Client> ClientWith(log::Logger& logger, Duration stall, Duration answer) const {
    TransportOptions o;
    o.connect_timeout = 5s;
    o.stall_timeout = stall;
    o.answer_timeout = answer;
    o.proxies = way_ == Way::kTunnel ? ProxyConfig("", proxy_->url(), "") : ProxyConfig(proxy_->url(), "", "");
    auto transport = std::make_shared<CurlTransport>(std::move(o));
    transport->SetRootPool(roots_);
    return NewClient("id", "sekrit-token", 5s, logger, transport);
  }

 private:
  Way way_;
  moonquill::testing::TempDir dir_;
  std::unique_ptr<ServiceStandIn> service_;
  std::unique_ptr<moonquill::testing::ConnectProxy> proxy_;
  std::shared_ptr<CertPool> roots_ = std::make_shared<CertPool>();
};

// A large answer that a proxy passes on slowly (the environments of an
// account on a slow line) is taken however long it lasts while its bytes
// move: neither the request's time-out nor the answer time cuts it.
TEST(ProxyStallTest, ASlowAnswerThroughAProxyIsTakenWhole) {
  // 40 KiB, 1 KiB every 50 ms: over 2 s, twice the bounds.
  const std::string body = "[" + std::string((40u << 10) - 2, ' ') + "]";
  log::CaptureLogger log;
  for (auto way : {ProxiedService::Way::kTunnel, ProxiedService::Way::kPlain}) {
    ProxiedService proxied(way, {.hosts = {}, .answer_chunk = 1024, .answer_pause = 50ms});
    proxied.service().Answer("GET", "/api/v1/collab-tokens", Answer::Json(200, body));
    proxied.service().Answer("POST", "/agent-api/v1/profile-slots/{slot}", Answer::Json(200, body));
    struct Case {
      const char* method;
      const char* path;
      Duration timeout;
    };
    for (const Case& c : {Case{"GET", "/api/v1/collab-tokens", 1s}, Case{"POST", "/agent-api/v1/profile-slots/s",
                                                                           Duration(0)}}) {
      auto client = proxied.ClientWith(log.logger(), 60s, 1s);
      Request req;
      req.method = c.method;
      req.url = proxied.url(c.path);
      if (req.method == "POST") req.body.assign(1000, 'x');
      req.timeout = c.timeout;
      auto res = client->Do(req);
      ASSERT_TRUE(res.ok()) << proxied.name() << " " << c.method << ": " << res.error().message();
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body.size(), body.size()) << proxied.name() << " " << c.method;
      client->Close();
    }
  }
}

// A proxy that takes the whole upload at once and passes it on slowly: the
// client has nothing left to send and sees nothing move for longer than the
// stall time and the answer time, while the proxy is still at work. The
// wait for the answer allows for it, by the body's size.
TEST(ProxyStallTest, AnUploadThatABufferingProxyPassesOnSlowlyIsAnswered) {
  // 200,000 bytes (an allowance of 20 s), 8 KiB every 100 ms: 2.5 s.
  log::CaptureLogger log;
  for (auto way : {ProxiedService::Way::kTunnel, ProxiedService::Way::kPlain}) {
    ProxiedService proxied(way, {.hosts = {}, .chunk = 8192, .pause = 100ms, .buffers = true});
    proxied.service().Answer("POST", "/agent-api/v1/profile-slots/{slot}", Answer::Json(200, "{}"));
    auto client = proxied.ClientWith(log.logger(), 1s, 1s);
    Request req;
    req.method = "POST";
    req.url = proxied.url("/agent-api/v1/profile-slots/s");
    req.headers.emplace_back("Content-Type", "application/octet-stream");
    req.body.assign(200000, 'x');
    req.timeout = Duration(0);
    req.sent_once = true;
    auto res = client->Do(req);
    ASSERT_TRUE(res.ok()) << proxied.name() << ": " << res.error().message();
    EXPECT_EQ(res->status, 200);
    auto got = proxied.service().RequestsTo("POST", "/agent-api/v1/profile-slots/s");
    ASSERT_EQ(got.size(), 1u) << proxied.name();
    EXPECT_EQ(got[0].body.size(), req.body.size()) << proxied.name();
    client->Close();
  }
}

using Piece = moonquill::testing::RawService::Piece;
using RawAnswer = moonquill::testing::RawService::Answer;

// Whether `res` is the failure `error` of a GET of `url`, or, with `error`
// empty, a whole answer of `body_size` bytes.
void ExpectOutcome(const Result<Response>& res, const std::string& url, const std::string& error, size_t body_size,
                   const char* name) {
  if (error.empty()) {
    ASSERT_TRUE(res.ok()) << name << ": " << res.error().message();
    EXPECT_EQ(res->status, 200) << name;
    EXPECT_EQ(res->body.size(), body_size) << name;
    return;
  }
  ASSERT_FALSE(res.ok()) << name;
  EXPECT_TRUE(Is(res.error(), kTimeout)) << name << ": " << res.error().message();
  EXPECT_EQ(res.error().message(), "Get \"" + url + "\": " + error) << name;
}

// Once the answer has begun, it must come at 1 kB/s or more over any
// stretch of the stall time, whatever part of it comes slowly; every byte
// counts as moving, so what comes slowly is not "no byte moved". An answer
// well above that pace is taken however long it lasts. The pieces come
// 50 ms or 100 ms apart, far inside the stall time of 3 s, so that only the
// pace can end them.
TEST(PaceTest, AnAnswerSlowerThanTheFloorEndsAndOneAboveItIsTaken) {
  const std::string ok_head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  const std::string chunked = ok_head + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string kilobyte(1024, 'k');
  struct Case {
    const char* name;
    RawAnswer answer;
    std::string error;  // empty: taken whole
    size_t body_size;
  };
  const Case cases[] = {
      {"a body a byte every 50 ms",
       {{ok_head + "Content-Length: 1000000\r\n\r\n"}, {.bytes = "x", .times = 1000000, .pause = 50ms}},
       "slower than 1 kB/s for 3s: i/o timeout", 0},
      {"a header line a byte every 50 ms",
       {{ok_head + "X-Slow: "}, {.bytes = "a", .times = 1000000, .pause = 50ms}},
       "slower than 1 kB/s for 3s: i/o timeout", 0},
      {"a chunk-size line's extension a byte every 50 ms",
       {{chunked + "5;ext="}, {.bytes = "e", .times = 1000000, .pause = 50ms}},
       "slower than 1 kB/s for 3s: i/o timeout", 0},
      // The answer has not begun: the answer time ends it, not the stall.
      {"a status line a byte every 50 ms",
       {{"HTTP/1.1 200"}, {.bytes = " ", .times = 1000000, .pause = 50ms}},
       "no complete answer within 6s: i/o timeout", 0},
      {"a body at 20 kB/s for twice the stall time",
       {{ok_head + "Content-Length: 122880\r\n\r\n"}, {.bytes = std::string(2048, 'x'), .times = 60, .pause = 100ms}},
       "", 122880},
      {"chunks of 1 KiB, their framing a byte at a time, at 20 kB/s",
       {{chunked},
        {.bytes = "4", .times = 1, .pause = 10ms},
        {.bytes = "00\r\n" + kilobyte + "\r\n4", .times = 119, .pause = 50ms},
        {.bytes = "00\r\n" + kilobyte + "\r\n0\r\n\r\n"}},
       "", 120 * 1024},
  };
  log::CaptureLogger log;
  for (const Case& c : cases) {
    moonquill::testing::RawService service({c.answer});
    ASSERT_FALSE(service.Start()) << c.name;
    auto client = ClientWith(log.logger(), 3s, 6s);
    Request req;
    req.url = service.url() + "/agent-api/v1/public-keys";
    req.timeout = Duration(0);
    ExpectOutcome(client->Do(req), req.url, c.error, c.body_size, c.name);
    client->Close();
  }
}

// A call and the redirects it follows are bounded as one call: neither the
// request's time-out nor the pace of the answer starts again with each hop.
// The first hop redirects at once; each hop after it alone keeps within
// its bounds.
TEST(PaceTest, ACallAndItsRedirectsAreBoundedAsOne) {
  const std::string redirect = "HTTP/1.1 302 Found\r\nLocation: /next\r\nConnection: close\r\n";
  struct Case {
    const char* name;
    RawAnswer hop;
    Duration stall;
    Duration timeout;
    std::string error;
  };
  const Case cases[] = {
      {"each hop answers after 600 ms",
       {{.bytes = "", .times = 1, .pause = 600ms}, {redirect + "Content-Length: 0\r\n\r\n"}},
       60s, 1s, "no complete answer within 1s: i/o timeout"},
      {"each hop's body trickles for 1.2 s",
       {{redirect + "Content-Length: 24\r\n\r\n"}, {.bytes = "x", .times = 24, .pause = 50ms}},
       2s, Duration(0), "slower than 1 kB/s for 2s: i/o timeout"},
  };
  log::CaptureLogger log;
  for (const Case& c : cases) {
    moonquill::testing::RawService service({{{redirect + "Content-Length: 0\r\n\r\n"}}, c.hop});
    ASSERT_FALSE(service.Start()) << c.name;
    auto client = ClientWith(log.logger(), c.stall);
    Request req;
    req.url = service.url() + "/agent-api/v1/public-keys";
    req.timeout = c.timeout;
    auto res = client->Do(req);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_TRUE(Is(res.error(), kTimeout)) << c.name << ": " << res.error().message();
    EXPECT_EQ(res.error().message(), "Get \"" + service.url() + "/next\": " + c.error) << c.name;
    EXPECT_LT(service.requests(), 1u + kMaxRedirects) << c.name;
    client->Close();
  }
}

// A redirect's own answer does not begin the answer of the hop after it:
// an upload sent again after a 307 or a 308 waits for its answer as the
// first sending would, with the allowance for its body (100,000 bytes:
// 10 s, here over the stall and answer times of 1 s), and the 1 kB/s floor
// starts with the answer of the hop that answers. The service takes each
// body whole, then answers after 3 s.
TEST(PaceTest, ARedirectedUploadKeepsItsAllowanceAndTheFloorStartsWithItsAnswer) {
  auto redirect = [](const char* status, const char* to) {
    return RawAnswer{{std::string("HTTP/1.1 ") + status + "\r\nLocation: " + to +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}};
  };
  const Piece wait{.bytes = "", .times = 1, .pause = 3000ms};
  const RawAnswer answer = {wait, {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"}};
  const RawAnswer dripping = {{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n"},
                              {.bytes = " ", .times = 1000, .pause = 100ms}};
  struct Case {
    const char* name;
    std::vector<RawAnswer> hops;
    const char* last_path;
    std::string error;  // empty: answered
  };
  const Case cases[] = {
      {"not redirected", {answer}, "/agent-api/v1/profile-slots/s", ""},
      {"after a 307", {redirect("307 Temporary Redirect", "/next"), answer}, "/next", ""},
      {"after a 308", {redirect("308 Permanent Redirect", "/next"), answer}, "/next", ""},
      {"after two 307s", {redirect("307 Temporary Redirect", "/a"), redirect("307 Temporary Redirect", "/next"), answer},
       "/next", ""},
      {"after a 307, an answer under the floor", {redirect("307 Temporary Redirect", "/next"), dripping}, "/next",
       "slower than 1 kB/s for 1s: i/o timeout"},
  };
  log::CaptureLogger log;
  for (const Case& c : cases) {
    moonquill::testing::RawService service(c.hops);
    ASSERT_FALSE(service.Start()) << c.name;
    auto client = ClientWith(log.logger(), 1s, 1s);
    Request req;
    req.method = "POST";
    req.url = service.url() + "/agent-api/v1/profile-slots/s";
    req.body.assign(100000, 'x');
    req.timeout = Duration(0);
    req.sent_once = true;
    auto res = client->Do(req);
    if (c.error.empty()) {
      ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().message();
      EXPECT_EQ(res->status, 200) << c.name;
      EXPECT_EQ(res->body, "{}") << c.name;
    } else {
      ASSERT_FALSE(res.ok()) << c.name;
      EXPECT_TRUE(Is(res.error(), kTimeout)) << c.name << ": " << res.error().message();
      EXPECT_EQ(res.error().message(), "Post \"" + service.url() + c.last_path + "\": " + c.error) << c.name;
    }
    EXPECT_EQ(service.requests(), c.hops.size()) << c.name;
    client->Close();
  }
}

TEST(AnswerTimeTest, HopAllowanceGrowsWithTheBody) {
  struct Case {
    size_t bytes;
    Duration allowance;
  };
  for (const Case& c : {Case{0, 0s}, Case{9, 0s}, Case{9999, 0s}, Case{10000, 1s}, Case{19999, 1s},
                        Case{950000, 95s}, Case{1 << 20, 104s}}) {
    EXPECT_EQ(HopAllowanceFor(c.bytes), c.allowance) << c.bytes;
  }
}

TEST(AnswerTimeTest, NeverShorterThanTheStallTime) {
  struct Case {
    Duration stall;
    Duration answer;
  };
  for (const Case& c : {Case{60s, 60s}, Case{5min, 5min}, Case{1s, 60s}, Case{Duration(0), Duration(0)}}) {
    EXPECT_EQ(AnswerTimeFor(c.stall), c.answer) << FormatDuration(c.stall);
  }
}

}  // namespace
}  // namespace moonquill::agent::http
