#include "agent/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/http/curl_transport.h"
#include "testing/fault_answers.h"
#include "testing/service_standin.h"
#include "testing/temp_dir.h"

namespace moonquill::agent::http {
namespace {

using namespace std::chrono_literals;
using moonquill::testing::Answer;
using moonquill::testing::Gate;
using moonquill::testing::kHostileShown;
using moonquill::testing::ServiceStandIn;

// Tests reach only loopback; proxies from the machine's environment do not
// apply to it anyway, but keep them out entirely.
TransportOptions Direct() {
  TransportOptions o;
  o.connect_timeout = 5s;
  o.proxies = ProxyConfig();
  return o;
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GlobalInit(); }
  void SetUp() override { ASSERT_TRUE(service_.Start().ok()); }

  std::shared_ptr<Client> MakeClient(std::string user = "id", std::string password = "token") {
    return NewClient(std::move(user), std::move(password), 5s, log_.logger(),
                     std::make_shared<CurlTransport>(Direct()));
  }
  Request Get(std::string path) {
    Request r;
    r.url = service_.url() + path;
    return r;
  }

  ServiceStandIn service_;
  log::CaptureLogger log_;
};

TEST_F(ClientTest, EmptyCredentialsStillSendBasicAuth) {
  service_.Answer("GET", "/api/v1/me", Answer::Status(200));
  auto client = MakeClient("", "");
  ASSERT_TRUE(client->Do(Get("/api/v1/me")).ok());
  auto log = service_.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Header("Authorization"), "Basic Og==");
}

TEST_F(ClientTest, DefaultHeadersOnlyWhenAbsent) {
  service_.Answer("GET", "/a", Answer::Status(200));
  service_.Answer("POST", "/b", Answer::Status(201));
  auto client = MakeClient();
  ASSERT_TRUE(client->Do(Get("/a")).ok());

  SetDefaultUserAgent("Moonquill Test/1.0");
  Request post = Get("/b");
  post.method = "POST";
  post.body = "--x--\r\n";
  post.headers = {{"Content-Type", "multipart/form-data; boundary=x"}, {"X-Moonquill-Agent", "s:t"}};
  post.SetBasicAuth("probe", "secret");
  auto res = client->Do(post);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 201);
  SetDefaultUserAgent("MoonquillAgent");

  auto log = service_.Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(log[0].Header("User-Agent"), "MoonquillAgent");
  EXPECT_EQ(log[0].BasicAuth(), std::make_pair(std::string("id"), std::string("token")));
  EXPECT_FALSE(log[0].HasHeader("Expect"));
  EXPECT_FALSE(log[0].HasHeader("Accept-Encoding"));
  EXPECT_FALSE(log[0].HasHeader("Accept"));

  EXPECT_EQ(log[1].Header("Content-Type"), "multipart/form-data; boundary=x");
  EXPECT_EQ(log[1].Header("User-Agent"), "Moonquill Test/1.0");
  EXPECT_EQ(log[1].BasicAuth(), std::make_pair(std::string("probe"), std::string("secret")));
  EXPECT_EQ(log[1].Header("X-Moonquill-Agent"), "s:t");
  EXPECT_EQ(log[1].body, "--x--\r\n");
  EXPECT_EQ(log[1].Header("Content-Length"), "7");
  EXPECT_FALSE(log[1].HasHeader("Expect"));
}

