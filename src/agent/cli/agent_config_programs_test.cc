// The built client's agent and config commands run as processes with a
// temporary HOME against the service stand-in (and, for the agent, the
// scripted probe).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "agent/probe/conn.h"
#include "testing/api_routes.h"
#include "testing/certificates.h"
#include "testing/child_process.h"
#include "testing/connect_proxy.h"
#include "testing/service_standin.h"
#include "testing/temp_dir.h"

namespace moonquill::agent::cli {
namespace {

using moonquill::testing::Answer;
using moonquill::testing::ApiRoutes;
using moonquill::testing::ChildProcess;
using moonquill::testing::CleanEnv;
using moonquill::testing::Gate;
using moonquill::testing::Outcome;
using moonquill::testing::ReadFile;
using moonquill::testing::ReceivedUpload;
using moonquill::testing::Request;
using moonquill::testing::ServiceStandIn;
using moonquill::testing::TempDir;

const std::string kClient = MOONQUILL_CLIENT_BINARY;
const std::string kProbe = SCRIPTED_PROBE_BINARY;
const std::string kSocketFormat = "(format: unix:///my/path/to/agent.sock or tcp://127.0.0.1:8307)";

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string Sample() {
  return "file-format: MoonquillProbe\n"
         "Cost-Dimensions: wt cpu mu pmu\n"
         "\n"
         "main()//1 100000 80000 100000 200000\n"
         "main()==>strlen//3 30 20 5 6\n";
}

class ClientCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(service_.Start());
    routes_ = std::make_unique<ApiRoutes>(service_);
    nlohmann::json spec = {{"master-public-key", routes_->master_key().KeyText()}};
    spec_ = tmp_.WriteFile("spec.json", spec.dump());
  }
  // The stand-in stops before its routes go: a request still in flight
  // would otherwise run a route that is being destroyed.
  void TearDown() override { service_.Stop(); }

  void WriteConfig() {
    home_.WriteFile(".moonquill.ini", "[moonquill]\nendpoint=" + service_.url() +
                                          "\nclient-id=client-1\nclient-token=client-secret-1\n");
  }
  std::vector<std::string> Env() const { return CleanEnv(home_.path()); }
  std::vector<std::string> Argv(std::vector<std::string> args) const {
    args.insert(args.begin(), kClient);
    return args;
  }
  Outcome Client(std::vector<std::string> args, std::string_view input = "") const {
    return moonquill::testing::Run(Argv(std::move(args)), Env(), input);
  }

