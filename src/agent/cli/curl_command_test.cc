// The curl command run as a process: the built client, the real curl, the
// page server whose probe hands samples to a live moonquill-agent, and the
// service stand-in that signs the queries and receives the upload. A
// recording curl on PATH checks the exact argument lists.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "agent/cli/cli_test_util.h"
#include "testing/api_routes.h"
#include "testing/certificates.h"
#include "testing/child_process.h"
#include "testing/connect_proxy.h"
#include "testing/service_standin.h"
#include "testing/temp_dir.h"

namespace moonquill::agent::cli {
namespace {

using moonquill::testing::ChildProcess;
using moonquill::testing::CleanEnv;
using moonquill::testing::Outcome;
using moonquill::testing::ReadFile;
using moonquill::testing::TempDir;
using namespace std::chrono_literals;

const std::string kClient = MOONQUILL_CLIENT_BINARY;
const std::string kAgent = MOONQUILL_AGENT_BINARY;
const std::string kPageServer = PAGE_SERVER_BINARY;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A loopback port that nothing listens on.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class CurlCommandTest : public testutil::ServiceProcessTest {
 protected:
  void SetUp() override {
    ServiceProcessTest::SetUp();
    agent_ini_ = tmp_.WriteFile("agent.ini", "[moonquill]\nserver-id=server-1\nserver-token=server-token-1\n");
    socket_ = tmp_.Path("agent.sock");
    pages_log_ = tmp_.Path("pages.log");
  }

  // The children first, then the server, so that no request is served
  // while the routes go away.
  void TearDown() override {
    page_.reset();
    agent_.reset();
    ServiceProcessTest::TearDown();
  }

  void StartAgent() {
    agent_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kAgent, "-config", agent_ini_, "-spec", spec_, "-collector", service_.url(),
                                 "-socket", "unix://" + socket_, "-log-level", "4"},
        CleanEnv(tmp_.path()));
    ASSERT_TRUE(agent_->Start());
    ASSERT_TRUE(agent_->WaitForErr("Waiting for new connection")) << agent_->Err();
  }