// An error answer whose message would drive the terminal that shows it.
constexpr char kHostileAnswer[] =
    R"({"message":"\u001b]0;PWN\u0007\u001b[2J\u001b[31mEVIL\rFAKE\u0000END\nSECONDLINE"})";

TEST_F(ClientTest, StatusTable) {
  struct Case {
    int status;
    std::string body;
    const Error* want;  // nullptr: a new error with `text`
    std::string text;
    std::string logged;
  };
  std::vector<Case> cases = {
      {401, R"({"message": "bad token"})", &ErrCredentialsRejected, "The Moonquill API rejected your credentials.",
       "ERROR: The Moonquill API answered with a 401 HTTP error (bad token)\n"},
      {403, R"({"Message": "forbidden"})", &ErrCredentialsRejected, "The Moonquill API rejected your credentials.",
       "ERROR: The Moonquill API answered with a 403 HTTP error (forbidden)\n"},
      {404, R"({"message": "never read"})", &ErrNotFound, "The Moonquill API answered with an error 404.",
       "DEBUG: The Moonquill API answered with a 404 HTTP error\n"},
      {413, "", &ErrPayloadTooBig, "The Moonquill API rejected your payload because it's too big.",
       "ERROR: The Moonquill API answered with a 413 HTTP error ()\n"},
      {429, "{}", &ErrRateLimitReached, "The Moonquill API rate limit reached.",
       "ERROR: The Moonquill API answered with a 429 HTTP error ()\n"},
      {500, "oops", &ErrServerError,
       "The Moonquill API responded with an error 500. Our engineers are looking into that.",
       "ERROR: The Moonquill API answered with a 500 HTTP error ()\n"},
      {502, "", &ErrUnavailable, "The Moonquill API is currently unavailable.",
       "ERROR: The Moonquill API answered with a 502 HTTP error ()\n"},
      {503, "", &ErrUnavailable, "The Moonquill API is currently unavailable.",
       "ERROR: The Moonquill API answered with a 503 HTTP error ()\n"},
      {504, "", &ErrUnavailable, "The Moonquill API is currently unavailable.",
       "ERROR: The Moonquill API answered with a 504 HTTP error ()\n"},
      {418, R"({"message": "no"})", nullptr, "The Moonquill API answered with a 418 HTTP error (no)",
       "ERROR: The Moonquill API answered with a 418 HTTP error (no)\n"},
      {418, "not json", nullptr, "The Moonquill API answered with a 418 HTTP error ()",
       "ERROR: The Moonquill API answered with a 418 HTTP error ()\n"},
      {304, "", nullptr, "The Moonquill API answered with a 304 HTTP error ()",
       "ERROR: The Moonquill API answered with a 304 HTTP error ()\n"},
      // The service's message is shown, never obeyed, by the terminal.
      {418, kHostileAnswer, nullptr,
       std::string("The Moonquill API answered with a 418 HTTP error (") + kHostileShown + ")",
       std::string("ERROR: The Moonquill API answered with a 418 HTTP error (") + kHostileShown + ")\n"},
      {401, kHostileAnswer, &ErrCredentialsRejected, "The Moonquill API rejected your credentials.",
       std::string("ERROR: The Moonquill API answered with a 401 HTTP error (") + kHostileShown + ")\n"},
      {400, R"({"message": "caf\u00e9 \\ \"quoted\" \u20ac"})", nullptr,
       "The Moonquill API answered with a 400 HTTP error (caf\xC3\xA9 \\ \"quoted\" \xE2\x82\xAC)",
       "ERROR: The Moonquill API answered with a 400 HTTP error (caf\xC3\xA9 \\ \"quoted\" \xE2\x82\xAC)\n"},
  };
  auto client = MakeClient();
  for (const Case& c : cases) {
    service_.Answer("GET", "/status", Answer::Json(c.status, c.body));
    log_.clear();
    auto res = client->Do(Get("/status"));
    ASSERT_FALSE(res.ok()) << c.status;
    if (c.want) {
      EXPECT_TRUE(res.error().SameAs(*c.want)) << c.status;
    }
    EXPECT_EQ(res.error().message(), c.text) << c.status;
    EXPECT_EQ(log_.str(), "DEBUG: Sending request GET " + service_.url() + "/status\n" + c.logged) << c.status;
  }
  service_.Answer("GET", "/status", Answer::Status(204));
  auto ok = client->Do(Get("/status"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status, 204);
}

// A clock the test moves.
class ManualClock final : public Clock {
 public:
  SystemTime Now() const override { return SystemTime(std::chrono::seconds(now_.load())); }
  void Set(int64_t s) { now_ = s; }

 private:
  std::atomic<int64_t> now_{1700000000};
};

TEST_F(ClientTest, LimiterRefusesWithoutSendingAndRecovers) {
  ManualClock clock;
  auto rt = std::make_unique<RoundTripper>("id", "token", std::make_shared<CurlTransport>(Direct()), clock);
  Client client(std::move(rt), 5s, log_.logger());
  service_.Script("GET", "/keys", {Answer::Status(200).WithRateLimit(100, 0, 1700000060), Answer::Status(200)});

  ASSERT_TRUE(client.Do(Get("/keys")).ok());
  auto refused = client.Do(Get("/keys"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), ErrRateLimitedByAgent));
  EXPECT_EQ(refused.error().message(), "Get \"" + service_.url() + "/keys\": Rate limited by Agent");
  EXPECT_EQ(service_.RequestCount(), 1u);

  clock.Set(1700000061);  // the announced window is over
  ASSERT_TRUE(client.Do(Get("/keys")).ok());
  EXPECT_EQ(service_.RequestCount(), 2u);
  // That answer carried no limits: the limiter is back to unknown ones.
  EXPECT_EQ(client.round_tripper().limiter().Limit(), -1);
}