  // The agent command on `socket` (by default a loopback port of the
  // system's choice); waits for its export line to begin (the line of the
  // address it listens on is whole by then) and returns that address.
  std::unique_ptr<ChildProcess> StartAgent(std::string* address, std::vector<std::string> extra = {},
                                           const std::string& socket = "tcp://127.0.0.1:0") {
    std::vector<std::string> args = {"agent", "-socket", socket, "-spec", spec_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<ChildProcess>(Argv(args), Env());
    EXPECT_TRUE(p->Start());
    EXPECT_TRUE(p->WaitForOut("export MOONQUILL_AGENT_SOCKET=")) << p->Out() << p->Err();
    std::string out = p->Out();
    const std::string mark = "Agent listening on ";
    size_t at = out.find(mark);
    EXPECT_NE(at, std::string::npos) << out;
    if (at != std::string::npos) {
      at += mark.size();
      *address = "tcp://" + out.substr(at, out.find('\n', at) - at);
    }
    return p;
  }

  // A query signed the way the service signs it, one sample.
  std::string Query(const std::string& slot) const {
    return routes_->SignedQuery("env-1", slot) + "&aggreg_samples=1";
  }

  Outcome Probe(const std::string& address, const std::string& slot = "slot-1") const {
    return moonquill::testing::Run({kProbe, "--address", address, "--query", Query(slot), "--sample-text", Sample()},
                                   Env());
  }

  bool WaitForUploads(size_t n) const {
    for (int i = 0; i < 3000; ++i) {
      if (routes_->Uploads().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  size_t Requests(std::string_view method, std::string_view path) const {
    return service_.RequestsTo(method, path).size();
  }

  TempDir home_, tmp_;
  ServiceStandIn service_;
  std::unique_ptr<ApiRoutes> routes_;
  std::string spec_;
};

TEST_F(ClientCommandTest, AgentSocketIsCheckedBeforeAnyServiceCall) {
  WriteConfig();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{"agent"}, "The -socket flag is mandatory " + kSocketFormat + "\n"},
           {{"agent", "-socket", "127.0.0.1:8307"}, "The -socket flag is malformed " + kSocketFormat + "\n"},
           {{"agent", "-socket", "udp://127.0.0.1:8307"}, "The -socket flag is malformed " + kSocketFormat + "\n"},
           // Not a port from 0 to 65535: none that the agent could listen on
           // as written.
           {{"agent", "-socket", "tcp://127.0.0.1:99999"}, "The -socket flag is malformed " + kSocketFormat + "\n"},
           {{"agent", "-socket", "tcp://127.0.0.1:65536"}, "The -socket flag is malformed " + kSocketFormat + "\n"},
           {{"agent", "-socket", "tcp://127.0.0.1:-1"}, "The -socket flag is malformed " + kSocketFormat + "\n"},
           {{"agent", "-socket", "tcp://127.0.0.1:"}, "The -socket flag is malformed " + kSocketFormat + "\n"},
           {{"agent", "-socket", "tcp://127.0.0.1:http"}, "The -socket flag is malformed " + kSocketFormat + "\n"},
           {{"agent", "-socket", "tcp://127.0.0.1"}, "The -socket flag is malformed " + kSocketFormat + "\n"},
           // An IPv6 host goes in brackets: without them the host cannot be
           // told from the port (":::0" listened on every interface).
           {{"agent", "-socket", "tcp://:::0"}, "The -socket flag is malformed " + kSocketFormat + "\n"},
           {{"agent", "-socket", "tcp://::1:0"}, "The -socket flag is malformed " + kSocketFormat + "\n"},
           {{"agent", "-socket", "tcp://::1]:0"}, "The -socket flag is malformed " + kSocketFormat + "\n"},
       }) {
    Outcome r = Client(c.args);
    EXPECT_EQ(r.code, 78) << c.args.back();
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(service_.RequestCount(), 0u);
}

TEST_F(ClientCommandTest, AgentWithoutAgentCredentialsStopsBeforeTheKeys) {
  WriteConfig();
  service_.Answer("GET", "/api/v1/agents", Answer::Json(200, R"({"agents":[]})"));
  Outcome r = Client({"agent", "-socket", "tcp://127.0.0.1:0", "-spec", spec_});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "No agent credentials were fetched from API. Please contact Moonquill Support.\n");
  EXPECT_EQ(Requests("GET", "/agent-api/v1/public-keys"), 0u);
  EXPECT_EQ(r.out.find("Agent listening"), std::string::npos);
}

TEST_F(ClientCommandTest, AgentUploadsWithTheAccountsAgentCredentials) {
  WriteConfig();
  std::string address;
  auto agent = StartAgent(&address);
  EXPECT_TRUE(agent->Out().starts_with("Agent listening on 127.0.0.1:")) << agent->Out();
  EXPECT_EQ(address.find(":0"), std::string::npos) << address;
  // The port the system chose, which a probe can reach.
  const std::string exported = "export MOONQUILL_AGENT_SOCKET=" + address + "\n";
  EXPECT_TRUE(agent->WaitForOut("\nYou can set the MOONQUILL_AGENT_SOCKET environment variable to:\n" + exported))
      << agent->Out();

  Outcome probe = Probe(address);
  EXPECT_EQ(probe.code, 0) << probe.err;
  ASSERT_TRUE(WaitForUploads(1));
  ReceivedUpload up = routes_->Uploads()[0];
  EXPECT_EQ(up.slot, "slot-1");
  EXPECT_EQ(up.username, routes_->options().agent_id);
  EXPECT_EQ(up.password, routes_->options().agent_token);
  EXPECT_NE(up.payload.find("strlen"), std::string::npos) << up.payload;
  // The keys and the specification were fetched with the agent credentials.
  auto keys = service_.RequestsTo("GET", "/agent-api/v1/public-keys");
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys[0].BasicAuth().first, routes_->options().agent_id);

  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(), 0) << agent->Err();
  EXPECT_EQ(agent->Err().find("client-secret-1"), std::string::npos);
  EXPECT_EQ(agent->Err().find(routes_->options().agent_token), std::string::npos);
}

