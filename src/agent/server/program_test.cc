// moonquill-agent run as a process: a temporary HOME and configuration, the
// service stand-in on loopback, and the scripted probe as the language probe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "agent/app/start.h"
#include "agent/probe/conn.h"
#include "testing/api_routes.h"
#include "testing/child_process.h"
#include "testing/fault_answers.h"
#include "testing/service_standin.h"
#include "testing/temp_dir.h"

namespace moonquill::agent::server {
namespace {

namespace testutil = moonquill::testing;

using moonquill::testing::ApiRoutes;
using moonquill::testing::ReadFile;
using moonquill::testing::ServiceStandIn;
using moonquill::testing::TempDir;
using testutil::ChildProcess;
using testutil::CleanEnv;
using testutil::Outcome;

const std::string kAgent = MOONQUILL_AGENT_BINARY;
const std::string kProbe = SCRIPTED_PROBE_BINARY;
const std::string kServerID = "server-1";
const std::string kServerToken = "token-that-never-shows-1";

const std::string kUsageStart = "usage " + kAgent + " [options]\n  --collector=\"https://moonquill.invalid\": ";

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A sample of more than 100 nodes, so that the pruner works on it: one SQL
// call with a literal, one big call and many small ones.
std::string Sample() {
  std::string s =
      "file-format: MoonquillProbe\n"
      "Cost-Dimensions: wt cpu mu pmu\n"
      "\n"
      "main()//1 100000 80000 100000 200000\n"
      "main()==>PDO::query?1=SELECT * FROM users WHERE id %3D 42//1 30000 20000 500 600\n"
      "main()==>big_call//1 60000 50000 90000 150000\n";
  for (int i = 0; i < 120; ++i) s += "main()==>small_call_" + std::to_string(i) + "//1 1 1 1 1\n";
  return s;
}

// Waits until the child's standard error holds `text` at least `n` times.
bool WaitForErrCount(const ChildProcess& p, std::string_view text, size_t n) {
  for (int i = 0; i < 3000; ++i) {
    if (Count(p.Err(), text) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class AgentProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(service_.Start());
    ApiRoutes::Options options;
    options.agent_id = kServerID;
    options.agent_token = kServerToken;
    routes_ = std::make_unique<ApiRoutes>(service_, options);
    nlohmann::json spec = {{"master-public-key", routes_->master_key().KeyText()}};
    spec_ = tmp_.WriteFile("spec.json", spec.dump());
    config_ = tmp_.WriteFile("agent.ini", "[moonquill]\nserver-id=" + kServerID + "\nserver-token=" + kServerToken + "\n");
    socket_ = tmp_.Path("agent.sock");
  }

  std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {kAgent,        "-config", config_, "-spec", spec_, "-collector", service_.url(),
                                     "-socket", "unix://" + socket_};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::vector<std::string> Env(const std::map<std::string, std::string>& extra = {}) {
    return CleanEnv(tmp_.path(), extra);
  }

  // A probe query signed the way the service signs it, for `samples`
  // samples.
  std::string Query(int samples, const std::string& slot = "slot-1") {
    return routes_->SignedQuery("env-1", slot) + "&aggreg_samples=" + std::to_string(samples);
  }

  Outcome Probe(const std::string& query) {
    return testutil::Run({kProbe, "--address", "unix://" + socket_, "--query", query, "--sample-text", Sample()},
                         Env());
  }

  // Starts the daemon at debug level, with `ignored` ignored as nohup
  // leaves SIGHUP, and waits until it accepts.
  std::unique_ptr<ChildProcess> StartDaemon(std::vector<std::string> extra = {}, std::vector<int> ignored = {}) {
    extra.insert(extra.begin(), {"-log-level", "4"});
    auto p = std::make_unique<ChildProcess>(Args(extra), Env());
    p->IgnoreAtStart(std::move(ignored));
    EXPECT_TRUE(p->Start());
    EXPECT_TRUE(p->WaitForErr("Waiting for new connection")) << p->Err();
    return p;
  }

  std::unique_ptr<ChildProcess> StartDaemonLoggingTo(const std::string& log) {
    auto p = std::make_unique<ChildProcess>(Args({"-log-level", "4", "-log-file", log}), Env());
    EXPECT_TRUE(p->Start());
    for (int i = 0; i < 3000; ++i) {
      auto text = ReadFile(log);
      if (text.ok() && text->find("Waiting for new connection") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return p;
  }

  // A unix-domain connection to the daemon that says nothing yet; -1 on
  // failure.
  int ConnectRaw() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // A probe that sends its header block, reads the answer and the header
  // section, then sends `part` of its sample and keeps the connection
  // open; null when the agent did not ask for the sample.
  std::unique_ptr<probe::Conn> StartSample(const std::string& query, std::string_view part) {
    auto conn = probe::Dial("unix", socket_, std::chrono::seconds(5));
    if (!conn.ok() || (*conn)->WriteAll("Moonquill-Query: " + query + "\n\n")) return nullptr;
    probe::BufReader br(**conn);
    auto answer = br.ReadLine(1 << 20);
    if (!answer.ok() || !answer->starts_with("Moonquill-Response: ")) return nullptr;
    while (true) {
      auto line = br.ReadLine(1 << 20);
      if (!line.ok()) return nullptr;
      if (*line == "\n") break;
    }
    if ((*conn)->WriteAll(part)) return nullptr;
    return std::move(*conn);
  }

  size_t UploadRequests() { return service_.RequestsTo("POST", "/agent-api/v1/profile-slots/slot-1").size(); }

  bool WaitForUploads(size_t n) {
    for (int i = 0; i < 3000; ++i) {
      if (routes_->Uploads().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The stand-in stops before its routes go: a request still in flight
  // would otherwise run a route that is being destroyed.
  void TearDown() override { service_.Stop(); }

  TempDir tmp_;
  ServiceStandIn service_;
  std::unique_ptr<ApiRoutes> routes_;
  std::string spec_, config_, socket_;
};

TEST_F(AgentProgramTest, VersionWinsOverEverythingElse) {
  for (const auto& args : std::vector<std::vector<std::string>>{{kAgent, "-v"}, {kAgent, "-v", "-d"}}) {
    Outcome r = testutil::Run(args, Env());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "moonquill-agent " + app::VersionFields() + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(AgentProgramTest, BadCommandLine) {
  Outcome r = testutil::Run({kAgent, "-nosuch"}, Env());
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -nosuch\n  --collector=")) << r.err;
  EXPECT_NE(r.err.find("] ERROR: Error while reading command-line flags: flag provided but not defined: -nosuch\n"),
            std::string::npos)
      << r.err;
}

TEST_F(AgentProgramTest, ValidationFailuresGiveTheirMessageUsageAndCode) {
  std::string empty_pem = tmp_.WriteFile("empty.pem", "no certificate here\n");
  std::string missing = tmp_.Path("missing.ini");
  std::string pd = tmp_.Path("programdata");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
    int code;
  };
  std::string sock = "unix://" + socket_;
  for (const auto& c : std::vector<Case>{
           {{"-config", "/dev/null", "-socket", sock},
            {},
            "The server ID parameter is not set. Please run 'moonquill-agent -register' to configure it.",
            78},
           {{"-config", "", "-socket", sock, "-server-id", "a"},
            {},
            "The server token parameter is not set. Please run 'moonquill-agent -register' to configure it.",
            78},
           {{"-config", config_, "-log-level", "9"},
            {},
            "Error: The provided verbosity level '9' is not in the range [1,4]",
            78},
           {{"-config", config_, "-ratio", "51"},
            {},
            "Error: 51 is not a correct pruner ratio configuration value. The value should be in the range ]0, 50]",
            78},
           {{"-config", config_, "-ratio", "0"},
            {},
            "Error: 0 is not a correct pruner ratio configuration value. The value should be in the range ]0, 50]",
            78},
           {{"-config", config_, "-socket", "/tmp/agent.sock"},
            {},
            "Error: The 'socket' parameter has an invalid value '/tmp/agent.sock'. It should be either the path to a "
            "unix socket or a tcp/ip address. ie: 'unix:///var/run/moonquill/agent.sock' OR 'tcp://127.0.0.1:8307'",
            78},
           {{"-config", config_, "-socket", "unix://"},
            {},
            "Error: The 'socket' parameter has an invalid value 'unix://'. It should be either the path to a "
            "unix socket or a tcp/ip address. ie: 'unix:///var/run/moonquill/agent.sock' OR 'tcp://127.0.0.1:8307'",
            78},
           {{"-config", config_, "-socket", sock, "-max-connections", "0"},
            {},
            "Error: The 'max-connections' parameter has an invalid value '0'. It should be at least 1",
            78},
           {{"-config", config_, "-socket", sock, "-drain-timeout", "-1s"},
            {},
            "Error: The 'drain-timeout' parameter has an invalid value '-1s'. It should be at least 0s",
            78},
           {{"-config", config_, "-socket", ""},
            {},
            "Error: The 'socket' parameter is mandatory. Please set it in your configuration file (" + config_ +
                ") or by passing the '-socket' flag to the program.",
            78},
           {{"-config", missing},
            {},
            "Error while stat configuration file " + missing + ": stat " + missing + ": no such file or directory",
            78},
           {{},
            {{"ProgramData", pd}},
            "Error while stat configuration file " + pd + "/moonquill/agent.ini: stat " + pd +
                "/moonquill/agent.ini: no such file or directory",
            78},
           {{"-config", config_, "-ca-cert", empty_pem},
            {},
            "Error while trying to append certificates to the certificate pool: ",
            1},
           {{"-config", config_, "-ca-cert", tmp_.Path("none.pem")},
            {},
            "Error while reading certificates from file '" + tmp_.Path("none.pem") + "': open " +
                tmp_.Path("none.pem") + ": no such file or directory",
            74},
           {{"-config", config_, "-log-file", tmp_.Path("no/such/dir/agent.log")},
            {},
            "Error while opening log file: open " + tmp_.Path("no/such/dir/agent.log") +
                ": no such file or directory",
            74},
           {{"-config", config_, "-spec", tmp_.Path("no-spec.json")},
            {},
            "File '" + tmp_.Path("no-spec.json") + "' does not exist",
            78},
           {{"-config", config_, "-http-proxy", "http://u:proxy-secret@[::1"},
            {},
            "Error: Failed to parse HTTP proxy address: parse \"http://u:********@[::1\": ",
            78},
           // Without a scheme, as curl takes it, and with a password that
           // holds what a URL ends its authority at.
           {{"-config", config_, "-https-proxy", "user_1:proxy-secret@127.0.0.1:3128"},
            {},
            "Error: Failed to parse HTTPS proxy address: parse \"user_1:********@127.0.0.1:3128\": first path "
            "segment in URL cannot contain colon",
            78},
           {{"-config", config_, "-http-proxy", "http://u:proxy-secret#1@127.0.0.1:3128"},
            {},
            "Error: Failed to parse HTTP proxy address: parse \"http://u:********@127.0.0.1:3128\": invalid port "
            "\"********\" after host",
            78},
       }) {
    std::vector<std::string> args = {kAgent};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = testutil::Run(args, Env(c.env));
    std::string label = c.args.empty() ? "(no flags)" : c.args.back();
    EXPECT_EQ(r.code, c.code) << label << "\n" << r.err;
    EXPECT_EQ(Count(r.err, "ERROR: " + c.message), 1u) << label << "\n" << r.err;
    EXPECT_NE(r.err.find("\n" + kUsageStart), std::string::npos) << label << "\n" << r.err;
    EXPECT_EQ(r.err.find("proxy-secret"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A TCP socket whose port is not a number from 0 to 65535, or whose IPv6
// host is not in brackets, is malformed: the daemon stops before any
// service call instead of listening on the port the number wraps to, or
// on every interface for ":::P" (under -test both passed).
TEST_F(AgentProgramTest, ASocketNotListenedOnAsWrittenIsMalformed) {
  for (const std::string& socket : std::vector<std::string>{
           "tcp://127.0.0.1:65536", "tcp://127.0.0.1:99999", "tcp://127.0.0.1:-1", "tcp://127.0.0.1:+80",
           "tcp://127.0.0.1:", "tcp://127.0.0.1:http", "tcp://127.0.0.1:184467440737095516170", "tcp://127.0.0.1",
           "tcp://[::1]:99999", "tcp://:::0", "tcp://::1:0", "tcp://::0", "tcp://[::1]]:0"}) {
    Outcome r = testutil::Run(Args({"-test", "-log-level", "4", "-socket", socket}), Env());
    EXPECT_EQ(r.code, 78) << socket << "\n" << r.err;
    EXPECT_EQ(Count(r.err, "Error: The 'socket' parameter has an invalid value '" + socket +
                               "'. It should be either the path to a unix socket or a tcp/ip address. ie: "
                               "'unix:///var/run/moonquill/agent.sock' OR 'tcp://127.0.0.1:8307'"),
              1u)
        << socket << "\n" << r.err;
    EXPECT_EQ(r.err.find("Listening for connections"), std::string::npos) << r.err;
  }
  EXPECT_EQ(service_.RequestCount(), 0u);
  Outcome r = testutil::Run(Args({"-test", "-socket", "tcp://127.0.0.1:0"}), Env());
  EXPECT_EQ(r.code, 0) << r.err;
}

// With port 0 the system chooses the port: the daemon logs the address it
// listens on (at info level), where a probe reaches it. Any other address
// adds no line.
TEST_F(AgentProgramTest, APortOfTheSystemsChoiceIsLogged) {
  auto p = std::make_unique<ChildProcess>(Args({"-log-level", "3", "-socket", "tcp://127.0.0.1:0"}), Env());
  ASSERT_TRUE(p->Start());
  const std::string mark = "INFO: Agent listening on 127.0.0.1:";
  ASSERT_TRUE(p->WaitForErr(mark)) << p->Err();
  auto whole = [&] {
    std::string err = p->Err();
    return err.find('\n', err.find(mark)) != std::string::npos;
  };
  for (int i = 0; i < 3000 && !whole(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string err = p->Err();
  size_t at = err.find(mark) + std::string("INFO: Agent listening on ").size();
  std::string address = err.substr(at, err.find('\n', at) - at);
  EXPECT_NE(address, "127.0.0.1:0") << err;
  EXPECT_TRUE(probe::Dial("tcp", address, std::chrono::seconds(5)).ok()) << address;
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Err();

  Outcome quiet = testutil::Run(Args({"-test", "-socket", "tcp://127.0.0.1:0"}), Env());
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find("Agent listening on"), std::string::npos) << "not at the default level: " << quiet.err;
  Outcome given = testutil::Run(Args({"-test", "-log-level", "3", "-socket", "unix://" + socket_}), Env());
  EXPECT_EQ(given.code, 0) << given.err;
  EXPECT_EQ(given.err.find("Agent listening on"), std::string::npos) << given.err;
}

TEST_F(AgentProgramTest, DumpShowsTheFileFormWithoutTheToken) {
  Outcome r = testutil::Run({kAgent, "-d", "-config", config_, "-https-proxy",
                             "http://bob:proxy-secret@proxy.invalid:3128", "-http-proxy",
                             "bob:proxy-secret@proxy.invalid:3128"},
                            Env());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("[moonquill]\r\n;\r\n; This is a configuration file for Moonquill's Agent.\r\n;\r\n\r\n"))
      << r.out;
  EXPECT_NE(r.out.find("\r\nserver-id=" + kServerID + "\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\nserver-token=********\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\nhttps-proxy=http://bob:********@proxy.invalid:3128\r\n"), std::string::npos) << r.out;
  // Without a scheme, as curl takes it.
  EXPECT_NE(r.out.find("\r\nhttp-proxy=bob:********@proxy.invalid:3128\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(Count(r.out, "\n") , Count(r.out, "\r\n"));
  for (const auto& text : {r.out, r.err}) {
    EXPECT_EQ(text.find(kServerToken), std::string::npos) << text;
    EXPECT_EQ(text.find("proxy-secret"), std::string::npos) << text;
  }
  // Keys in name order.
  std::vector<std::string> keys;
  for (size_t pos = 0; (pos = r.out.find("\r\n", pos)) != std::string::npos;) {
    pos += 2;
    size_t eq = r.out.find('=', pos), end = r.out.find("\r\n", pos);
    if (pos < r.out.size() && r.out[pos] != ';' && eq < end) keys.push_back(r.out.substr(pos, eq - pos));
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 10u);

  // Without credentials the dump still runs.
  Outcome bare = testutil::Run({kAgent, "-d", "-config", "/dev/null"}, Env());
  EXPECT_EQ(bare.code, 0) << bare.err;
  EXPECT_NE(bare.out.find("\r\nserver-token=\r\n"), std::string::npos) << bare.out;
}

TEST_F(AgentProgramTest, ConfigurationPrecedence) {
  std::string pd = tmp_.Path("programdata");
  ASSERT_EQ(::mkdir(pd.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((pd + "/moonquill").c_str(), 0755), 0);
  tmp_.WriteFile("programdata/moonquill/agent.ini", "[moonquill]\nserver-id=from-default-file\nlog-level=2\n");
  std::string named = tmp_.WriteFile("named.ini", "[moonquill]\nserver-id=from-named-file\n");
  auto dumped = [&](std::vector<std::string> args, std::map<std::string, std::string> env) {
    args.insert(args.begin(), {kAgent, "-d"});
    env["ProgramData"] = pd;
    Outcome r = testutil::Run(args, Env(env));
    EXPECT_EQ(r.code, 0) << r.err;
    size_t at = r.out.find("\r\nserver-id=");
    if (at == std::string::npos) return std::string("(none)");
    at += 12;
    return r.out.substr(at, r.out.find("\r\n", at) - at);
  };
  std::map<std::string, std::string> env_id = {{"MOONQUILL_SERVER_ID", "from-env"}};
  // The default file: environment before file.
  EXPECT_EQ(dumped({}, {}), "from-default-file");
  EXPECT_EQ(dumped({}, env_id), "from-env");
  EXPECT_EQ(dumped({"-server-id", "from-cli"}, env_id), "from-cli");
  // A named file: file before environment.
  EXPECT_EQ(dumped({"-config", named}, env_id), "from-named-file");
  EXPECT_EQ(dumped({"-config", named, "-server-id", "from-cli"}, env_id), "from-cli");
  // No file.
  EXPECT_EQ(dumped({"-config", "/dev/null"}, env_id), "from-env");
  EXPECT_EQ(dumped({"-config", "/dev/null"}, {}), "");
}

TEST_F(AgentProgramTest, TestRunFetchesKeysAndSpecificationOnce) {
  Outcome r = testutil::Run(Args({"-test"}), Env());
  EXPECT_EQ(r.code, 0) << r.err;
  auto keys = service_.RequestsTo("GET", "/agent-api/v1/public-keys");
  auto specs = service_.RequestsTo("GET", "/agent-api/v1/specs");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(specs.size(), 1u);
  EXPECT_EQ(keys[0].BasicAuth(), std::make_pair(kServerID, kServerToken));
  EXPECT_TRUE(keys[0].Header("User-Agent").starts_with("Moonquill Agent/1.11.0 (" + std::string(app::BuildOS()) + "/" +
                                                       std::string(app::BuildArch()) + ") "))
      << keys[0].Header("User-Agent");
  EXPECT_FALSE(Exists(socket_));
}

TEST_F(AgentProgramTest, RunsWithTheHardDescriptorLimit) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  std::string hard = rl.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(rl.rlim_max);
  Outcome r = testutil::Run(Args({"-test", "-log-level", "4"}), Env());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Descriptor limit: " + hard + " open files\n"), std::string::npos) << r.err;
}

TEST_F(AgentProgramTest, ServiceDownEndsWith74AndNothingListens) {
  std::string url = service_.url();
  service_.Stop();
  Outcome r = testutil::Run(Args(), Env());
  EXPECT_EQ(r.code, 74) << r.err;
  EXPECT_NE(r.err.find("ERROR: Error while retrieving public keys from API: "), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(socket_));
}

TEST_F(AgentProgramTest, TakenPortEndsWith1AfterTheFetches) {
  Outcome r = testutil::Run(Args({"-socket", "tcp://127.0.0.1:" + std::to_string(service_.port())}), Env());
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("ERROR: Error while trying to listen for connections on "), std::string::npos) << r.err;
  EXPECT_EQ(service_.RequestsTo("GET", "/agent-api/v1/public-keys").size(), 1u);
  EXPECT_EQ(service_.RequestsTo("GET", "/agent-api/v1/specs").size(), 1u);
}

TEST_F(AgentProgramTest, ServesAProfileAndStopsOnSigterm) {
  auto daemon = StartDaemon();
  EXPECT_EQ(ModeOf(socket_), 0666u);
  std::string query = Query(2);
  Outcome first = Probe(query);
  EXPECT_EQ(first.code, 0) << first.out << first.err;
  Outcome second = Probe(query);
  EXPECT_EQ(second.code, 0) << second.out << second.err;
  ASSERT_TRUE(WaitForUploads(1)) << daemon->Err();

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Err();
  std::string err = daemon->Err();
  EXPECT_NE(err.find("DEBUG: Trapped signal 'Terminated'. Ordering shutdown\n"), std::string::npos) << err;
  EXPECT_NE(err.find("DEBUG: Gracefully shutting down...\n"), std::string::npos) << err;
  EXPECT_EQ(err.find(kServerToken), std::string::npos) << err;

  auto uploads = routes_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& up = uploads[0];
  EXPECT_EQ(up.slot, "slot-1");
  EXPECT_EQ(up.username, kServerID);
  EXPECT_EQ(up.password, kServerToken);
  // Anonymised: no literal value left the machine.
  EXPECT_EQ(up.payload.find("42"), std::string::npos) << up.payload;
  EXPECT_NE(up.payload.find("select * from users where id %3D ?"), std::string::npos) << up.payload;
  // Pruned: the small calls went under "@pruned", the big one stayed.
  EXPECT_EQ(up.payload.find("small_call_7"), std::string::npos) << up.payload;
  EXPECT_NE(up.payload.find("@pruned"), std::string::npos) << up.payload;
  EXPECT_NE(up.payload.find("big_call"), std::string::npos) << up.payload;
  // Both samples are in it.
  EXPECT_NE(up.payload.find("big_call//2 "), std::string::npos) << up.payload;
}

// A probe in the middle of its sample holds a profile: the stopping daemon
// waits for it, whatever the signals say, and uploads what it finishes.
TEST_F(AgentProgramTest, StopWaitsForAProbeSendingItsSampleAndIgnoresASecondSignal) {
  auto daemon = StartDaemon();
  std::string sample = Sample();
  auto probe = StartSample(Query(1), std::string_view(sample).substr(0, sample.size() / 2));
  ASSERT_TRUE(probe);
  ASSERT_TRUE(daemon->WaitForErr("Reading graph data"));

  daemon->Signal(SIGTERM);
  ASSERT_TRUE(daemon->WaitForErr("Gracefully shutting down..."));
  daemon->Signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(daemon->Running());
  ASSERT_FALSE(probe->WriteAll(std::string_view(sample).substr(sample.size() / 2)));
  ASSERT_FALSE(probe->CloseWrite());
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Err();
  EXPECT_TRUE(WaitForUploads(1)) << daemon->Err();
  EXPECT_EQ(UploadRequests(), 1u) << daemon->Err();
}

// Peers that have not finished their header block hold no profile: a
// stopping daemon closes them at once instead of waiting for their
// deadline.
TEST_F(AgentProgramTest, StopClosesConnectionsStillInTheirHeaderBlock) {
  auto daemon = StartDaemon();
  std::vector<int> fds;
  for (std::string_view sent : {std::string_view(), std::string_view("Moonquill-Query: agentIds=")}) {
    int fd = ConnectRaw();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    fds.push_back(fd);
  }
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(WaitForErrCount(*daemon, "Accepted new connection", i + 1));

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Err();
  // Closed by the daemon without an answer.
  for (int fd : fds) {
    char c;
    EXPECT_EQ(::read(fd, &c, 1), 0);
    ::close(fd);
  }
  EXPECT_EQ(Count(daemon->Err(), "Closed before its header block: the agent is closing"), 2u) << daemon->Err();
}

// A probe stalled in the middle of its sample gets the drain bound, then is
// cut and its profile dropped, with a line in the log.
TEST_F(AgentProgramTest, StopCutsASampleStalledBeyondTheDrainBound) {
  auto daemon = StartDaemon({"-drain-timeout", "500ms"});
  std::string sample = Sample();
  auto probe = StartSample(Query(1), std::string_view(sample).substr(0, sample.size() / 2));
  ASSERT_TRUE(probe);
  ASSERT_TRUE(daemon->WaitForErr("Reading graph data"));

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Err();
  std::string err = daemon->Err();
  EXPECT_NE(err.find("The agent is closing: the profile is dropped"), std::string::npos) << err;
  EXPECT_EQ(UploadRequests(), 0u) << err;
}

// Beyond the connections it holds, the daemon accepts a new one and closes
// it at once, with a line in the log, rather than leaving it in the listen
// queue; once the held ones are gone probes are served again.
TEST_F(AgentProgramTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  auto daemon = StartDaemon({"-max-connections", "2"});
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(ConnectRaw());
    ASSERT_GE(held.back(), 0);
    ASSERT_TRUE(WaitForErrCount(*daemon, "Accepted new connection", i + 1));
  }
  int extra = ConnectRaw();
  ASSERT_GE(extra, 0);
  char c;
  EXPECT_EQ(::read(extra, &c, 1), 0);
  ::close(extra);
  EXPECT_TRUE(daemon->WaitForErr("Closing a new connection: 2 connections are held already")) << daemon->Err();

  for (int fd : held) ::close(fd);
  bool served = false;
  // The held connections are let go once the daemon reads their end.
  for (int i = 0; i < 100 && !served; ++i) {
    served = Probe(Query(1)).code == 0;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served) << daemon->Err();
  EXPECT_TRUE(WaitForUploads(1)) << daemon->Err();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Err();
}

// A profile whose probe has finished is uploaded before the daemon exits,
// also while its upload is still on the way when the signal comes.
TEST_F(AgentProgramTest, ProfilesFinishedBeforeSigtermAreUploaded) {
  auto gate = std::make_shared<moonquill::testing::Gate>();
  service_.Answer("POST", "/agent-api/v1/profile-slots/*", moonquill::testing::Answer::Json(200, "{}").HeldBy(gate));
  auto daemon = StartDaemon();
  ASSERT_EQ(Probe(Query(1)).code, 0);
  ASSERT_TRUE(service_.WaitForRequests(3));  // keys, specification, the held upload
  ASSERT_EQ(Probe(Query(1)).code, 0);
  // The second profile is finished but maybe not yet queued.
  daemon->Signal(SIGTERM);
  ASSERT_TRUE(daemon->WaitForErr("Gracefully shutting down..."));
  EXPECT_TRUE(daemon->Running());
  gate->Open();
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Err();
  EXPECT_EQ(UploadRequests(), 2u) << daemon->Err();
  EXPECT_EQ(daemon->Err().find("not uploaded"), std::string::npos) << daemon->Err();
}

TEST_F(AgentProgramTest, AFailedUploadIsLoggedAndServingGoesOn) {
  service_.Script("POST", "/agent-api/v1/profile-slots/*",
                  {moonquill::testing::Answer::Message(500, "boom"), moonquill::testing::Answer::Json(200, "{}")});
  auto daemon = StartDaemon();
  ASSERT_EQ(Probe(Query(1)).code, 0);
  ASSERT_TRUE(daemon->WaitForErr("ERROR: Error detected during upload: ")) << daemon->Err();
  ASSERT_EQ(Probe(Query(1)).code, 0);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Err();
  EXPECT_EQ(UploadRequests(), 2u);
  EXPECT_EQ(Count(daemon->Err(), "Error detected during upload:"), 1u) << daemon->Err();
}

TEST_F(AgentProgramTest, LogFileTakesTheDaemonsLines) {
  std::string log = tmp_.Path("agent.log");
  auto daemon = StartDaemonLoggingTo(log);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Err();
  auto text = ReadFile(log);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("] DEBUG: Trapped signal 'Terminated'. Ordering shutdown\n"), std::string::npos) << *text;
  EXPECT_EQ(daemon->Err().find("Trapped signal"), std::string::npos) << daemon->Err();
  EXPECT_EQ(ModeOf(log), 0640u);

  // Under -test the file is only checked: the lines stay on standard error.
  std::string checked = tmp_.Path("checked.log");
  Outcome r = testutil::Run(Args({"-test", "-log-level", "4", "-log-file", checked}), Env());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Exists(checked));
  EXPECT_EQ(*ReadFile(checked), "");
  // "%message%" lines only. The line is one the start logs before -test asks
  // for the stop: the accept task's first line may come after it or never.
  EXPECT_NE(r.err.find("\nListening for connections on 'unix://"), std::string::npos) << r.err;
}

TEST_F(AgentProgramTest, LogFileFromTheEnvironmentOnlyWithTheDefaultFile) {
  std::string pd = tmp_.Path("programdata");
  ASSERT_EQ(::mkdir(pd.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((pd + "/moonquill").c_str(), 0755), 0);
  tmp_.WriteFile("programdata/moonquill/agent.ini", "[moonquill]\nserver-id=a\nserver-token=b\n");
  std::string by_default = tmp_.Path("default.log");
  EXPECT_EQ(testutil::Run({kAgent, "-d"}, Env({{"ProgramData", pd}, {"MOONQUILL_LOG_FILE", by_default}})).code, 0);
  EXPECT_TRUE(Exists(by_default));
  std::string named = tmp_.Path("named.log");
  EXPECT_EQ(testutil::Run({kAgent, "-d", "-config", config_}, Env({{"MOONQUILL_LOG_FILE", named}})).code, 0);
  EXPECT_FALSE(Exists(named));
}

// Far beyond what a stop takes; only a daemon that does not end reaches it.
constexpr std::chrono::seconds kHang{60};

// Waits until `path` exists.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 3000 && !Exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return Exists(path);
}

// A stop while a start-up call to the service hangs or trickles ends the
// daemon at once, with the code of a stop: nothing is served yet, so
// nothing is lost, and the socket never opened. The calls would otherwise
// run for their stall time (a minute by default) or, trickling, far
// longer. Under -test the calls are checks that did not end: no success,
// but 128 + the signal's number, as a shell reports a program it stopped.
TEST_F(AgentProgramTest, AStopDuringAStartUpCallEndsTheDaemonAtOnce) {
  struct Case {
    std::string path;
    bool trickles;  // else silent
    int signal;
    bool test;  // -test
  };
  // The specification's cases first: an answer put on a route stays, and
  // the keys come before the specification.
  for (const Case& tc : {
           Case{"/agent-api/v1/specs", false, SIGTERM, false},
           Case{"/agent-api/v1/specs", true, SIGINT, false},
           Case{"/agent-api/v1/specs", false, SIGHUP, true},
           Case{"/agent-api/v1/public-keys", false, SIGTERM, false},
           Case{"/agent-api/v1/public-keys", false, SIGINT, false},
           Case{"/agent-api/v1/public-keys", true, SIGTERM, false},
           Case{"/agent-api/v1/public-keys", true, SIGINT, false},
           Case{"/agent-api/v1/public-keys", false, SIGHUP, false},
           Case{"/agent-api/v1/public-keys", false, SIGTERM, true},
           Case{"/agent-api/v1/public-keys", true, SIGINT, true},
           Case{"/agent-api/v1/public-keys", true, SIGHUP, true},
       }) {
    const std::string what = tc.path + (tc.trickles ? " trickling, " : " silent, ") + sigabbrev_np(tc.signal) +
                             (tc.test ? ", -test" : "");
    auto gate = std::make_shared<moonquill::testing::Gate>();
    auto whole = moonquill::testing::Answer::Json(200, std::string(100000, ' ') + "{}");
    service_.Answer("GET", tc.path,
                    tc.trickles ? moonquill::testing::Trickling(whole, std::chrono::milliseconds(50), gate)
                                : moonquill::testing::Hanging(gate));
    service_.ClearRequests();
    std::vector<std::string> extra = {"-log-level", "4"};
    if (tc.test) extra.push_back("-test");
    ChildProcess daemon(Args(extra), Env());
    ASSERT_TRUE(daemon.Start()) << what;
    const size_t calls = tc.path.ends_with("specs") ? 2 : 1;
    ASSERT_TRUE(service_.WaitForRequests(calls)) << what << daemon.Err();
    daemon.Signal(tc.signal);
    EXPECT_EQ(daemon.Wait(kHang), tc.test ? 128 + tc.signal : 0) << what << "\n" << daemon.Err();
    const std::string err = daemon.Err();
    // Under -test the lines are the messages alone.
    EXPECT_NE(err.find(std::string(tc.test ? "" : "DEBUG: ") + "Trapped signal '" + sigdescr_np(tc.signal) +
                       "'. Ordering shutdown\n"),
              std::string::npos)
        << what << err;
    EXPECT_EQ(err.find("Error while retrieving"), std::string::npos) << what << err;
    EXPECT_FALSE(Exists(socket_)) << what;
    EXPECT_EQ(service_.RequestCount(), calls) << what;
    gate->Open();
  }
}

// A failed write to its log must not end the daemon: with standard error a
// pipe whose reader has gone (`moonquill-agent ... 2>&1 | head -1`), or a
// log file beyond the file-size limit, the lines are lost while the
// profiles are served and uploaded as before, and a stop still ends it in
// order.
TEST_F(AgentProgramTest, AFailedLogWriteLosesTheLineNotTheDaemon) {
  const std::string log = tmp_.Path("limited.log");
  for (bool to_file : {false, true}) {
    const std::string what = to_file ? "log file beyond its size limit" : "standard error closed";
    std::vector<std::string> argv = Args({"-log-level", "4"});
    if (to_file) {
      argv.insert(argv.end(), {"-log-file", log});
      // A supervisor's limit on file sizes; past it, a write fails.
      argv.insert(argv.begin(), {"/usr/bin/prlimit", "--fsize=2048", "--"});
    }
    ChildProcess daemon(argv, Env());
    if (!to_file) daemon.CloseErrAfterFirstLine();
    ASSERT_TRUE(daemon.Start()) << what;
    if (!to_file) {
      ASSERT_TRUE(daemon.WaitForErr("\n")) << what;
    }
    ASSERT_TRUE(WaitForFile(socket_)) << what << daemon.Err();
    const size_t before = UploadRequests();
    for (int i = 0; i < 6; ++i) ASSERT_EQ(Probe(Query(1)).code, 0) << what << " probe " << i;
    for (int i = 0; i < 3000 && UploadRequests() < before + 6; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(UploadRequests(), before + 6) << what;
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(kHang), 0) << what << "\n" << daemon.Err();
    EXPECT_FALSE(Exists(socket_)) << what;
  }
  auto text = ReadFile(log);
  ASSERT_TRUE(text.ok());
  EXPECT_LE(text->size(), 2048u);
}

// SIGHUP (a terminal that closes, logrotate's "kill -HUP") stops the daemon
// as SIGTERM does: the profiles it holds are uploaded before it ends, and
// the socket goes.
TEST_F(AgentProgramTest, HangupAndInterruptStopInOrder) {
  for (int sig : {SIGHUP, SIGINT}) {
    const std::string what = sigabbrev_np(sig);
    auto gate = std::make_shared<moonquill::testing::Gate>();
    service_.Answer("POST", "/agent-api/v1/profile-slots/*",
                    moonquill::testing::Answer::Json(200, "{}").HeldBy(gate));
    service_.ClearRequests();
    auto daemon = StartDaemon();
    for (int i = 0; i < 8; ++i) ASSERT_EQ(Probe(Query(1)).code, 0) << what << " probe " << i;
    // Some uploads are on their way, held; the others wait for them.
    ASSERT_TRUE(service_.WaitForRequests(3)) << what;
    daemon->Signal(sig);
    ASSERT_TRUE(daemon->WaitForErr("Gracefully shutting down...")) << what;
    EXPECT_TRUE(daemon->Running()) << what;
    gate->Open();
    EXPECT_EQ(daemon->Wait(kHang), 0) << what << "\n" << daemon->Err();
    const std::string err = daemon->Err();
    EXPECT_NE(err.find(std::string("DEBUG: Trapped signal '") + sigdescr_np(sig) + "'. Ordering shutdown\n"),
              std::string::npos)
        << what << err;
    EXPECT_EQ(UploadRequests(), 8u) << what << err;
    EXPECT_EQ(err.find("not uploaded"), std::string::npos) << what << err;
    EXPECT_FALSE(Exists(socket_)) << what;
  }
}

// A SIGHUP ignored when the daemon started (nohup) stays ignored: neither
// blocked nor waited for, it leaves the daemon serving, and another stop
// signal still stops it in order. The SIGINT that a shell without job
// control ignores for its background jobs still stops the daemon, as a
// script's kill -INT expects.
TEST_F(AgentProgramTest, AHangupIgnoredAtStartStaysIgnored) {
  struct Case {
    int ignored;
    int stop;
  };
  for (const Case& tc : {
           Case{SIGHUP, SIGTERM},
           Case{SIGHUP, SIGINT},
       }) {
    const std::string what = std::string(sigabbrev_np(tc.ignored)) + " ignored";
    service_.ClearRequests();
    auto daemon = StartDaemon({}, {tc.ignored});
    EXPECT_TRUE(testutil::HasSignal(testutil::StatusSignals(daemon->pid(), "SigIgn"), tc.ignored)) << what;
    daemon->Signal(tc.ignored);
    ASSERT_EQ(Probe(Query(1)).code, 0) << what << daemon->Err();
    EXPECT_TRUE(WaitForUploads(1)) << what << daemon->Err();
    // Had the ignored signal been taken, sent before a probe was served,
    // it would be the one trapped.
    daemon->Signal(tc.stop);
    EXPECT_EQ(daemon->Wait(kHang), 0) << what << "\n" << daemon->Err();
    const std::string err = daemon->Err();
    EXPECT_NE(err.find(std::string("DEBUG: Trapped signal '") + sigdescr_np(tc.stop) + "'. Ordering shutdown\n"),
              std::string::npos)
        << what << err;
    EXPECT_EQ(err.find(std::string("Trapped signal '") + sigdescr_np(tc.ignored) + "'"), std::string::npos)
        << what << err;
    EXPECT_FALSE(Exists(socket_)) << what;
  }
}

TEST_F(AgentProgramTest, AnInterruptIgnoredAtStartStillStopsTheDaemon) {
  auto daemon = StartDaemon({}, {SIGINT});
  EXPECT_TRUE(testutil::HasSignal(testutil::StatusSignals(daemon->pid(), "SigIgn"), SIGINT));
  ASSERT_EQ(Probe(Query(1)).code, 0) << daemon->Err();
  EXPECT_TRUE(WaitForUploads(1)) << daemon->Err();
  daemon->Signal(SIGINT);
  EXPECT_EQ(daemon->Wait(kHang), 0) << daemon->Err();
  EXPECT_NE(daemon->Err().find(std::string("DEBUG: Trapped signal '") + sigdescr_np(SIGINT) + "'. Ordering shutdown\n"),
            std::string::npos)
      << daemon->Err();
  EXPECT_FALSE(Exists(socket_));
}

// Registration by piped answers.
class RegisterTest : public AgentProgramTest {
 protected:
  Outcome Register(const std::string& config, std::string_view answers) {
    return testutil::Run({kAgent, "-register", "-config", config, "-collector", service_.url()}, Env(), answers);
  }
};

TEST_F(RegisterTest, WritesTheAnswersWithSafeModes) {
  std::string config = tmp_.Path("etc/moonquill/agent.ini");
  Outcome r = Register(config, kServerID + "\n" + kServerToken + "\n");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Please, get your server id and token on:\n" + service_.url() + "/account#server\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Enter your server ID: Enter your server token: Verifying credentials...\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(std::string(78, '-') + "\nThe following configuration has been updated successfully\n" + config +
                       "\n"),
            std::string::npos)
      << r.out;
  auto text = ReadFile(config);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\r\nserver-id=" + kServerID + "\r\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\r\nserver-token=" + kServerToken + "\r\n"), std::string::npos) << *text;
  EXPECT_EQ(ModeOf(config), 0640u);
  EXPECT_EQ(ModeOf(tmp_.Path("etc/moonquill")), 0750u);
  auto keys = service_.RequestsTo("GET", "/agent-api/v1/public-keys");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].BasicAuth(), std::make_pair(kServerID, kServerToken));

  // The daemon reads the file back.
  Outcome test = testutil::Run(
      {kAgent, "-test", "-config", config, "-spec", spec_, "-collector", service_.url(), "-socket", "unix://" + socket_},
      Env());
  EXPECT_EQ(test.code, 0) << test.err;
}

TEST_F(RegisterTest, ALooserOldModeIsTightened) {
  tmp_.WriteFile("agent.ini", "[moonquill]\nsocket=unix:///run/x.sock\n", 0644);
  ASSERT_EQ(::chmod(config_.c_str(), 0644), 0);
  Outcome r = Register(config_, "id-2\ntoken-2\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ModeOf(config_), 0640u);
  EXPECT_NE(ReadFile(config_)->find("\r\nsocket=unix:///run/x.sock\r\n"), std::string::npos);
}

TEST_F(RegisterTest, RejectedCredentialsLeaveTheFileAlone) {
  std::string before = "[moonquill]\r\nsocket=unix:///run/keep.sock\r\n; a comment\r\n";
  tmp_.WriteFile("agent.ini", before, 0640);
  service_.Answer("GET", "/agent-api/v1/public-keys", moonquill::testing::Answer::Message(401, "no"));
  Outcome r = Register(config_, "wrong-id\nwrong-token\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with(
      "\nYour credentials were rejected by the Moonquill API. Please restart the registration procedure.\n"))
      << r.err;
  EXPECT_EQ(*ReadFile(config_), before);
}

TEST_F(RegisterTest, MaybeThenNoAsksTwiceAndChangesNothing) {
  std::string before = *ReadFile(config_);
  Outcome r = Register(config_, "maybe\nno\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "WARNING: The server ID and server token are already configured.\n"
            "If you continue, your previous server ID and token will be lost\n"
            "Do you want to continue? yes/no [no]: Do you want to continue? yes/no [no]: ");
  EXPECT_EQ(*ReadFile(config_), before);
  EXPECT_EQ(service_.RequestCount(), 0u);
  // The end of input counts as no.
  EXPECT_EQ(Register(config_, "").code, 0);
  EXPECT_EQ(*ReadFile(config_), before);
}

TEST_F(RegisterTest, BadAnswersAndNoFileAreRefused) {
  Outcome empty = Register(tmp_.Path("new.ini"), "\n");
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err, "Woops! There was an error reading your server ID\nerror: unexpected newline\n");
  Outcome two = Register(tmp_.Path("new.ini"), "id\nsome token\n");
  EXPECT_EQ(two.code, 1);
  EXPECT_EQ(two.err, "Woops! There was an error reading your server token\nerror: expected newline\n");
  EXPECT_FALSE(Exists(tmp_.Path("new.ini")));

  for (const char* none : {"/dev/null", ""}) {
    Outcome r = Register(none, "id\ntoken\n");
    EXPECT_EQ(r.code, 78) << none;
    EXPECT_NE(r.err.find("no file is set. Please name one with the '-config' flag."), std::string::npos) << r.err;
    EXPECT_EQ(service_.RequestCount(), 0u);
  }
}

// Under nohup the token's prompt leaves SIGHUP ignored: the echo it turned
// off is put back when it ends, and a hangup ends nothing.
TEST_F(RegisterTest, TheTokenPromptLeavesAnIgnoredHangupIgnored) {
  std::string config = tmp_.Path("nohup.ini");
  ChildProcess p({kAgent, "-register", "-config", config, "-collector", service_.url()}, Env(), /*terminal=*/true);
  p.IgnoreAtStart({SIGHUP});
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.WaitForOut("Enter your server ID: "));
  ASSERT_TRUE(p.Write(kServerID + "\n"));
  ASSERT_TRUE(p.WaitForNoEcho());
  EXPECT_TRUE(testutil::HasSignal(testutil::StatusSignals(p.pid(), "SigIgn"), SIGHUP));
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.Write(kServerToken + "\n"));
  EXPECT_EQ(p.Wait(), 0) << p.Out() << p.Err();
  EXPECT_NE(ReadFile(config).value_or("").find("\r\nserver-token=" + kServerToken + "\r\n"), std::string::npos);
}

TEST_F(RegisterTest, TheTokenDoesNotEchoOnATerminal) {
  std::string config = tmp_.Path("tty.ini");
  ChildProcess p({kAgent, "-register", "-config", config, "-collector", service_.url()}, Env(), /*terminal=*/true);
  ASSERT_TRUE(p.Start());
  ASSERT_TRUE(p.WaitForOut("Enter your server ID: "));
  ASSERT_TRUE(p.Write(kServerID + "\n"));
  ASSERT_TRUE(p.WaitForOut("Enter your server token: "));
  // Type only once the terminal stopped echoing, as a person would after
  // the prompt.
  int master = -1;
  for (int i = 0; i < 3000; ++i) {
    struct termios t {};
    master = ::open(("/proc/" + std::to_string(p.pid()) + "/fd/0").c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    bool quiet = master >= 0 && ::tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO);
    if (master >= 0) ::close(master);
    if (quiet) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(p.Write(kServerToken + "\n"));
  EXPECT_EQ(p.Wait(), 0) << p.Out() << p.Err();
  EXPECT_EQ(p.Out().find(kServerToken), std::string::npos) << p.Out();
  EXPECT_NE(p.Out().find(kServerID), std::string::npos) << p.Out();
  EXPECT_NE(ReadFile(config)->find("\r\nserver-token=" + kServerToken + "\r\n"), std::string::npos);
}

}  // namespace
}  // namespace moonquill::agent::server