TEST_F(ClientTest, SameOriginRedirectsAreFollowed) {
  service_.Answer("POST", "/old", Answer::Status(303).WithHeader("Location", "/new?x=1"));
  service_.Answer("GET", "/new", Answer::Json(200, "{}"));
  service_.Answer("PUT", "/keep", Answer::Status(307).WithHeader("Location", service_.url() + "/kept"));
  service_.Answer("PUT", "/kept", Answer::Status(204));
  auto client = MakeClient();

  Request post = Get("/old");
  post.method = "POST";
  post.body = "{\"a\":1}";
  auto res = client->Do(post);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);

  Request put = Get("/keep");
  put.method = "PUT";
  put.body = "body";
  ASSERT_TRUE(client->Do(put).ok());

  auto log = service_.Requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].target, "/new?x=1");
  EXPECT_EQ(log[1].body, "");
  EXPECT_EQ(log[1].BasicAuth().first, "id");
  EXPECT_EQ(log[3].method, "PUT");
  EXPECT_EQ(log[3].body, "body");
}

TEST_F(ClientTest, RedirectToAnotherOriginIsRefusedWithoutLeaking) {
  ServiceStandIn other;
  ASSERT_TRUE(other.Start().ok());
  other.Answer("GET", "/steal", Answer::Status(200));
  service_.Answer("GET", "/go", Answer::Status(302).WithHeader("Location", other.url() + "/steal"));
  auto client = MakeClient();
  Request req = Get("/go");
  req.headers.emplace_back("X-Moonquill-Agent", "server:token");
  auto res = client->Do(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "Get \"" + other.url() + "/steal\": redirect to another origin refused");
  EXPECT_EQ(other.RequestCount(), 0u);
  EXPECT_NE(log_.str().find("ERROR: Error sending request to Moonquill API: Get"), std::string::npos);
}

TEST_F(ClientTest, AtMostTenRedirects) {
  service_.Route("GET", "/loop/{n}", [](const moonquill::testing::Request& r) {
    return Answer::Status(302).WithHeader("Location", std::to_string(std::stoi(r.params.at("n")) + 1));
  });
  auto client = MakeClient();
  auto res = client->Do(Get("/loop/0"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "Get \"" + service_.url() + "/loop/11\": stopped after 10 redirects");
  EXPECT_EQ(service_.RequestCount(), 11u);
}

TEST_F(ClientTest, LogLinesAndErrorsCarryNoSecrets) {
  auto client = MakeClient("id", "sekrit-token");
  service_.Answer("GET", "/x", Answer::Message(500, "down"));
  std::string url = service_.url();
  Request req;
  req.url = "http://user:pa55word@" + url.substr(std::string("http://").size()) + "/x";
  (void)client->Do(req);
  Request refused;
  refused.url = "http://user:pa55word@127.0.0.1:1/x";
  auto res = client->Do(refused);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message().find("pa55word"), std::string::npos) << res.error().message();
  std::string logged = log_.str();
  EXPECT_NE(logged.find("Sending request GET " + url + "/x"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("pa55word"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("sekrit"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Authorization"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Basic "), std::string::npos) << logged;
  // The URL's own credentials are not sent either: the client's are.
  EXPECT_EQ(service_.Requests().at(0).BasicAuth().first, "id");
}

TEST_F(ClientTest, SendFailureNamesMethodAndUrl) {
  auto client = MakeClient();
  Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:1/agent-api/v1/profile-slots/x";
  auto res = client->Do(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message().rfind("Post \"http://127.0.0.1:1/agent-api/v1/profile-slots/x\": ", 0), 0u)
      << res.error().message();
}

// A transport that fails with a text of its own choosing, as one naming
// what a service or a proxy sent would.
class FailingTransport : public Transport {
 public:
  explicit FailingTransport(std::string text) : text_(std::move(text)) {}
  Result<Response> RoundTrip(const Request&) override { return Error(text_); }

 private:
  std::string text_;
};

TEST_F(ClientTest, ASendFailuresTextIsShownWithItsControlsVisible) {
  struct Case {
    std::string cause;
    std::string shown;
  };
  const Case cases[] = {
      {moonquill::testing::kHostileText, kHostileShown},
      {"Could not resolve host: a\x1b[2J\xC2\x9B.test", R"(Could not resolve host: a\x1b[2J\u009b.test)"},
      {"Failed to connect to 127.0.0.1 port 1: Connection refused",
       "Failed to connect to 127.0.0.1 port 1: Connection refused"},
  };
  for (const Case& c : cases) {
    log::CaptureLogger log;
    auto client = NewClient("id", "token", 5s, log.logger(), std::make_shared<FailingTransport>(c.cause));
    Request req;
    req.url = "http://127.0.0.1:1/x";
    auto res = client->Do(req);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), "Get \"http://127.0.0.1:1/x\": " + c.shown);
    EXPECT_NE(log.str().find("Error sending request to Moonquill API: Get \"http://127.0.0.1:1/x\": " + c.shown),
              std::string::npos)
        << log.str();
  }
}