// With port 0 the agent exports the address it listens on, the port the
// system chose, and a probe reaches it there; any other address is
// exported as given.
TEST_F(ClientCommandTest, AgentExportsTheAddressAProbeCanReach) {
  WriteConfig();
  const int free_port = [] {
    auto l = probe::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    std::string addr = l.ok() ? (*l)->Addr() : ":0";
    return std::stoi(addr.substr(addr.rfind(':') + 1));
  }();
  struct Case {
    std::string socket;
    bool chosen;  // the system chose the port: the listened address is exported
  };
  for (const Case& c : {
           Case{"tcp://127.0.0.1:0", true},
           Case{"tcp://:0", true},
           Case{"tcp://127.0.0.1:00", true},
           Case{"tcp://localhost:" + std::to_string(free_port), false},
       }) {
    const size_t uploads = routes_->Uploads().size();
    std::string address;
    auto agent = StartAgent(&address, {}, c.socket);
    const std::string exported = c.chosen ? address : c.socket;
    EXPECT_TRUE(agent->WaitForOut("export MOONQUILL_AGENT_SOCKET=" + exported + "\n")) << c.socket << agent->Out();
    EXPECT_EQ(agent->Out().find("MOONQUILL_AGENT_SOCKET=tcp://127.0.0.1:0\n"), std::string::npos) << agent->Out();
    Outcome probe = Probe(exported);
    EXPECT_EQ(probe.code, 0) << c.socket << probe.err;
    EXPECT_TRUE(WaitForUploads(uploads + 1)) << c.socket;
    agent->Signal(SIGINT);
    EXPECT_EQ(agent->Wait(), 0) << agent->Err();
  }
}

TEST_F(ClientCommandTest, AgentStopsOnTermAsOnInterrupt) {
  WriteConfig();
  std::string address;
  auto agent = StartAgent(&address, {"-v", "4"});
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Err();
  EXPECT_NE(agent->Err().find("Trapped signal '"), std::string::npos) << agent->Err();
  EXPECT_NE(agent->Err().find("Gracefully shutting down..."), std::string::npos) << agent->Err();
}

// An interrupt while an upload is held at the service: the command ends
// only once that upload has, and with 0.
TEST_F(ClientCommandTest, AgentInterruptWaitsForTheUploadInFlight) {
  WriteConfig();
  auto gate = std::make_shared<Gate>();
  std::atomic<int> arrived{0};
  service_.Route("POST", "/agent-api/v1/profile-slots/*", [&arrived, gate](const Request&) {
    arrived.fetch_add(1);
    return Answer::Json(200, "{}").HeldBy(gate);
  });
  std::string address;
  auto agent = StartAgent(&address);
  Outcome probe = Probe(address);
  EXPECT_EQ(probe.code, 0) << probe.err;
  for (int i = 0; i < 3000 && arrived.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(arrived.load(), 1);

  agent->Signal(SIGINT);
  // Held: the command must still be waiting for the upload.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(agent->Running());
  gate->Open();
  EXPECT_EQ(agent->Wait(), 0) << agent->Err();
  EXPECT_EQ(agent->Err().find("Error detected during upload"), std::string::npos) << agent->Err();
}

// No thread is left behind by a profile. Threads that come and go (an idle
// upload worker ends after a while, a key refresh runs on its own thread)
// make the count at any one moment vary, so the test asserts no time: the
// count after one profile, read once it holds, bounds the count after many;
// a leaked thread never ends, so each profile would raise the count for good.
TEST_F(ClientCommandTest, AgentThreadCountStaysFlatOverManyProfiles) {
  WriteConfig();
  std::string address;
  auto agent = StartAgent(&address);
  auto threads = [&] { return moonquill::testing::UsageOf(agent->pid()).threads; };
  ASSERT_EQ(Probe(address, "slot-0").code, 0);
  ASSERT_TRUE(WaitForUploads(1));
  // The same count five readings in a row (or the last of many readings).
  long after_first = threads();
  for (int same = 0, i = 0; same < 5 && i < 300; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long now = threads();
    same = now == after_first ? same + 1 : 0;
    after_first = now;
  }
  ASSERT_GT(after_first, 0);
  constexpr int kProfiles = 50;
  for (int i = 1; i <= kProfiles; ++i) ASSERT_EQ(Probe(address, "slot-" + std::to_string(i)).code, 0) << i;
  ASSERT_TRUE(WaitForUploads(kProfiles + 1));
  // Threads still busy with the last profiles end in their own time.
  long after = threads();
  for (int i = 0; i < 600 && after > after_first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = threads();
  }
  EXPECT_LE(after, after_first);
  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(), 0) << agent->Err();
}