  // Starts the page server and gives its URL.
  std::string StartPage(const std::string& mode, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{kPageServer, "--agent", "unix://" + socket_, "--mode", mode, "--log", pages_log_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    page_ = std::make_unique<ChildProcess>(argv, CleanEnv(tmp_.path()));
    EXPECT_TRUE(page_->Start());
    EXPECT_TRUE(page_->WaitForOut("\n")) << page_->Err();
    std::string out = page_->Out();
    size_t at = out.find("listening on ");
    if (at == std::string::npos) return "";
    return out.substr(at + 13, out.find('\n', at) - at - 13);
  }

  std::vector<std::string> ClientArgs(std::vector<std::string> rest) {
    std::vector<std::string> argv{kClient,        "curl", "-endpoint", service_.url(), "-client-id", "client-1",
                                  "-client-token", "client-token-1"};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  }
  std::vector<std::string> ClientEnv(const std::map<std::string, std::string>& extra = {}) {
    return CleanEnv(tmp_.path(), extra);
  }

  // The queries the page received, in order.
  std::vector<std::string> PageQueries() {
    std::vector<std::string> out;
    for (const auto& line : Lines(ReadFile(pages_log_).value_or(""))) out.push_back(line.substr(line.find('\t') + 1));
    return out;
  }

  bool WaitForUploads(size_t n) {
    for (int i = 0; i < 1500; ++i) {
      if (routes_->Uploads().size() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // A run of two samples through `proxy` made the profile: it completed,
  // the page received both queries, the proxy the requests `targets` names,
  // the stand-in one more upload than `uploads`; nothing the client printed
  // shows the proxy's credentials ("moon:quill").
  void ExpectProfiledThrough(const Outcome& r, const moonquill::testing::ConnectProxy& proxy,
                             const std::vector<std::string>& targets, size_t uploads, const std::string& name) {
    EXPECT_EQ(r.code, 0) << name << r.out << r.err;
    EXPECT_EQ(r.err.find("Are you authorized"), std::string::npos) << name << r.err;
    EXPECT_NE(r.out.find("\nMoonquill cURL completed\n"), std::string::npos) << name << r.out;
    EXPECT_NE(r.out.find("Graph URL "), std::string::npos) << name << r.out;
    auto queries = PageQueries();
    ASSERT_EQ(queries.size(), 2u) << name;
    for (const auto& q : queries) EXPECT_TRUE(q.ends_with("&aggreg_samples=2")) << name << q;
    EXPECT_EQ(proxy.Targets(), targets) << name;
    ASSERT_TRUE(WaitForUploads(uploads + 1)) << name;
    for (const std::string& text : {r.out, r.err}) {
      EXPECT_EQ(text.find("bW9vbjpxdWlsbA=="), std::string::npos) << name << text;
      EXPECT_EQ(text.find("quill@"), std::string::npos) << name << text;
    }
  }

  std::string agent_ini_, socket_, pages_log_;
  std::unique_ptr<ChildProcess> agent_, page_;
};

TEST_F(CurlCommandTest, ThreeSamplesMakeOneProfile) {
  StartAgent();
  std::string page = StartPage("probe");
  Outcome r = moonquill::testing::Run(ClientArgs({"-samples", "3", page + "/checkout"}), ClientEnv());
  EXPECT_EQ(r.code, 0) << r.out << r.err << agent_->Err();
  std::string bar = "Profiling: [" + std::string(13, '#') + std::string(27, '-') + "] 1/3\r";
  EXPECT_NE(r.out.find(bar), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nMoonquill cURL completed\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Graph URL "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Wall Time"), std::string::npos) << r.out;
  auto queries = PageQueries();
  ASSERT_EQ(queries.size(), 3u);
  for (const auto& q : queries) EXPECT_TRUE(q.ends_with("&aggreg_samples=3")) << q;
  ASSERT_TRUE(WaitForUploads(1));
  std::this_thread::sleep_for(200ms);
  auto uploads = routes_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // Three samples of "main()//1 100 80 1000 2000", summed.
  EXPECT_NE(uploads[0].payload.find("main()//3 300 240"), std::string::npos) << uploads[0].payload;
}

TEST_F(CurlCommandTest, ARedirectIsJudgedByItsFirstResponse) {
  StartAgent();
  std::string page = StartPage("redirect");
  Outcome r = moonquill::testing::Run(ClientArgs({"-samples", "2", "-L", page + "/"}), ClientEnv());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_TRUE(WaitForUploads(1));
  EXPECT_EQ(PageQueries().size(), 4u) << "each run follows the redirect";
}

// An https page reached through a proxy's tunnel, as the real curl does
// it: the proxy's CONNECT exchange (a 407 and a CONNECT with credentials
// when the proxy asks for them) comes before the page's own in curl's
// output. The page is known by a name only the proxy resolves.
TEST_F(CurlCommandTest, AnHttpsPageThroughAProxysTunnel) {
  auto certs = moonquill::testing::MakeTestCertificates(tmp_.path());
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  const std::string ca = certs->ca;
  StartAgent();
  std::string page = StartPage("probe", {"--tls-cert", certs->proxied.cert, "--tls-key", certs->proxied.key});
  ASSERT_TRUE(page.starts_with("https://127.0.0.1:")) << page;
  const int port = std::stoi(page.substr(page.rfind(':') + 1));
  const std::string url = "https://" + std::string(moonquill::testing::kProxiedServiceHost) + ":" +
                          std::to_string(port) + "/checkout";
  const std::string target = std::string(moonquill::testing::kProxiedServiceHost) + ":" + std::to_string(port);

  struct Case {
    std::string name;
    bool flag;                      // the client's -https-proxy, else HTTPS_PROXY
    std::string authorization;      // what the proxy asks for
    std::vector<std::string> curl;  // curl's own arguments after the address
    size_t targets;                 // the CONNECTs the proxy received
  };
  for (const Case& tc : {
           Case{"flag", true, "", {"--cacert", ca}, 2},
           Case{"environment", false, "", {"--cacert", ca}, 2},
           // "moon:quill"
           Case{"407", false, "Basic bW9vbjpxdWlsbA==", {"--cacert", ca, "--proxy-anyauth", "-U", "moon:quill"}, 4},
       }) {
    std::remove(pages_log_.c_str());
    const size_t uploads = routes_->Uploads().size();
    moonquill::testing::ConnectProxy proxy(
        {.hosts = {{moonquill::testing::kProxiedServiceHost, port}}, .proxy_authorization = tc.authorization});
    ASSERT_FALSE(proxy.Start());
    std::vector<std::string> args;
    if (tc.flag) args = {"-https-proxy", proxy.url()};
    args.insert(args.end(), {"-samples", "2", url});
    args.insert(args.end(), tc.curl.begin(), tc.curl.end());
    std::map<std::string, std::string> env;
    if (!tc.flag) env["HTTPS_PROXY"] = proxy.url();
    Outcome r = moonquill::testing::Run(ClientArgs(args), ClientEnv(env));
    ExpectProfiledThrough(r, proxy, std::vector<std::string>(tc.targets, target), uploads, tc.name);
  }
}

// An http page through a proxy that asks for credentials, as the real
// curl does it: the proxy answers the page's own request 407 and curl,
// given the credentials (--proxy-anyauth), sends the same request again;
// or it sends them at once (Basic). The page's answer makes the profile.
// The page is known by a name only the proxy resolves.
TEST_F(CurlCommandTest, AnHttpPageThroughAProxyThatAsksForCredentials) {
  StartAgent();
  std::string page = StartPage("probe");
  ASSERT_TRUE(page.starts_with("http://127.0.0.1:")) << page;
  const int port = std::stoi(page.substr(page.rfind(':') + 1));
  const std::string target = std::string(moonquill::testing::kProxiedServiceHost) + ":" + std::to_string(port);
  const std::string url = "http://" + target + "/checkout";

  struct Case {
    std::string name;
    bool in_flag;                   // the proxy, with the credentials, in the client's -http-proxy
    std::vector<std::string> curl;  // curl's own arguments after the address; "P" is the proxy's URL
    size_t targets;                 // the requests the proxy received
  };
  for (const Case& tc : {
           Case{"--proxy-anyauth -U", false, {"-x", "P", "--proxy-anyauth", "-U", "moon:quill"}, 4},
           Case{"--proxy-anyauth --proxy-user", false, {"-x", "P", "--proxy-anyauth", "--proxy-user", "moon:quill"}, 4},
           Case{"--proxy-user", false, {"-x", "P", "--proxy-user", "moon:quill"}, 2},
           Case{"-http-proxy with credentials", true, {"--proxy-anyauth"}, 4},
       }) {
    std::remove(pages_log_.c_str());
    const size_t uploads = routes_->Uploads().size();
    moonquill::testing::ConnectProxy proxy(
        {.hosts = {{moonquill::testing::kProxiedServiceHost, port}}, .proxy_authorization = "Basic bW9vbjpxdWlsbA=="});
    ASSERT_FALSE(proxy.Start());
    std::vector<std::string> args;
    if (tc.in_flag) args = {"-http-proxy", "http://moon:quill@127.0.0.1:" + std::to_string(proxy.port())};
    args.insert(args.end(), {"-samples", "2", url});
    for (const std::string& arg : tc.curl) args.push_back(arg == "P" ? proxy.url() : arg);
    Outcome r = moonquill::testing::Run(ClientArgs(args), ClientEnv());
    ExpectProfiledThrough(r, proxy, std::vector<std::string>(tc.targets, target), uploads, tc.name);
  }
}

// A run that fails shows curl's output at the default verbosity, and every
// run's output is dumped at -v 5: neither shows the credentials given to
// curl, in any form curl prints them.
TEST_F(CurlCommandTest, CurlsOutputShowsNoCredentials) {
  StartAgent();
  std::string page = StartPage("probe");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
  };
  const std::vector<std::string> credentials = {"-u", "user:secret", "-b", "sid=sess-secret-42", "-H",
                                                "Proxy-Authorization: Basic cHJveHktc2VjcmV0"};
  auto with = [&](std::vector<std::string> rest) {
    std::vector<std::string> args = {"-samples", "2", page + "/checkout"};
    args.insert(args.end(), credentials.begin(), credentials.end());
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  };
  for (const Case& tc : {
           Case{"-v, curl cannot write", with({"-o", "/nonexistent/x"}), 23},
           Case{"--trace-time, curl cannot write", with({"-o", "/nonexistent/x", "--trace-time"}), 23},
           Case{"-v 5", with({"-o", "/dev/null", "-v", "5"}), 0},
           // Read as without the clock: the profile is made.
           Case{"--trace-time -v 5", with({"-o", "/dev/null", "--trace-time", "-v", "5"}), 0},
       }) {
    Outcome r = moonquill::testing::Run(ClientArgs(tc.args), ClientEnv());
    EXPECT_EQ(r.code, tc.code) << tc.name << r.out << r.err;
    EXPECT_NE(r.err.find("Authorization: ********"), std::string::npos) << tc.name << r.err;
    for (const std::string& text : {r.out, r.err}) {
      for (std::string secret : {"dXNlcjpzZWNyZXQ=", "sess-secret-42", "cHJveHktc2VjcmV0"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << tc.name << ": " << secret << "\n" << text;
      }
    }
  }
}

// A page that wants credentials, with the real curl: given them with
// --anyauth, --digest or --ntlm, curl asks without them (or with NTLM's
// first message), gets a 401 and asks again with them, and the page's
// answer to that makes the profile. A 401 that ends curl's exchange (no
// credentials, a refused password, no Kerberos ticket for Negotiate)
// stops the series as a page without a probe answer does. No output shows
// the credentials.
TEST_F(CurlCommandTest, APageThatAsksForCredentials) {
  struct Case {
    std::string name;
    std::string mode;               // the page's
    std::vector<std::string> curl;  // curl's own arguments after the address
    int code;
    size_t requests;  // the page received, the cancellation's included
  };
  StartAgent();
  for (const Case& tc : {
           Case{"--anyauth, Digest", "auth-digest", {"--anyauth", "-u", "user:pass"}, 0, 4},
           Case{"--digest", "auth-digest", {"--digest", "-u", "user:pass"}, 0, 4},
           Case{"--anyauth, Basic", "auth-basic", {"--anyauth", "-u", "user:pass"}, 0, 4},
           Case{"--ntlm", "auth-ntlm", {"--ntlm", "-u", "user:pass"}, 0, 4},
           Case{"--anyauth, NTLM", "auth-ntlm", {"--anyauth", "-u", "user:pass"}, 0, 6},
           Case{"Basic at once", "auth-basic", {"-u", "user:pass"}, 0, 2},
           Case{"--anyauth, a refused password", "auth-basic", {"--anyauth", "-u", "user:wrong"}, 65, 4},
           Case{"--negotiate without a ticket", "auth-negotiate", {"--negotiate", "-u", ":"}, 65, 2},
           Case{"no credentials", "auth-basic", {}, 65, 2},
       }) {
    std::remove(pages_log_.c_str());
    const size_t uploads = routes_->Uploads().size();
    std::string page = StartPage(tc.mode);
    std::vector<std::string> args = {"-v", "5", "-samples", "2", page + "/private"};
    args.insert(args.end(), tc.curl.begin(), tc.curl.end());
    Outcome r = moonquill::testing::Run(ClientArgs(args), ClientEnv());
    EXPECT_EQ(r.code, tc.code) << tc.name << r.out << r.err;
    EXPECT_EQ(PageQueries().size(), tc.requests) << tc.name;
    if (tc.code == 0) {
      EXPECT_NE(r.out.find("\nMoonquill cURL completed\n"), std::string::npos) << tc.name << r.out;
      EXPECT_EQ(r.err.find("Are you authorized"), std::string::npos) << tc.name << r.err;
      EXPECT_TRUE(WaitForUploads(uploads + 1)) << tc.name;
    } else {
      EXPECT_NE(r.err.find("Are you authorized to profile this page? No probe response"), std::string::npos)
          << tc.name << r.err;
      EXPECT_EQ(r.out.find("Moonquill cURL completed"), std::string::npos) << tc.name << r.out;
    }
    if (!tc.curl.empty() && tc.mode != "auth-negotiate") {
      EXPECT_NE(r.err.find("Authorization: ********"), std::string::npos) << tc.name << r.err;
    }
    for (const std::string& text : {r.out, r.err}) {
      // "user:pass", "user:wrong", Digest's answer, NTLM's messages.
      for (std::string secret : {"dXNlcjpwYXNz", "dXNlcjp3cm9uZw==", "response=\"", "TlRMTVNTUAAB", "TlRMTVNTUAAD"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << tc.name << ": " << secret << "\n" << text;
      }
    }
    page_->Signal(SIGTERM);
    page_->Wait();
  }
}

TEST_F(CurlCommandTest, PagesThatStopTheSeries) {
  struct Case {
    std::string mode;
    std::string samples;
    std::string message;
    size_t requests;  // the cancellation included
  };
  StartAgent();
  for (const Case& tc : {
           Case{"no-header", "3",
                "Are you authorized to profile this page? No probe response, missing PHP extension or invalid "
                "signature for relaying agent.\n",
                2},
           Case{"no-header", "1", "Are you authorized to profile this page?", 1},
           Case{"varnish", "2",
                "or Varnish related issue (" + service_.url() + "/doc/configuration#reverse-proxy).\n", 2},
           Case{"error", "3", "Error while profiling:  101 Probe failure for tests\n", 2},
           Case{"maybe", "3", "Error while profiling: Invalid protocol\n", 2},
           // The only run failed: no profile, no cancellation.
           Case{"error", "1", "Error while profiling:  101 Probe failure for tests\n", 1},
           Case{"maybe", "1", "Error while profiling: Invalid protocol\n", 1},
       }) {
    std::remove(pages_log_.c_str());
    std::string page = StartPage(tc.mode);
    Outcome r = moonquill::testing::Run(ClientArgs({"-samples", tc.samples, page + "/"}), ClientEnv());
    EXPECT_EQ(r.code, 65) << tc.mode << r.out << r.err;
    EXPECT_NE(r.err.find(tc.message), std::string::npos) << tc.mode << r.err;
    EXPECT_EQ(r.out.find("Moonquill cURL completed"), std::string::npos) << tc.mode;
    EXPECT_EQ(r.out.find("Graph URL"), std::string::npos) << tc.mode;
    auto queries = PageQueries();
    ASSERT_EQ(queries.size(), tc.requests) << tc.mode;
    if (tc.requests == 2) {
      EXPECT_TRUE(queries[1].ends_with("&aggreg_samples=0")) << queries[1];
    }
    page_->Signal(SIGTERM);
    page_->Wait();
  }
}

TEST_F(CurlCommandTest, ARefusedConnectionGivesCurlsStatus) {
  std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  Outcome r = moonquill::testing::Run(ClientArgs({"-samples", "3", url}), ClientEnv());
  EXPECT_EQ(r.code, 7) << r.out << r.err;
  EXPECT_NE(r.err.find("curl: (7)"), std::string::npos) << r.err;
}

TEST_F(CurlCommandTest, AnInterruptDuringARun) {
  struct Case {
    std::string samples;
    size_t signal_after;  // queries the page has seen
    int code;
    size_t queries;  // the cancellation included
    bool completed;  // the completion text and the summary
    bool ignores;    // curl goes on after the signal the client passes on
  };
  StartAgent();
  std::string page = StartPage("slow", {"--delay", "1500"});
  // A curl that ignores SIGINT: the real one, started by a shell that
  // leaves the first entry (its own folder) off the search path.
  TempDir wrap;
  wrap.WriteFile("curl", "#!/bin/sh\ntrap '' INT\nPATH=${PATH#*:}\nexec curl \"$@\"\n", 0755);
  const char* path = std::getenv("PATH");
  const std::string ignoring_path = wrap.path() + ":" + (path ? path : "/usr/bin:/bin");
  for (const Case& tc : {
           // Cut short in run 2 of 10: one cancellation, and the signal's status.
           Case{"10", 2, 130, 3, false, false},
           Case{"10", 2, 130, 3, false, true},
           // The only run goes on to its end: the profile is made, and the
           // status is curl's.
           Case{"1", 1, 0, 1, true, true},
       }) {
    std::remove(pages_log_.c_str());
    ChildProcess client(ClientArgs({"-samples", tc.samples, page + "/"}),
                        tc.ignores ? ClientEnv({{"PATH", ignoring_path}}) : ClientEnv());
    ASSERT_TRUE(client.Start());
    for (int i = 0; i < 3000 && PageQueries().size() < tc.signal_after; ++i) std::this_thread::sleep_for(10ms);
    client.Signal(SIGINT);
    EXPECT_EQ(client.Wait(), tc.code) << tc.samples << client.Out() << client.Err();
    auto queries = PageQueries();
    ASSERT_EQ(queries.size(), tc.queries) << tc.samples << tc.ignores << client.Out() << client.Err();
    if (!tc.completed) {
      EXPECT_TRUE(queries.back().ends_with("&aggreg_samples=0")) << queries.back();
    }
    EXPECT_EQ(client.Out().find("\nMoonquill cURL completed\n") != std::string::npos, tc.completed)
        << tc.samples << client.Out();
    EXPECT_EQ(client.Out().find("Graph URL ") != std::string::npos, tc.completed) << tc.samples << client.Out();
  }
}

TEST_F(CurlCommandTest, ArgumentChecks) {
  Outcome none = moonquill::testing::Run(ClientArgs({}), ClientEnv());
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "Error: You need to pass arguments to the curl command\n");
  TempDir empty;
  Outcome no_curl = moonquill::testing::Run(ClientArgs({"http://127.0.0.1:1/"}), ClientEnv({{"PATH", empty.path()}}));
  EXPECT_EQ(no_curl.code, 1);
  EXPECT_EQ(no_curl.err, "Error: This command needs curl to be installed on your system\n");
}

// A curl that records its arguments (NUL-separated, one file per run) and
// answers as a page with a probe would.
constexpr std::string_view kRecordingCurl = R"(#!/bin/sh
n=$(( $(ls "$REC_DIR" | wc -l) + 1 ))
printf '%s\0' "$@" > "$REC_DIR/.run"
mv "$REC_DIR/.run" "$REC_DIR/run-$n"
case "$*" in *total_time*) printf 'total_time: 0,250s\n';; esac
printf '> GET / HTTP/1.1\n> Host: 127.0.0.1\n> \n< HTTP/1.1 200 OK\n< X-Moonquill-Response: continue=true&progress=10&wait=0\n< \n' >&2
)";

TEST_F(CurlCommandTest, TheExactArgumentsAndTheTimingRun) {
  // The service asks for a timing run.
  service_.Route("POST", "/api/v1/signing", [this](const moonquill::testing::Request&) {
    auto doc = nlohmann::json::parse(routes_->SignatureJson("env-1", "slot-1"));
    doc["options"] = {{"flag_timespan", 1},
                      {"timespan_threshold_ratio", 0.5},
                      {"timespan_threshold_min", 10},
                      {"timespan_threshold_max", 1000}};
    return moonquill::testing::Answer::Json(200, doc.dump());
  });
  TempDir bin, rec;
  bin.WriteFile("curl", kRecordingCurl, 0755);
  Outcome r = moonquill::testing::Run(ClientArgs({"-samples", "3", "http://127.0.0.1:1/", "-X", "POST"}),
                                      ClientEnv({{"PATH", bin.path() + ":/usr/bin:/bin"}, {"REC_DIR", rec.path()}}));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  std::vector<std::vector<std::string>> runs;
  for (int i = 1;; ++i) {
    auto text = ReadFile(rec.Path("run-" + std::to_string(i)));
    if (!text.ok()) break;
    std::vector<std::string> args;
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t nul = rest.find('\0');
      args.emplace_back(rest.substr(0, nul));
      rest.remove_prefix(nul + 1);
    }
    runs.push_back(args);
  }
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-s", "-S", "-v", "-w", "total_time: %{time_total}s\n",
                                               "http://127.0.0.1:1/", "-X", "POST"}));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(runs[i].size(), 8u);
    EXPECT_EQ(runs[i][0], "-H");
    EXPECT_TRUE(runs[i][1].starts_with("X-Moonquill-Query: agentIds=server-1")) << runs[i][1];
    EXPECT_TRUE(runs[i][1].ends_with("&aggreg_samples=3")) << runs[i][1];
    EXPECT_NE(runs[i][1].find("timespan_threshold=125"), std::string::npos) << runs[i][1];
    EXPECT_NE(runs[i][1].find(i == 1 ? "flag_timespan=1" : "flag_timespan=0"), std::string::npos) << runs[i][1];
    EXPECT_EQ((std::vector<std::string>(runs[i].begin() + 2, runs[i].end())),
              (std::vector<std::string>{"-s", "-S", "-v", "http://127.0.0.1:1/", "-X", "POST"}));
  }
}