TEST_F(ClientTest, HeaderTextCannotStartAnotherHeader) {
  service_.Answer("GET", "/x", Answer::Status(200));
  auto client = MakeClient();
  Request req = Get("/x");
  req.headers.emplace_back("X-Moonquill-Agent", "a\r\nX-Injected: 1");
  auto res = client->Do(req);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("invalid header field value for \"X-Moonquill-Agent\""), std::string::npos);
  EXPECT_EQ(service_.RequestCount(), 0u);
}

TEST_F(ClientTest, ConnectionsAreKeptUnlessAFreshOneIsAsked) {
  service_.Answer("GET", "/x", Answer::Status(200));
  service_.Answer("POST", "/upload", Answer::Status(200));
  auto client = MakeClient();
  ASSERT_TRUE(client->Do(Get("/x")).ok());
  ASSERT_TRUE(client->Do(Get("/x")).ok());
  Request post = Get("/upload");
  post.method = "POST";
  post.fresh_connection = true;
  ASSERT_TRUE(client->Do(post).ok());
  auto log = service_.Requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].remote_port, log[1].remote_port);
  EXPECT_NE(log[1].remote_port, log[2].remote_port);
}

TEST_F(ClientTest, CloseWaitsForTheCallInFlight) {
  auto gate = std::make_shared<Gate>();
  service_.Answer("GET", "/slow", Answer::Status(200).HeldBy(gate));
  auto client = MakeClient();
  std::atomic<int> status{0};
  std::atomic<bool> closed{false};
  std::thread call([&] {
    auto res = client->Do(Get("/slow"));
    status = res.ok() ? res->status : -1;
  });
  ASSERT_TRUE(service_.WaitForRequests(1));
  std::thread closer([&] {
    client->Close();
    closed = true;
  });
  // The answer is held, so the call cannot have returned, nor Close.
  EXPECT_EQ(status.load(), 0);
  EXPECT_FALSE(closed.load());
  gate->Open();
  closer.join();
  EXPECT_EQ(status.load(), 200);
  EXPECT_TRUE(closed.load());
  call.join();
}

TEST(ClientThreadsTest, ClientsLeaveNoThreadBehind) {
  GlobalInit();
  log::CaptureLogger log_;
  // One client first: the first thread a process starts can bring a
  // run-time thread of its own (ThreadSanitizer's), which stays.
  NewClient("id", "token", 1s, log_.logger())->Close();
  int before = moonquill::testing::ThreadCount();
  for (int i = 0; i < 1000; ++i) {
    auto client = NewClient("id", "token", 1s, log_.logger());
    client->Close();
  }
  for (int i = 0; i < 10; ++i) {
    auto client = NewClient("id", "token", 1s, log_.logger());  // closed by its destructor
  }
  EXPECT_EQ(moonquill::testing::ThreadCount(), before);
}

TEST(ExtractMaxAgeTest, Table) {
  struct Case {
    std::string header;
    Duration want;
  };
  std::vector<Case> cases = {
      {"max-age=60", 60s},
      {"max-age=0", 0s},
      {"max-age=100000", 24h},
      {"max-age=86400", 24h},
      {"max-age=abc", 0s},
      {"max-age=\"60\"", 0s},
      {"max-age = 60", 0s},
      {"no-cache, max-age=30, max-age=90", 90s},
      {"MAX-AGE=5", 5s},
      {"max-age=-5", 0s},
      {"max-age=99999999999999999999", 24h},
      {"", 0s},
      {"public", 0s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extractMaxAge({{"cache-control", c.header}}), c.want) << c.header;
  }
  EXPECT_EQ(extractMaxAge({}), 0s);
  EXPECT_EQ(extractMaxAge({{"Cache-Control", "max-age=7"}, {"Cache-Control", "max-age=9"}}), 7s);
}

}  // namespace
}  // namespace moonquill::agent::http