// ---- config

TEST_F(ClientCommandTest, ConfigWritesTheAnswersAndTheCommandLine) {
  Outcome r = Client({"config", "-endpoint", service_.url(), "-http-proxy", "http://proxy.local:3128"},
                     "client-7\n  secret-7 \n");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string path = home_.Path(".moonquill.ini");
  const std::string rule62(62, '-'), rule78(78, '-');
  EXPECT_EQ(r.out, rule62 + "\n Welcome to the Moonquill CLI utility configuration assistant \n" + rule62 +
                       "\n\nYour Moonquill Client ID and Token are available at:\n" + service_.url() +
                       "/account#client\n\nEnter your Client ID: Enter your Client Token: " + rule78 +
                       "\nThe following configuration has been updated successfully\n" + path +
                       "\n\nThank you for using Moonquill\n" + rule78 + "\n");
  auto text = ReadFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->starts_with("[moonquill]\n;\n; This is a configuration file for Moonquill.\n;\n\n")) << *text;
  for (const std::string& entry : {"endpoint=" + service_.url() + "\r\n", std::string("client-id=client-7\r\n"),
                                   std::string("client-token=secret-7\r\n"),
                                   std::string("http-proxy=http://proxy.local:3128\r\n"),
                                   std::string("timeout=15s\r\n")}) {
    EXPECT_NE(text->find(entry), std::string::npos) << entry << " in " << *text;
  }
  EXPECT_EQ(ModeOf(path), 0600u);
  // The credentials were checked with the answers.
  auto me = service_.RequestsTo("GET", "/api/v1/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].BasicAuth(), (std::pair<std::string, std::string>{"client-7", "secret-7"}));
}

// The credentials check reaches the service as every other command would
// with the same flags: through the CA file and the proxies given, and the
// file then holds them.
TEST_F(ClientCommandTest, ConfigChecksTheCredentialsWithTheCAFileAndProxiesGiven) {
  auto certs = moonquill::testing::MakeTestCertificates(tmp_.path());
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  // The service answers on loopback, which is never reached through a
  // proxy: the proxied ones are named by a host the proxy alone knows.
  ServiceStandIn direct(ServiceStandIn::Options{.cert = certs->leaf.cert, .key = certs->leaf.key});
  ServiceStandIn tunnelled(ServiceStandIn::Options{.cert = certs->proxied.cert, .key = certs->proxied.key});
  ServiceStandIn plain;
  const std::string name = moonquill::testing::kProxiedServiceHost;
  struct Case {
    const char* what;
    ServiceStandIn& service;
    std::string endpoint;  // filled once the services listen
    std::vector<std::string> flags;
  };
  std::vector<Case> cases = {
      {"a private CA", direct, "", {"-ca-cert", certs->ca}},
      {"a private CA behind an https proxy", tunnelled, "", {"-ca-cert", certs->ca, "-https-proxy"}},
      {"an http proxy", plain, "", {"-http-proxy"}},
  };
  for (Case& c : cases) {
    ASSERT_FALSE(c.service.Start()) << c.what;
    c.service.Answer("GET", "/api/v1/me", Answer::Json(200, R"({"id":"user-1"})"));
  }
  moonquill::testing::ConnectProxy proxy({.hosts = {{name, tunnelled.port()}}});
  moonquill::testing::ConnectProxy plain_proxy({.hosts = {{name, plain.port()}}});
  ASSERT_FALSE(proxy.Start());
  ASSERT_FALSE(plain_proxy.Start());
  cases[0].endpoint = direct.url();
  cases[1].endpoint = "https://" + name + ":" + std::to_string(tunnelled.port());
  cases[1].flags.push_back(proxy.url());
  cases[2].endpoint = "http://" + name + ":" + std::to_string(plain.port());
  cases[2].flags.push_back(plain_proxy.url());

  for (const Case& c : cases) {
    const std::string path = tmp_.Path(std::string("moonquill-") + std::to_string(&c - cases.data()) + ".ini");
    std::vector<std::string> args = {"config", "-endpoint", c.endpoint, "-config", path};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome r = Client(args, "client-7\nsecret-7\n");
    ASSERT_EQ(r.code, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    auto me = c.service.RequestsTo("GET", "/api/v1/me");
    ASSERT_EQ(me.size(), 1u) << c.what;
    EXPECT_EQ(me[0].BasicAuth(), (std::pair<std::string, std::string>{"client-7", "secret-7"})) << c.what;
    auto text = ReadFile(path);
    ASSERT_TRUE(text.ok()) << c.what;
    for (size_t i = 0; i + 1 < c.flags.size(); i += 2) {
      const std::string entry = c.flags[i].substr(1) + "=" + c.flags[i + 1] + "\r\n";
      EXPECT_NE(text->find(entry), std::string::npos) << c.what << ": " << entry << " in " << *text;
    }
  }
  const std::string tunnel = name + ":" + std::to_string(tunnelled.port());
  const std::string forwarded = name + ":" + std::to_string(plain.port());
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{tunnel});
  EXPECT_EQ(plain_proxy.Targets(), std::vector<std::string>{forwarded});
}