TEST_F(CurlCommandTest, ASampleCountBelowOneIsRefused) {
  TempDir bin, rec;
  bin.WriteFile("curl", kRecordingCurl, 0755);
  auto env = ClientEnv({{"PATH", bin.path() + ":/usr/bin:/bin"}, {"REC_DIR", rec.path()}});

  // Refused before anything is asked of the service.
  Outcome negative = moonquill::testing::Run(ClientArgs({"-samples=-2", "http://127.0.0.1:1/"}), env);
  EXPECT_EQ(negative.code, 78) << negative.out << negative.err;
  EXPECT_EQ(negative.err,
            "Error: -2 is not a correct samples value. The value should be 1 or more, or 0 for the service's "
            "default\n");
  EXPECT_EQ(service_.RequestCount(), 0u);

  // The service's default stands for 0, and this service gives none.
  service_.Route("POST", "/api/v1/signing", [this](const moonquill::testing::Request&) {
    auto doc = nlohmann::json::parse(routes_->SignatureJson("env-1", "slot-1"));
    doc["options"] = nlohmann::json::object();
    return moonquill::testing::Answer::Json(200, doc.dump());
  });
  Outcome none = moonquill::testing::Run(ClientArgs({"-samples", "0", "http://127.0.0.1:1/"}), env);
  EXPECT_EQ(none.code, 78) << none.out << none.err;
  EXPECT_NE(none.err.find("Error: 0 is not a correct samples value. The service gives no default: set the samples "
                          "flag to 1 or more\n"),
            std::string::npos)
      << none.err;
  EXPECT_EQ(none.out.find("Moonquill cURL completed"), std::string::npos) << none.out;
  EXPECT_FALSE(ReadFile(rec.Path("run-1")).ok()) << "no curl run";
}

