#include "agent/cli/curl_output.h"

#include <gtest/gtest.h>

#include "agent/log/log.h"
#include "testing/temp_dir.h"

namespace moonquill::agent::cli {
namespace {

using namespace std::chrono_literals;

// What curl 7.88 writes to standard error with -s -S -v for one exchange.
std::string Verbose(std::string_view response_lines) {
  return std::string(
             "*   Trying 127.0.0.1:8080...\n"
             "* Connected to 127.0.0.1 (127.0.0.1) port 8080 (#0)\n"
             "> GET /page HTTP/1.1\r\n"
             "> Host: 127.0.0.1:8080\r\n"
             "> User-Agent: curl/7.88.1\r\n"
             "> Accept: */*\r\n"
             "> X-Moonquill-Query: a=1&signature=s&aggreg_samples=3\r\n"
             "> \r\n") +
         std::string(response_lines) + "{ [5 bytes data]\n* Connection #0 to host 127.0.0.1 left intact\n";
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

TEST(CurlArgs, SamplingAndTimingLists) {
  StringList user{"curl", "http://127.0.0.1:1/", "-X", "POST"};
  EXPECT_EQ(getCurlArgs(user, "a=1&signature=s", 3),
            (StringList{"curl", "-H", "X-Moonquill-Query: a=1&signature=s&aggreg_samples=3", "-s", "-S", "-v",
                        "http://127.0.0.1:1/", "-X", "POST"}));
  EXPECT_EQ(getCurlArgs(user, "q", 0)[2], "X-Moonquill-Query: q&aggreg_samples=0");
  EXPECT_EQ(curlPreflightArgs(user), (StringList{"curl", "-s", "-S", "-v", "-w", "total_time: %{time_total}s\n",
                                                 "http://127.0.0.1:1/", "-X", "POST"}));
}

TEST(ReadCurlOutput, FirstRequestAndItsResponse) {
  log::CaptureLogger logs;
  auto ex = readCurlOutput(Verbose("< HTTP/1.1 200 OK\r\n"
                                   "< Content-Type: text/html\r\n"
                                   "< X-Moonquill-Response: continue=true&progress=33\r\n"
                                   "< \r\n"),
                           logs.logger());
  ASSERT_TRUE(ex.ok()) << ex.error().message();
  EXPECT_EQ(ex->request.Method, "GET");
  EXPECT_EQ(ex->request.RequestURI, "/page");
  EXPECT_EQ(ex->request.Header.Get("x-moonquill-query"), "a=1&signature=s&aggreg_samples=3");
  EXPECT_EQ(ex->response.StatusCode, 200);
  EXPECT_EQ(ex->response.Header.Get("X-Moonquill-Response"), "continue=true&progress=33");
}

TEST(ReadCurlOutput, TheLastStatusLineWinsAndALaterRequestIsIgnored) {
  log::CaptureLogger logs;
  auto ex = readCurlOutput(Verbose("< HTTP/1.1 100 Continue\n"
                                   "< \n"
                                   "< HTTP/1.1 302 Found\n"
                                   "< Location: /next\n"
                                   "< X-Moonquill-Response: continue=false\n"
                                   "< \n"
                                   "* Issue another request to this URL: 'http://127.0.0.1:8080/next'\n"
                                   "> GET /next HTTP/1.1\n"
                                   "> Host: 127.0.0.1:8080\n"
                                   "> \n"
                                   "< HTTP/1.1 200 OK\n"
                                   "< X-Moonquill-Error: 1 from the second page\n"
                                   "< \n"),
                           logs.logger());
  ASSERT_TRUE(ex.ok()) << ex.error().message();
  EXPECT_EQ(ex->response.StatusCode, 302);
  EXPECT_FALSE(ex->response.Header.Has("X-Moonquill-Error"));
  EXPECT_EQ(ex->response.Header.Get("location"), "/next");
}

TEST(ReadCurlOutput, HttpTwoBlocks) {
  log::CaptureLogger logs;
  auto ex = readCurlOutput(
      "> GET / HTTP/2\r\n> Host: 127.0.0.1\r\n> \r\n< HTTP/2 200 \r\n< x-moonquill-response: continue=false\r\n< \r\n",
      logs.logger());
  ASSERT_TRUE(ex.ok()) << ex.error().message();
  EXPECT_EQ(ex->request.ProtoMajor, 2);
  EXPECT_EQ(ex->response.ProtoMajor, 2);
  EXPECT_EQ(ex->response.StatusCode, 200);
  EXPECT_EQ(ex->response.Header.Get("X-Moonquill-Response"), "continue=false");
}

// What the real curl wrote for an https page through a proxy that opened
// a tunnel for it (testdata/curl_proxy/make_fixtures.sh made the files):
// the proxy's CONNECT exchange comes first, with a 407 and a CONNECT with
// credentials when the proxy asks for them. The page's exchange is read.
TEST(ReadCurlOutput, AProxysTunnelIsPassedOver) {
  struct Case {
    std::string fixture;
    std::string uri;
    int status;
    std::string response;  // the page's X-Moonquill-Response
  };
  for (const Case& tc : {
           Case{"squid_connect", "/", 200, "continue=true&progress=50&wait=0"},
           Case{"squid_407_then_auth", "/", 200, "continue=true&progress=50&wait=0"},
           Case{"squid_connect_http2", "/", 200, "continue=true&progress=50&wait=0"},
           // The first page's answer, not the second tunnel's nor its page's.
           Case{"squid_connect_redirect", "/moved", 302, "continue=false"},
           Case{"tinyproxy_connect_from_environment", "/", 200, "continue=true&progress=50&wait=0"},
           // The proxy closes after its 407: curl connects again.
           Case{"tinyproxy_407_then_auth", "/", 200, "continue=true&progress=50&wait=0"},
       }) {
    auto text = moonquill::testing::ReadFile(std::string(CLI_TESTDATA_DIR) + "/curl_proxy/" + tc.fixture + ".txt");
    ASSERT_TRUE(text.ok()) << tc.fixture;
    log::CaptureLogger logs;
    auto ex = readCurlOutput(*text, logs.logger());
    ASSERT_TRUE(ex.ok()) << tc.fixture << ": " << ex.error().message();
    EXPECT_EQ(ex->request.Method, "GET") << tc.fixture;
    EXPECT_EQ(ex->request.RequestURI, tc.uri) << tc.fixture;
    EXPECT_EQ(ex->request.Header.Get("X-Moonquill-Query"), "agentIds=server-1&signature=abc&aggreg_samples=2")
        << tc.fixture;
    EXPECT_FALSE(ex->request.Header.Has("Proxy-Authorization")) << tc.fixture;
    EXPECT_EQ(ex->response.StatusCode, tc.status) << tc.fixture;
    EXPECT_EQ(ex->response.Header.Get("X-Moonquill-Response"), tc.response) << tc.fixture;
  }
}

std::string Fixture(const std::string& name) {
  return moonquill::testing::ReadFile(std::string(CLI_TESTDATA_DIR) + "/curl_proxy/" + name + ".txt").value_or("");
}

// What the real curl wrote for an http page through a proxy that asks for
// credentials (testdata/curl_proxy/make_fixtures.sh): the proxy answered
// the page's own request 407, and curl sent the same request again with
// them, on the same connection (squid) or on a new one over HTTP/1.0
// (tinyproxy). The page's answer to the second one is read.
TEST(ReadCurlOutput, ARequestAnswered407ThatCurlSendsAgainIsPassedOver) {
  for (std::string fixture : {"squid_407_then_auth_plain", "squid_407_then_auth_plain_from_environment",
                              "tinyproxy_407_then_auth_plain"}) {
    std::string text = Fixture(fixture);
    ASSERT_NE(text.find(" 407 Proxy Authentication Required\r\n"), std::string::npos)
        << fixture << ": the fixture shows the 407";
    log::CaptureLogger logs;
    auto ex = readCurlOutput(text, logs.logger());
    ASSERT_TRUE(ex.ok()) << fixture << ": " << ex.error().message();
    EXPECT_EQ(ex->request.Method, "GET") << fixture;
    EXPECT_TRUE(ex->request.RequestURI.starts_with("http://localhost:")) << ex->request.RequestURI;
    EXPECT_TRUE(ex->request.Header.Has("Proxy-Authorization")) << fixture << ": the request sent again";
    EXPECT_EQ(ex->request.Header.Get("X-Moonquill-Query"), "agentIds=server-1&signature=abc&aggreg_samples=2")
        << fixture;
    EXPECT_EQ(ex->response.StatusCode, 200) << fixture;
    EXPECT_EQ(ex->response.Header.Get("X-Moonquill-Response"), "continue=true&progress=50&wait=0") << fixture;
  }
}

// Only a 407 that curl follows with the same request is passed over: a
// 407 that curl gives up on, another answer followed by the same request,
// or a 407 followed by another request is read as the exchange.
TEST(ReadCurlOutput, OtherAnswersBeforeARepeatedRequestAreTheExchange) {
  struct Case {
    std::string name;
    std::string text;
    int status;
  };
  const std::string get = "> GET http://page.test/a HTTP/1.1\n> Host: page.test\n> \n";
  const std::string page = "< HTTP/1.1 200 OK\n< X-Moonquill-Response: continue=false\n< \n";
  for (const Case& tc : {
           Case{"407 alone", get + "< HTTP/1.1 407 Proxy Authentication Required\n< \n", 407},
           Case{"407, then another page",
                get + "< HTTP/1.1 407 Proxy Authentication Required\n< \n> GET http://page.test/b HTTP/1.1\n> \n" +
                    page,
                407},
           Case{"401, then the same", get + "< HTTP/1.1 401 Unauthorized\n< \n" + get + page, 401},
           Case{"407, then the same", get + "< HTTP/1.1 407 Proxy Authentication Required\n< \n" + get + page, 200},
           Case{"100 and 407, then the same",
                get + "< HTTP/1.1 100 Continue\n< \n< HTTP/1.1 407 Proxy Authentication Required\n< \n" + get + page,
                200},
       }) {
    log::CaptureLogger logs;
    auto ex = readCurlOutput(tc.text, logs.logger());
    ASSERT_TRUE(ex.ok()) << tc.name << ": " << ex.error().message();
    EXPECT_EQ(ex->response.StatusCode, tc.status) << tc.name;
  }
}

// What the real curl wrote for a page that wants credentials, given them
// with --anyauth (testdata/curl_proxy/make_fixtures.sh): curl asked
// without them, the page answered 401, and curl sent the same request
// again with an Authorization header. The page's answer to that one is
// read; when the page refuses the password too, its second 401 is.
TEST(ReadCurlOutput, ARequestAnswered401ThatCurlSendsAgainWithCredentialsIsPassedOver) {
  struct Case {
    std::string fixture;
    int status;
    std::string response;  // the page's X-Moonquill-Response
  };
  for (const Case& tc : {
           Case{"anyauth_401_then_auth_plain", 200, "continue=true&progress=50&wait=0"},
           Case{"h2_anyauth_401_then_auth", 200, "continue=true&progress=50&wait=0"},
           Case{"h2_anyauth_401_refused", 401, ""},
       }) {
    std::string text = Fixture(tc.fixture);
    ASSERT_NE(text.find(" 401"), std::string::npos) << tc.fixture << ": the fixture shows the 401";
    log::CaptureLogger logs;
    auto ex = readCurlOutput(text, logs.logger());
    ASSERT_TRUE(ex.ok()) << tc.fixture << ": " << ex.error().message();
    EXPECT_EQ(ex->request.Method, "GET") << tc.fixture;
    EXPECT_EQ(ex->request.RequestURI, "/private") << tc.fixture;
    EXPECT_TRUE(ex->request.Header.Has("Authorization")) << tc.fixture << ": the request sent again";
    EXPECT_EQ(ex->response.StatusCode, tc.status) << tc.fixture;
    EXPECT_EQ(ex->response.Header.Get("X-Moonquill-Response"), tc.response) << tc.fixture;
  }
}

// A 401 is passed over only when curl sends the same method and target
// again with an Authorization header, as many times as the scheme's
// handshake takes (NTLM: a first message, the page's challenge, a third
// message); anything else after a 401 leaves it the exchange.
TEST(ReadCurlOutput, A401IsTheExchangeUnlessCurlAnswersItWithCredentials) {
  struct Case {
    std::string name;
    std::string text;
    int status;
  };
  const std::string get = "> GET /a HTTP/1.1\n> Host: page.test\n";
  const std::string ask = "< HTTP/1.1 401 Unauthorized\n< WWW-Authenticate: Digest realm=\"p\", nonce=\"n\"\n< \n";
  const std::string page = "< HTTP/1.1 200 OK\n< X-Moonquill-Response: continue=false\n< \n";
  const std::string with = "> Authorization: Digest username=\"u\", response=\"r\"\n";
  for (const Case& tc : {
           Case{"401 alone", get + "> \n" + ask, 401},
           Case{"401, then the same with credentials", get + "> \n" + ask + get + with + "> \n" + page, 200},
           Case{"401, then the same with credentials, lower-case",
                get + "> \n" + ask + get + "> authorization: Basic dTpw\n> \n" + page, 200},
           Case{"401, then the same without credentials", get + "> \n" + ask + get + "> \n" + page, 401},
           Case{"401, then the same with a proxy's credentials",
                get + "> \n" + ask + get + "> Proxy-Authorization: Basic dTpw\n> \n" + page, 401},
           Case{"401, then another target with credentials",
                get + "> \n" + ask + "> GET /b HTTP/1.1\n" + with + "> \n" + page, 401},
           Case{"401, then another method with credentials",
                get + "> \n" + ask + "> POST /a HTTP/1.1\n" + with + "> \n" + page, 401},
           Case{"NTLM's handshake",
                get + "> Authorization: NTLM TlRMTVNTUAABAAAA\n> \n" + ask + get +
                    "> Authorization: NTLM TlRMTVNTUAADAAAA\n> \n" + page,
                200},
           Case{"NTLM after --anyauth's first request",
                get + "> \n" + ask + get + "> Authorization: NTLM TlRMTVNTUAABAAAA\n> \n" + ask + get +
                    "> Authorization: NTLM TlRMTVNTUAADAAAA\n> \n" + page,
                200},
           Case{"credentials refused", get + "> \n" + ask + get + with + "> \n" + ask, 401},
           Case{"100 and 401, then the same with credentials",
                get + "> \n< HTTP/1.1 100 Continue\n< \n" + ask + get + with + "> \n" + page, 200},
           Case{"a 403, then the same with credentials", get + "> \n< HTTP/1.1 403 Forbidden\n< \n" + get + with + "> \n" + page,
                403},
       }) {
    log::CaptureLogger logs;
    auto ex = readCurlOutput(tc.text, logs.logger());
    ASSERT_TRUE(ex.ok()) << tc.name << ": " << ex.error().message();
    EXPECT_EQ(ex->response.StatusCode, tc.status) << tc.name;
  }
}

// --trace-time puts a clock before every line of the verbose output (the
// real curl's, over HTTP/2, in testdata/curl_proxy): the lines read as
// without it, and so do those behind curl 8's --trace-ids.
TEST(ReadCurlOutput, LinesBehindATracePrefixReadAsWithout) {
  auto prefixed = [](std::string_view text, std::string_view prefix) {
    std::string out;
    for (std::string_view line : Lines(text)) out += std::string(prefix) + std::string(line) + "\n";
    return out;
  };
  const std::string plain = Verbose("< HTTP/1.1 200 OK\r\n< X-Moonquill-Response: continue=false\r\n< \r\n");
  struct Case {
    std::string name;
    std::string text;
    std::string uri;
  };
  for (const Case& tc : {
           Case{"real curl", Fixture("h2_credential_names_trace_time"), "/session/cookie:x?q=authorization:y"},
           Case{"--trace-time", prefixed(plain, "15:32:21.242606 "), "/page"},
           Case{"--trace-ids", prefixed(plain, "[0-0] "), "/page"},
           Case{"--trace-time --trace-ids", prefixed(plain, "15:32:21.242606 [12-x] "), "/page"},
       }) {
    ASSERT_NE(tc.text.find("> GET "), std::string::npos) << tc.name;
    log::CaptureLogger logs;
    auto ex = readCurlOutput(tc.text, logs.logger());
    ASSERT_TRUE(ex.ok()) << tc.name << ": " << ex.error().message();
    EXPECT_EQ(ex->request.RequestURI, tc.uri) << tc.name;
    EXPECT_EQ(ex->response.StatusCode, 200) << tc.name;
    EXPECT_TRUE(ex->response.Header.Has("X-Moonquill-Response")) << tc.name;
  }
}

// A CONNECT that no other request follows is the exchange curl was asked
// for (curl -X CONNECT, say): it is read like any other.
TEST(ReadCurlOutput, AConnectAloneIsTheExchange) {
  log::CaptureLogger logs;
  auto ex = readCurlOutput(
      "> CONNECT 127.0.0.1:8080 HTTP/1.1\n> Host: 127.0.0.1:8080\n> \n< HTTP/1.1 200 OK\n"
      "< X-Moonquill-Response: continue=false\n< \n",
      logs.logger());
  ASSERT_TRUE(ex.ok()) << ex.error().message();
  EXPECT_EQ(ex->request.Method, "CONNECT");
  EXPECT_EQ(ex->response.Header.Get("X-Moonquill-Response"), "continue=false");
}

TEST(ReadCurlOutput, AResponseCutShortStillEndsItsBlock) {
  log::CaptureLogger logs;
  auto ex = readCurlOutput("> GET / HTTP/1.1\n> \n< HTTP/1.1 200 OK\n< Via: 1.1 varnish (cache)", logs.logger());
  ASSERT_TRUE(ex.ok()) << ex.error().message();
  EXPECT_EQ(ex->response.Header.Get("Via"), "1.1 varnish (cache)");
}

TEST(ReadCurlOutput, UnreadableBlocksAreLoggedMasked) {
  struct Case {
    std::string text;
    std::string error;
    std::string log;
  };
  for (const Case& tc : {
           Case{"* nothing sent\n", "encountered while parsing request headers: EOF", "parsing request headers"},
           Case{"> GET / HTTP/1.1\n> Authorization: Basic c2VjcmV0\n> broken line\n> \n< HTTP/1.1 200 OK\n< \n",
                "encountered while parsing request headers: malformed MIME header line: broken line",
                "Authorization: ********"},
           Case{"> BREW / HTCPCP/1.0\n> \n", "encountered while parsing request headers: malformed HTTP version \"HTCPCP/1.0\"",
                ""},
           Case{"> GET / HTTP/1.1\n> \n", "encountered while parsing response headers: EOF", "parsing response headers"},
           Case{"> GET / HTTP/1.1\n> \n< HTTP/1.1 2x0 OK\n< Cookie: id=42\n< \n",
                "encountered while parsing response headers: malformed HTTP status code \"2x0\"", "Cookie: ********"},
           Case{"> GET / HTTP/3\n> \n", "encountered while parsing request headers: malformed HTTP version \"HTTP/3\"", ""},
       }) {
    log::CaptureLogger logs;
    auto ex = readCurlOutput(tc.text, logs.logger());
    ASSERT_FALSE(ex.ok()) << tc.text;
    EXPECT_EQ(ex.error().message(), tc.error) << tc.text;
    EXPECT_NE(logs.str().find("WARNING: > parsing"), std::string::npos);
    EXPECT_NE(logs.str().find(tc.log), std::string::npos) << logs.str();
    EXPECT_EQ(logs.str().find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(logs.str().find("id=42"), std::string::npos);
  }
}

TEST(ReadCurlOutput, ALineOverTheLimitIsAnError) {
  log::CaptureLogger logs;
  std::string text = "> GET / HTTP/1.1\n> X: " + std::string(kMaxCurlLine, 'a') + "\n> \n";
  EXPECT_FALSE(readCurlOutput(text, logs.logger()).ok());
}

// Every form in which curl 7.88 names a credential header: its HTTP/1 and
// HTTP/2 request lines, the fields it lists before an HTTP/2 request, the
// same behind --trace-time's clock and in --trace-ascii's offsets and info
// lines, the cookie its cookie engine takes, and a proxy's address quoted
// as it was given, with a scheme or not.
TEST(MaskCredentials, EveryFormCurlPrintsIsMasked) {
  struct Case {
    std::string line;
    std::string want;
  };
  for (const Case& c : {
           Case{"* h2h3 [authorization: Basic dXNlcjpzZWNyZXQ=]", "* h2h3 [authorization: ********]"},
           Case{"* h2h3 [proxy-authorization: Basic cHJveHk=]", "* h2h3 [proxy-authorization: ********]"},
           Case{"* h2h3 [cookie: sid=sess-secret-42]", "* h2h3 [cookie: ********]"},
           Case{"> authorization: Basic dXNlcjpzZWNyZXQ=", "> authorization: ********"},
           Case{"> cookie: sid=sess-secret-42", "> cookie: ********"},
           Case{"< set-cookie: sid=set-by-page-77; Path=/", "< set-cookie: ********"},
           Case{"15:32:21.242606 * h2h3 [authorization: Basic dXNlcjpzZWNyZXQ=]",
                "15:32:21.242606 * h2h3 [authorization: ********]"},
           Case{"15:32:21.242826 > Cookie: sid=sess-secret-42", "15:32:21.242826 > Cookie: ********"},
           Case{"== Info: h2h3 [cookie: jar=jar-secret-9]", "== Info: h2h3 [cookie: ********]"},
           Case{"0025: authorization: Basic dXNlcjpzZWNyZXQ=", "0025: authorization: ********"},
           Case{"0000: Set-Cookie: sid=set-by-page-77; Path=/", "0000: Set-Cookie: ********"},
           Case{"* [HTTP/2] [1] [authorization: Basic dXNlcjpzZWNyZXQ=]", "* [HTTP/2] [1] [authorization: ********]"},
           Case{"* Added cookie sid=\"set-by-page-77\" for domain localhost, path /, expire 0",
                "* Added cookie sid=\"********\" for domain localhost, path /, expire 0"},
           Case{"* Replaced cookie sid=\"a\"b\" for domain localhost, path /, expire 0",
                "* Replaced cookie sid=\"********\" for domain localhost, path /, expire 0"},
           Case{"* Uses proxy env variable https_proxy == 'moon:pa%3Ass@127.0.0.1:3128'",
                "* Uses proxy env variable https_proxy == 'moon:********@127.0.0.1:3128'"},
           Case{"* Uses proxy env variable http_proxy == 'http://moon:pa#ss@127.0.0.1:3128'",
                "* Uses proxy env variable http_proxy == 'http://moon:********@127.0.0.1:3128'"},
           Case{"curl: (5) Unsupported proxy syntax in 'u:pw@[::1'",
                "curl: (5) Unsupported proxy syntax in 'u:********@[::1'"},
           Case{"curl: (7) Unsupported proxy scheme for 'ftp://u:pw@127.0.0.1:1'",
                "curl: (7) Unsupported proxy scheme for 'ftp://u:********@127.0.0.1:1'"},
           // Lines without a credential stay as they are.
           Case{"* h2h3 [accept: */*]", "* h2h3 [accept: */*]"},
           Case{"< Vary: Cookie, Authorization", "< Vary: Cookie, Authorization"},
           Case{"< WWW-Authenticate: Basic realm=\"x\"", "< WWW-Authenticate: Basic realm=\"x\""},
           Case{"< X-Cookie-Policy: strict", "< X-Cookie-Policy: strict"},
           Case{"* Proxy auth using Basic with user 'moon'", "* Proxy auth using Basic with user 'moon'"},
           Case{"* Uses proxy env variable no_proxy == 'localhost,127.0.0.1'",
                "* Uses proxy env variable no_proxy == 'localhost,127.0.0.1'"},
           Case{"* Uses proxy env variable https_proxy == '127.0.0.1:3128'",
                "* Uses proxy env variable https_proxy == '127.0.0.1:3128'"},
       }) {
    EXPECT_EQ(MaskCredentials(c.line + "\n"), c.want + "\n") << c.line;
    EXPECT_EQ(MaskCredentials(c.line), c.want) << c.line;
  }
}

// The real curl's output for a page over HTTP/2 asked with a user and
// password and cookies (testdata/curl_proxy/make_fixtures.sh): a run that
// fails (curl could not write the page) logs curl's output at the default
// verbosity, and every run's output is dumped at trace level; neither
// shows a credential, at -v or with --trace-ascii and --trace-time.
TEST(CurlAfterRun, CredentialsSentOverHttp2AreHidden) {
  for (std::string fixture : {"h2_credentials_write_error", "h2_credentials_trace"}) {
    std::string text = Fixture(fixture);
    ASSERT_NE(text.find("h2h3 [authorization: Basic dXNlcjpzZWNyZXQ=]"), std::string::npos)
        << fixture << ": the fixture shows the fault";
    for (bool failed : {true, false}) {
      log::CaptureLogger logs;  // TRACE
      Collector c(logs.logger());
      c.CommandErrored = failed;
      c.CommandStatus = failed ? 23 : 0;
      c.CommandErr.Write(text);
      curlAfterRun(c, logs.logger(), "");
      const std::string& log = logs.str();
      EXPECT_NE(log.find("h2h3 [authorization: ********]"), std::string::npos) << fixture << "\n" << log;
      EXPECT_NE(log.find("h2h3 [cookie: ********]"), std::string::npos) << fixture << "\n" << log;
      for (std::string secret : {"dXNlcjpzZWNyZXQ=", "sess-secret-42", "jar-secret-9", "set-by-page-77"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << fixture << ": " << secret << "\n" << log;
      }
    }
  }
}

TEST(MaskCredentials, CredentialValuesAreHidden) {
  EXPECT_EQ(MaskCredentials("> Authorization: Basic Ym9iOnNlY3JldA==\r\n"
                            "> proxy-authorization: Bearer t0k3n\n"
                            "> Cookie: session=abc\n"
                            "> Accept: */*\n"
                            "< Set-Cookie2: stays\n"
                            "* Server auth using Basic with user 'bob'\n"
                            "Cookie:tight"),
            "> Authorization: ********\r\n"
            "> proxy-authorization: ********\n"
            "> Cookie: ********\n"
            "> Accept: */*\n"
            "< Set-Cookie2: stays\n"
            "* Server auth using Basic with user 'bob'\n"
            "Cookie: ********");
}

// A value is masked by its header's name alone: a target, another
// header's value or a page's text that holds such a name stays whole, in
// every form curl prints it, behind a trace prefix too.
TEST(MaskCredentials, OnlyTheValuesOfCredentialHeadersAreMasked) {
  struct Case {
    std::string line;
    std::string want;  // empty: the line as it is
  };
  for (const Case& c : {
           Case{"> GET /a/cookie:x?q=authorization:y HTTP/1.1", ""},
           Case{"GET /a/cookie:x?q=authorization:y HTTP/1.1", ""},
           Case{"15:32:21.242606 > GET /a/cookie:x?q=authorization:y HTTP/2", ""},
           Case{"* h2h3 [:path: /a/cookie:x?q=authorization:y]", ""},
           Case{"* [HTTP/2] [1] [:path: /a/cookie:x]", ""},
           Case{"> Accept: text/cookie:v", ""},
           Case{"* h2h3 [accept: text/cookie:v]", ""},
           Case{"< Link: </set-cookie: x>; rel=preload", ""},
           Case{"< X-Set-Cookie-Hint: a", ""},
           Case{"0000: <p>Send your cookie: here, authorization: there</p>", ""},
           Case{"<p>set-cookie: said the page</p>", ""},
           Case{"* Cookie: is no line of curl's own", ""},
           Case{"* [HTTP/2] [1] OPENED stream for https://localhost/cookie:x", ""},
           Case{"> Cookie : sid=1", "> Cookie : ********"},
           Case{"15:32:21.242606 [0-0] > Cookie: sid=1", "15:32:21.242606 [0-0] > Cookie: ********"},
           Case{"[0-1] * [HTTP/2] [1] [cookie: sid=1]", "[0-1] * [HTTP/2] [1] [cookie: ********]"},
           Case{"* h2h3 [Set-Cookie: sid=1]", "* h2h3 [Set-Cookie: ********]"},
           Case{"== Info: Added cookie sid=\"1\" for domain localhost, path /, expire 0",
                "== Info: Added cookie sid=\"********\" for domain localhost, path /, expire 0"},
           Case{"15:32:21.242606 * Replaced cookie sid=\"2\" for domain localhost, path /, expire 0",
                "15:32:21.242606 * Replaced cookie sid=\"********\" for domain localhost, path /, expire 0"},
       }) {
    const std::string want = c.want.empty() ? c.line : c.want;
    EXPECT_EQ(MaskCredentials(c.line + "\r\n"), want + "\r\n") << c.line;
  }
}

// The real curl's output for a target and a header that hold the names of
// credential headers, sent with credentials over HTTP/2 with --trace-time
// (testdata/curl_proxy/make_fixtures.sh): the lines that hold a
// credential are masked, and every other line is shown as curl wrote it.
TEST(MaskCredentials, TheRealCurlsOtherLinesStayAsTheyAre) {
  const std::string text = Fixture("h2_credential_names_trace_time");
  const std::vector<std::string> secrets = {"dXNlcjpzZWNyZXQ=", "sess-secret-42", "set-by-page-77"};
  ASSERT_NE(text.find("> GET /session/cookie:x?q=authorization:y HTTP/2"), std::string::npos);
  ASSERT_NE(text.find("> accept: text/cookie:v"), std::string::npos);
  size_t masked = 0;
  for (std::string_view line : Lines(text)) {
    const std::string shown = MaskCredentials(line);
    bool secret = false;
    for (const std::string& s : secrets) secret = secret || line.find(s) != std::string_view::npos;
    EXPECT_EQ(shown != line, secret) << line << "\n" << shown;
    for (const std::string& s : secrets) EXPECT_EQ(shown.find(s), std::string::npos) << shown;
    masked += shown != line;
  }
  EXPECT_EQ(masked, 6u) << "two fields, two request lines, the cookie engine's line, the page's set-cookie";
}

TEST(FindRefusedCurlOption, TraceAndTraceAsciiInEveryFormCurlTakes) {
  struct Case {
    StringList args;
    std::string given;  // empty: none refused
    std::string name;
  };
  const std::string url = "http://127.0.0.1:1/";
  for (const Case& c : {
           Case{{"curl", url, "--trace", "%"}, "--trace", "--trace"},
           Case{{"curl", url, "--trace-ascii", "%"}, "--trace-ascii", "--trace-ascii"},
           Case{{"curl", "--trace-a", "-", url}, "--trace-a", "--trace-ascii"},
           Case{{"curl", url, "--trace-asc", "f"}, "--trace-asc", "--trace-ascii"},
           Case{{"curl", url, "--TRACE-ASCII", "f"}, "--TRACE-ASCII", "--trace-ascii"},
           Case{{"curl", url, "--Trace", "f"}, "--Trace", "--trace"},
           Case{{"curl", url, "--trace=f"}, "--trace=f", "--trace"},
           Case{{"curl", url, "--trace-ascii=%"}, "--trace-ascii=%", "--trace-ascii"},
           Case{{"curl", url, "--trace-time", "--trace", "f", "--trace-ascii", "g"}, "--trace", "--trace"},
           // Not these: curl's own clock, what curl finds ambiguous or
           // unknown, the program's name.
           Case{{"curl", url, "--trace-time"}, "", ""},
           Case{{"curl", url, "--trace-t"}, "", ""},
           Case{{"curl", url, "--trace-"}, "", ""},
           Case{{"curl", url, "--trac"}, "", ""},
           Case{{"curl", url, "--tracer"}, "", ""},
           Case{{"curl", url, "--trace-asciix"}, "", ""},
           Case{{"curl", url, "-trace"}, "", ""},
           Case{{"curl", url, "trace"}, "", ""},
           Case{{"--trace", url}, "", ""},
       }) {
    auto refused = FindRefusedCurlOption(c.args);
    if (c.given.empty()) {
      EXPECT_FALSE(refused.has_value()) << c.args.back() << ": " << refused->given;
      continue;
    }
    ASSERT_TRUE(refused.has_value()) << c.given;
    EXPECT_EQ(refused->given, c.given);
    EXPECT_EQ(refused->name, c.name) << c.given;
  }
}

TEST(ReadCurlOutputForTiming, Durations) {
  struct Case {
    std::string text;
    int64_t ns;
    std::string error;
  };
  for (const Case& tc : {
           Case{"total_time: 0.250s\n", 250000000, ""},
           Case{"total_time: 0,250s\n", 250000000, ""},
           Case{"<html>body</html>\ntotal_time: 1.5s\n", 1500000000, ""},
           Case{"body without line feed total_time: 0.002s\n", 2000000, ""},
           Case{"total_time: 9s from the body\nmore\ntotal_time: 0.1s", 100000000, ""},
           Case{"a\nlast line\n", 0, "malformated line \"last line\""},
           Case{"", 0, "malformated line \"\""},
           Case{"total_time: soon\n", 0, "time: invalid duration \"soon\""},
       }) {
    auto d = readCurlOutputForTiming(tc.text, "total_time:");
    if (tc.error.empty()) {
      ASSERT_TRUE(d.ok()) << tc.text << ": " << d.error().message();
      EXPECT_EQ(d->count(), tc.ns) << tc.text;
    } else {
      ASSERT_FALSE(d.ok()) << tc.text;
      EXPECT_EQ(d.error().message(), tc.error);
    }
  }
}

TEST(TimespanThreshold, Formula) {
  EXPECT_EQ(TimespanThreshold(0.5, 10, 1000, 250ms), 125);
  EXPECT_EQ(TimespanThreshold(0.5, 10, 0, 250ms), 10) << "no max: the min";
  EXPECT_EQ(TimespanThreshold(0, 0, 0, 250ms), 0);
  EXPECT_EQ(TimespanThreshold(0.5, 200, 1000, 250ms), 200);
  EXPECT_EQ(TimespanThreshold(10, 10, 1000, 250ms), 1000);
  EXPECT_EQ(TimespanThreshold(0.5, 0, 1000, std::chrono::microseconds(2999)), 1);
  EXPECT_EQ(TimespanThreshold(0.5, 0, 1000, std::chrono::microseconds(3000)), 2);
}

struct AfterRun {
  log::CaptureLogger logs{log::lib::kDebug};
  Collector c{logs.logger()};
  std::vector<std::chrono::milliseconds> slept;
  CurlSleepFunc saved = curlSleep;
  AfterRun() {
    curlSleep = [this](Collector&, std::chrono::milliseconds d) { slept.push_back(d); };
  }
  ~AfterRun() { curlSleep = saved; }
  void Run(std::string_view response_lines) {
    c.CommandErr.Reset();
    c.CommandErr.Write(Verbose(response_lines));
    c.Sampled = 1;
    curlAfterRun(c, logs.logger(), "https://service.test");
  }
};

TEST(CurlAfterRun, TheTableOfChecks) {
  struct Case {
    std::string response;
    bool stopped;
    int status;
    int sampled;
    std::string log;
    std::vector<std::chrono::milliseconds> slept;
  };
  for (const Case& tc : {
           Case{"< HTTP/1.1 200 OK\n< X-Moonquill-Response: continue=true&progress=33&wait=0\n< \n", false, 0, 1, "", {}},
           Case{"< HTTP/1.1 200 OK\n< X-Moonquill-Response: continue=true&wait=250\n< \n", false, 0, 1, "", {250ms}},
           Case{"< HTTP/1.1 200 OK\n< X-Moonquill-Response: continue=true&wait=abc\n< \n", false, 0, 1, "", {}},
           Case{"< HTTP/1.1 200 OK\n< X-Moonquill-Response: continue=false\n< \n", false, 0, 1, "", {}},
           Case{"< HTTP/1.1 200 OK\n< X-Moonquill-Response: continue=maybe\n< \n", true, 65, 0,
                "DEBUG: Protocol error: Invalid 'continue' value: maybe\nERROR: Error while profiling: Invalid protocol\n",
                {}},
           Case{"< HTTP/1.1 200 OK\n< X-Moonquill-Response: progress=3\n< \n", true, 65, 0,
                "ERROR: Error while profiling: Invalid protocol", {}},
           Case{"< HTTP/1.1 200 OK\n< X-Moonquill-Error: 205 Signature 'x' is invalid\n"
                "< X-Moonquill-Response: continue=true\n< \n",
                true, 65, 0, "ERROR: Error while profiling:  205 Signature 'x' is invalid\n", {}},
           // What the page sent is shown with its control characters visible.
           Case{"< HTTP/1.1 200 OK\n< X-Moonquill-Error: 205 Signature 'A\x1b[31mB\x1b[2J' is invalid\xC2\x9B\n< \n",
                true, 65, 0, "ERROR: Error while profiling:  205 Signature 'A\\x1b[31mB\\x1b[2J' is invalid\\u009b\n",
                {}},
           Case{"< HTTP/1.1 200 OK\n< X-Moonquill-Response: continue=%1B]0T%07%1B[2J%C2%9B\n< \n", true, 65, 0,
                "DEBUG: Protocol error: Invalid 'continue' value: \\x1b]0T\\x07\\x1b[2J\\u009b\n", {}},
           Case{"< HTTP/1.1 200 OK\n< Bad\x1b[2J line\n< \n", true, 65, 0,
                "ERROR: Error reading curl output: encountered while parsing response headers: malformed MIME header "
                "line: Bad\\x1b[2J line\n",
                {}},
           Case{"< HTTP/1.1 200 OK\n< \n", true, 65, 0,
                "ERROR: Are you authorized to profile this page? No probe response, missing PHP extension or invalid "
                "signature for relaying agent.\n",
                {}},
           Case{"< HTTP/1.1 200 OK\n< Via: 1.1 Varnish (cache)\n< \n", true, 65, 0,
                "or Varnish related issue (https://service.test/doc/configuration#reverse-proxy).", {}},
           Case{"< HTTP/1.1 200 OK\n< X-Varnish: 1234\n< \n", true, 65, 0, "or Varnish related issue", {}},
           Case{"< HTTP/1.1 bad\n< \n", true, 65, 0, "ERROR: Error reading curl output: encountered while parsing response headers",
                {}},
       }) {
    AfterRun r;
    r.Run(tc.response);
    EXPECT_EQ(r.c.stopped.load(), tc.stopped) << tc.response;
    EXPECT_EQ(r.c.CommandStatus, tc.status) << tc.response;
    EXPECT_EQ(r.c.Sampled, tc.sampled) << tc.response;
    EXPECT_EQ(r.slept, tc.slept) << tc.response;
    if (!tc.log.empty()) {
      EXPECT_NE(r.logs.str().find(tc.log), std::string::npos) << r.logs.str();
    }
  }
}

TEST(CurlAfterRun, AFailedCurlStopsWithItsStatusAndItsMaskedErrors) {
  AfterRun r;
  r.c.CommandErrored = true;
  r.c.CommandStatus = 7;
  r.c.CommandErr.Write("> Authorization: Bearer xyz\ncurl: (7) Failed to connect to 127.0.0.1 port 1\n");
  curlAfterRun(r.c, r.logs.logger(), "");
  EXPECT_TRUE(r.c.stopped);
  EXPECT_EQ(r.c.CommandStatus, 7);
  EXPECT_NE(r.logs.str().find("ERROR: > Authorization: ********\ncurl: (7) Failed to connect"), std::string::npos)
      << r.logs.str();
  EXPECT_EQ(r.logs.str().find("xyz"), std::string::npos);
}

// curl's real output when a proxy refused the password that curl took from
// https_proxy (testdata/curl_proxy/make_fixtures.sh): curl names the
// variable's whole URL. The failed run's log shows no password.
TEST(CurlAfterRun, AProxyPasswordFromTheEnvironmentIsHidden) {
  auto text = moonquill::testing::ReadFile(std::string(CLI_TESTDATA_DIR) +
                                           "/curl_proxy/squid_407_refused_from_environment.txt");
  ASSERT_TRUE(text.ok());
  ASSERT_NE(text->find("'http://moon:wrong@127.0.0.1:"), std::string::npos) << "the fixture shows the fault";
  AfterRun r;
  r.c.CommandErrored = true;
  r.c.CommandStatus = 56;
  r.c.CommandErr.Write(*text);
  curlAfterRun(r.c, r.logs.logger(), "");
  EXPECT_EQ(r.c.CommandStatus, 56);
  EXPECT_NE(r.logs.str().find("ERROR: * Uses proxy env variable https_proxy == 'http://moon:********@127.0.0.1:"),
            std::string::npos)
      << r.logs.str();
  EXPECT_NE(r.logs.str().find("> Proxy-Authorization: ********\r\n"), std::string::npos) << r.logs.str();
  EXPECT_NE(r.logs.str().find("curl: (56) CONNECT tunnel failed, response 407"), std::string::npos);
  EXPECT_EQ(r.logs.str().find("wrong"), std::string::npos) << r.logs.str();
  EXPECT_EQ(r.logs.str().find("bW9vbjp3cm9uZw=="), std::string::npos);
  EXPECT_EQ(MaskCredentials("* Uses proxy env variable https_proxy == 'http://127.0.0.1:3128'\n"),
            "* Uses proxy env variable https_proxy == 'http://127.0.0.1:3128'\n")
      << "no password, nothing changed";
}

// The real curl's output when squid refused the password of https_proxy
// given without a scheme: curl names the address as it was given.
TEST(CurlAfterRun, AProxyPasswordFromTheEnvironmentWithoutASchemeIsHidden) {
  std::string text = Fixture("squid_407_refused_from_environment_without_scheme");
  ASSERT_NE(text.find("https_proxy == 'moon:pa%3Ass@127.0.0.1:"), std::string::npos) << "the fixture shows the fault";
  AfterRun r;
  r.c.CommandErrored = true;
  r.c.CommandStatus = 56;
  r.c.CommandErr.Write(text);
  curlAfterRun(r.c, r.logs.logger(), "");
  EXPECT_NE(r.logs.str().find("ERROR: * Uses proxy env variable https_proxy == 'moon:********@127.0.0.1:"),
            std::string::npos)
      << r.logs.str();
  EXPECT_EQ(r.logs.str().find("pa%3Ass"), std::string::npos) << r.logs.str();
  EXPECT_EQ(r.logs.str().find("bW9vbjpwYTpzcw=="), std::string::npos) << r.logs.str();
}

TEST(CurlAfterRun, AFailedCurlsLinesKeepTheirEndsAndShowTheirControls) {
  struct Case {
    std::string err;    // curl's standard error
    std::string shown;  // what the error line says
  };
  const Case cases[] = {
      {"< HTTP/1.1 200 OK\r\n< X-Page: \x1b]0;PWN\x07\x1b[2J\r\ncurl: (28) Operation timed out\n",
       "< HTTP/1.1 200 OK\r\n< X-Page: \\x1b]0;PWN\\x07\\x1b[2J\r\ncurl: (28) Operation timed out\n"},
      {"< X-Page: EVIL\rFAKE\xC2\x9B\n\ncurl: (18) transfer closed",
       "< X-Page: EVIL\\rFAKE\\u009b\n\ncurl: (18) transfer closed"},
      {"* Connected\r\r\n", "* Connected\\r\r\n"},
  };
  for (const Case& c : cases) {
    AfterRun r;
    r.c.CommandErrored = true;
    r.c.CommandStatus = 28;
    r.c.CommandErr.Write(c.err);
    curlAfterRun(r.c, r.logs.logger(), "");
    EXPECT_NE(r.logs.str().find("ERROR: " + c.shown), std::string::npos) << r.logs.str();
    EXPECT_EQ(r.logs.str().find('\x1b'), std::string::npos) << r.logs.str();
  }
}

TEST(CurlAfterRun, TraceDumpsAreMasked) {
  log::CaptureLogger logs;  // TRACE
  Collector c(logs.logger());
  c.CommandOut.Write("body");
  c.CommandErr.Write(Verbose("< HTTP/1.1 200 OK\n< X-Moonquill-Response: continue=false\n< \n") +
                     "> Cookie: secret=1\n");
  curlAfterRun(c, logs.logger(), "");
  EXPECT_NE(logs.str().find("cURL Stdout: \"body\""), std::string::npos) << logs.str();
  EXPECT_NE(logs.str().find("cURL Stderr: \"*   Trying"), std::string::npos);
  EXPECT_EQ(logs.str().find("secret=1"), std::string::npos);
}

TEST(CurlSleep, AStopEndsTheWait) {
  log::CaptureLogger logs;
  Collector c(logs.logger());
  c.Interrupt();
  // Stopped already: returns at once instead of after an hour.
  curlSleep(c, std::chrono::hours(1));
  SUCCEED();
}

}  // namespace
}  // namespace moonquill::agent::cli