TEST_F(ClientCommandTest, ConfigIntoANewFolderAndOverALooserFile) {
  const std::string path = tmp_.Path("new/folder/moonquill.ini");
  Outcome r = Client({"config", "-endpoint", service_.url(), "-config", path}, "id\ntoken\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ModeOf(tmp_.Path("new")), 0700u);
  EXPECT_EQ(ModeOf(tmp_.Path("new/folder")), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);

  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  r = Client({"config", "-endpoint", service_.url(), "-config", path}, "id2\ntoken2\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_NE(ReadFile(path)->find("client-id=id2\r\n"), std::string::npos);
}

TEST_F(ClientCommandTest, ConfigAnswersThatCannotBeRead) {
  struct Case {
    std::string input;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {"\n", "Woops! There was an error reading your Client ID\nerror: unexpected newline\n"},
           {"two words\n", "Woops! There was an error reading your Client ID\nerror: expected newline\n"},
           {"", "Woops! There was an error reading your Client ID\nerror: EOF\n"},
           {"id\n", "Woops! There was an error reading your Client Token\nerror: EOF\n"},
       }) {
    Outcome r = Client({"config", "-endpoint", service_.url()}, c.input);
    EXPECT_EQ(r.code, 1) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
  }
  EXPECT_EQ(service_.RequestCount(), 0u);
  EXPECT_FALSE(ReadFile(home_.Path(".moonquill.ini")).ok());
}

TEST_F(ClientCommandTest, ConfigRefusedCredentialsLeaveTheFileAsItWas) {
  const std::string old = "[moonquill]\nclient-id=old\nclient-token=old-token\n";
  const std::string path = home_.WriteFile(".moonquill.ini", old, 0600);
  struct Case {
    Answer answer;
    int code;
    std::string err_start;
  };
  for (const auto& c : std::vector<Case>{
           {Answer::Message(401, "Unauthorized"), 74, "Error authenticating to the Moonquill API: "},
           {Answer::Message(403, "Forbidden"), 74, "Error authenticating to the Moonquill API: "},
           {Answer::Json(204, ""), 1, "Error: Client ID and Token have been denied by the Moonquill API\n"},
       }) {
    service_.Answer("GET", "/api/v1/me", c.answer);
    Outcome r = Client({"config", "-endpoint", service_.url()}, "bad\nbad-token\n");
    EXPECT_EQ(r.code, c.code) << c.answer.status;
    EXPECT_NE(r.err.find(c.err_start), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("updated successfully"), std::string::npos);
    EXPECT_EQ(*ReadFile(path), old);
  }
}

TEST_F(ClientCommandTest, ConfigWriteFailureIsReportedAndNothingIsWritten) {
  const std::string blocker = tmp_.WriteFile("plain", "not a folder");
  Outcome r = Client({"config", "-endpoint", service_.url(), "-config", blocker + "/moonquill.ini"}, "id\ntoken\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("woops! There was an error creating the configuration directory located at " +
                                blocker + "\nerror: "))
      << r.err;
  EXPECT_EQ(r.out.find("updated successfully"), std::string::npos);
  EXPECT_EQ(*ReadFile(blocker), "not a folder");

  // The device that stands for no file stays the device.
  r = Client({"config", "-endpoint", service_.url(), "-config", "/dev/null"}, "id\ntoken\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Woops! There was an error opening the configuration file located at /dev/null\n"
                   "error: open /dev/null: not a regular file\n");
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(ClientCommandTest, ConfigTokenIsNotEchoedOnATerminal) {
  ChildProcess p(Argv({"config", "-endpoint", service_.url()}), Env(), /*terminal=*/true);
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.WaitForOut("Enter your Client ID: "));
  p.Write("visible-id\n");
  ASSERT_TRUE(p.WaitForOut("Enter your Client Token: "));
  // Typed once the terminal stopped echoing, as a person would after the
  // prompt (what is typed before is flushed).
  ASSERT_TRUE(p.WaitForNoEcho());
  p.Write("hidden-token\n");
  EXPECT_EQ(p.Wait(), 0) << p.Out() << p.Err();
  EXPECT_NE(p.Out().find("visible-id"), std::string::npos) << p.Out();
  EXPECT_EQ(p.Out().find("hidden-token"), std::string::npos) << p.Out();
  EXPECT_NE(ReadFile(home_.Path(".moonquill.ini"))->find("client-token=hidden-token\r\n"), std::string::npos);
}