TEST_F(CurlCommandTest, ASampleCountAboveWhatTheCollectorCountsIsRefused) {
  TempDir bin, rec;
  bin.WriteFile("curl", kRecordingCurl, 0755);
  auto env = ClientEnv({{"PATH", bin.path() + ":/usr/bin:/bin"}, {"REC_DIR", rec.path()}});
  struct Case {
    const char* flag;      // the samples flag
    const char* service;   // the service's default, as its JSON number; "" for its usual answer
    std::string message;   // what ends the command
    bool signs;            // whether the service is asked at all
  };
  const std::string flag_message = " is not a correct samples value. The value should be at most 2147483647, or 0 "
                                   "for the service's default\n";
  const std::string service_message = " is not a correct samples value. The service's default is above "
                                      "2147483647: set the samples flag to 1 or more\n";
  const std::string no_default_message = " is not a correct samples value. The service gives no default: set the "
                                         "samples flag to 1 or more\n";
  const Case cases[] = {
      {"4294967297", "", "Error: 4294967297" + flag_message, false},
      {"4294967296", "", "Error: 4294967296" + flag_message, false},
      {"2147483648", "", "Error: 2147483648" + flag_message, false},
      {"0", "4294967297", "Error: 4294967297" + service_message, true},
      {"0", "2147483648.0", "Error: 2147483648" + service_message, true},
      // Beyond the int64 range the default is still shown as sent.
      {"0", "9223372036854775807", "Error: 9223372036854775807" + service_message, true},
      {"0", "9223372036854775808", "Error: 9223372036854775808" + service_message, true},
      {"0", "18446744073709551615", "Error: 18446744073709551615" + service_message, true},
      {"0", "1e19", "Error: 10000000000000000000" + service_message, true},
      {"0", "1e300", "Error: 1e+300" + service_message, true},
      {"0", "-1e19", "Error: -10000000000000000000" + no_default_message, true},
      {"0", "-9223372036854775808", "Error: -9223372036854775808" + no_default_message, true},
  };
  for (const Case& c : cases) {
    const size_t before = service_.RequestCount();
    std::string service = c.service;
    service_.Route("POST", "/api/v1/signing", [this, service](const moonquill::testing::Request&) {
      auto doc = nlohmann::json::parse(routes_->SignatureJson("env-1", "slot-1"));
      if (!service.empty()) doc["options"]["aggreg_samples"] = nlohmann::json::parse(service);
      return moonquill::testing::Answer::Json(200, doc.dump());
    });
    Outcome r = moonquill::testing::Run(ClientArgs({"-samples", c.flag, "http://127.0.0.1:1/"}), env);
    EXPECT_EQ(r.code, 78) << c.flag << r.out << r.err;
    if (!c.signs) {
      EXPECT_EQ(r.err, c.message);
      EXPECT_EQ(service_.RequestCount(), before);
    } else {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out.find("Moonquill cURL completed"), std::string::npos) << r.out;
    EXPECT_FALSE(ReadFile(rec.Path("run-1")).ok()) << c.flag << " " << c.service << ": no curl run";
  }
}

// curl's --trace and --trace-ascii take the place of the verbose output
// the command reads, and their dumps cut a long credential across lines:
// the command refuses them, in every form curl takes them, before it asks
// the service for anything or runs curl.
TEST_F(CurlCommandTest, CurlsTraceOptionsAreRefused) {
  TempDir bin, rec;
  bin.WriteFile("curl", kRecordingCurl, 0755);
  auto env = ClientEnv({{"PATH", bin.path() + ":/usr/bin:/bin"}, {"REC_DIR", rec.path()}});
  const std::string url = "http://127.0.0.1:1/";
  const std::string why = " cannot be used with this command: it replaces the verbose output that the command reads\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& tc : {
           Case{{url, "--trace-ascii", "%", "-b", "sid=sess-secret-42"}, "Error: curl's --trace-ascii option" + why},
           Case{{url, "--trace", "%"}, "Error: curl's --trace option" + why},
           Case{{"-samples", "2", "--", url, "--trace-ascii", "-"}, "Error: curl's --trace-ascii option" + why},
           Case{{url, "--trace-time", "--trace-a", "%"},
                "Error: curl's --trace-ascii option (given as \"--trace-a\")" + why},
           Case{{url, "--TRACE", "%"}, "Error: curl's --trace option (given as \"--TRACE\")" + why},
           Case{{url, "--trace=%"}, "Error: curl's --trace option (given as \"--trace=%\")" + why},
       }) {
    const size_t before = service_.RequestCount();
    Outcome r = moonquill::testing::Run(ClientArgs(tc.args), env);
    EXPECT_EQ(r.code, 1) << tc.args.back() << r.out << r.err;
    EXPECT_EQ(r.err, tc.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(service_.RequestCount(), before) << tc.err;
    EXPECT_FALSE(ReadFile(rec.Path("run-1")).ok()) << tc.err << ": no curl run";
  }
}

}  // namespace
}  // namespace moonquill::agent::cli