TEST_F(ClientCommandTest, ConfigDumpMasksTheToken) {
  WriteConfig();
  Outcome r = Client({"config", "-dump"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("[moonquill]\n;\n; This is a configuration file for Moonquill.\n;\n\n")) << r.out;
  EXPECT_NE(r.out.find("client-id=client-1\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("client-token=********\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("client-secret-1"), std::string::npos);
  EXPECT_EQ(r.err, "");

  Outcome json = Client({"config", "-dump", "-json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err, r.out);

  Outcome bad = Client({"config", "-dump", "-v", "7"});
  EXPECT_EQ(bad.code, 78);
  EXPECT_EQ(bad.out, "");
}

// The dump masks a proxy's password as the daemon's does, with or without
// a scheme, from the command line, the environment or the file; the other
// values stay as they are.
TEST_F(ClientCommandTest, ConfigDumpMasksProxyPasswords) {
  WriteConfig();
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string line;  // the key line shown
  };
  for (const Case& c : std::vector<Case>{
           {{"-http-proxy", "http://user:pa%3Ass@127.0.0.1:3128"},
            {},
            "http-proxy=http://user:********@127.0.0.1:3128"},
           {{"-https-proxy", "https://user:pa%3Ass@proxy.test:3129"},
            {},
            "https-proxy=https://user:********@proxy.test:3129"},
           {{},
            {{"MOONQUILL_HTTPS_PROXY", "http://user:pa%3Ass@127.0.0.1:3128"}},
            "https-proxy=http://user:********@127.0.0.1:3128"},
           // Without a scheme, as curl takes it (a user name that reads as
           // a scheme name makes it a URL).
           {{"-https-proxy", "user:pa%3Ass@127.0.0.1:3128"}, {}, "https-proxy=user:********@127.0.0.1:3128"},
           {{"-http-proxy", "http://127.0.0.1:3128"}, {}, "http-proxy=http://127.0.0.1:3128"},
           {{"-http-proxy", "http://user@127.0.0.1:3128"}, {}, "http-proxy=http://user@127.0.0.1:3128"},
       }) {
    std::vector<std::string> args = {"config", "-dump"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = moonquill::testing::Run(Argv(args), CleanEnv(home_.path(), c.env));
    ASSERT_EQ(r.code, 0) << c.line << r.err;
    EXPECT_NE(r.out.find("\r\n" + c.line + "\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("client-token=********\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("endpoint=" + service_.url() + "\r\n"), std::string::npos) << r.out;
    for (const std::string& text : {r.out, r.err}) EXPECT_EQ(text.find("pa%3Ass"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace moonquill::agent::cli
