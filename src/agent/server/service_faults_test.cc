// moonquill-agent run as a process against a service that hangs, stops
// mid-answer, sends rate-limit headers no service can mean, or is named by
// a collector URL that carries credentials; and its log file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <functional>
#include <thread>

#include "testing/api_routes.h"
#include "testing/child_process.h"
#include "testing/fault_answers.h"
#include "testing/raw_service.h"
#include "testing/service_standin.h"
#include "testing/temp_dir.h"

namespace moonquill::agent::server {
namespace {

namespace testutil = moonquill::testing;
using namespace std::chrono_literals;
using moonquill::testing::Answer;
using moonquill::testing::ApiRoutes;
using moonquill::testing::Gate;
using moonquill::testing::ReadFile;
using moonquill::testing::ServiceStandIn;
using moonquill::testing::TempDir;
using testutil::ChildProcess;

const std::string kAgent = MOONQUILL_AGENT_BINARY;
const std::string kProbe = SCRIPTED_PROBE_BINARY;
const std::string kID = "server-7";
const std::string kToken = "server-token-never-shown";
const std::string kKeysPath = "/agent-api/v1/public-keys";

// Entries of a /proc/<pid> folder: open descriptors or threads.
int Entries(pid_t pid, const char* what) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + what;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// A process's descriptors and threads once they have stayed the same for
// ten looks 20 ms apart (or after 10 s): the daemon says it waits for
// connections before its service loop has started, while its start-up
// requests may still hold a descriptor.
std::pair<int, int> SettledEntries(pid_t pid) {
  auto look = [pid] { return std::pair{Entries(pid, "fd"), Entries(pid, "task")}; };
  auto last = look();
  for (int same = 0, i = 0; same < 10 && i < 500; ++i) {
    std::this_thread::sleep_for(20ms);
    auto now = look();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Polls `done` every 20 ms for at most `limit`.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class ServiceFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(service_.Start());
    routes_ = std::make_unique<ApiRoutes>(service_, ApiRoutes::Options{kID, kToken});
    spec_ = tmp_.WriteFile("spec.json", nlohmann::json{{"master-public-key", routes_->master_key().KeyText()}}.dump());
    config_ = tmp_.WriteFile("agent.ini", "[moonquill]\nserver-id=" + kID + "\nserver-token=" + kToken + "\n");
    socket_ = "unix://" + tmp_.Path("agent.sock");
    collector_ = service_.url();
  }
  // The stand-in stops before its routes go: a request still in flight
  // would otherwise run a route that is being destroyed.
  void TearDown() override {
    gate_->Open();
    service_.Stop();
  }

  std::vector<std::string> Command(const std::vector<std::string>& flags) const {
    std::vector<std::string> argv = {kAgent, "-config", config_, "-spec", spec_, "-socket", socket_,
                                     "-collector", collector_, "-stall-timeout", "1s"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return argv;
  }

  // The daemon at debug level (or `level`), once it accepts probes.
  std::unique_ptr<ChildProcess> Daemon(const std::string& level = "4", const std::string& log_file = "") {
    std::vector<std::string> flags = {"-log-level", level};
    if (!log_file.empty()) flags.insert(flags.end(), {"-log-file", log_file});
    auto p = std::make_unique<ChildProcess>(Command(flags), testutil::CleanEnv(tmp_.path()));
    EXPECT_TRUE(p->Start());
    EXPECT_TRUE(Eventually([&] { return Log(*p, log_file).find("Waiting for new connection") != std::string::npos; }))
        << p->Err();
    return p;
  }
  static std::string Log(const ChildProcess& p, const std::string& log_file) {
    if (log_file.empty()) return p.Err();
    auto text = ReadFile(log_file);
    return text.ok() ? *text : "";
  }

  // The probe's exit code for a one-sample profile in `slot`.
  int Probe(const std::string& slot, const std::string& sample = "") {
    std::string query = routes_->SignedQuery("env-1", slot) + "&aggreg_samples=1";
    std::vector<std::string> argv = {kProbe, "--address", socket_, "--query", query};
    if (!sample.empty()) argv.insert(argv.end(), {"--sample-text", sample});
    return testutil::Run(argv, testutil::CleanEnv(tmp_.path())).code;
  }

  size_t Uploads(const std::string& slot) const {
    return service_.RequestsTo("POST", "/agent-api/v1/profile-slots/" + slot).size();
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  TempDir tmp_;
  ServiceStandIn service_;
  std::unique_ptr<ApiRoutes> routes_;
  std::string spec_, config_, socket_, collector_;
};

TEST_F(ServiceFaultsTest, HungUploadsFailAfterTheStallTimeAndGiveBackTheirThreadsAndDescriptors) {
  service_.Answer("POST", "/agent-api/v1/profile-slots/*", moonquill::testing::Hanging(gate_));
  auto daemon = Daemon();
  const auto [idle_fds, idle_threads] = SettledEntries(daemon->pid());
  ASSERT_GT(idle_fds, 0);

  // Fewer than the stand-in has threads to hold them with.
  constexpr int kUploads = 5;
  for (int i = 0; i < kUploads; ++i) ASSERT_EQ(Probe("slot-" + std::to_string(i)), 0);
  for (int i = 0; i < kUploads; ++i) {
    std::string slot = "slot-" + std::to_string(i);
    std::string line = "ERROR: Error detected during upload: Post \"" + service_.url() +
                       "/agent-api/v1/profile-slots/" + slot + "\": no byte moved for 1s: i/o timeout\n";
    EXPECT_TRUE(daemon->WaitForErr(line)) << daemon->Err();
    EXPECT_EQ(Uploads(slot), 1u) << slot;
  }
  EXPECT_TRUE(Eventually([&] {
    return Entries(daemon->pid(), "fd") <= idle_fds && Entries(daemon->pid(), "task") <= idle_threads;
  })) << "descriptors " << Entries(daemon->pid(), "fd") << " (idle " << idle_fds << "), threads "
      << Entries(daemon->pid(), "task") << " (idle " << idle_threads << ")";

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Err();
}

// An upload answered with a status line, or that and a header line, and a
// close was never answered: it fails as other uploads do, logged with the
// reason, and the daemon serves on. A front before the stand-in answers the
// uploads so.
TEST_F(ServiceFaultsTest, AnUploadAnswerCutInsideItsHeaderBlockIsAFailedUpload) {
  using moonquill::testing::RawService;
  const std::vector<RawService::Answer> cut = {{{"HTTP/1.1 200 OK\r\n"}},
                                               {{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"}}};
  RawService front(cut, {.port = service_.port(), .raw_for = "POST /agent-api/v1/profile-slots/"});
  ASSERT_FALSE(front.Start());
  collector_ = front.url();
  auto daemon = Daemon();
  for (size_t i = 0; i < cut.size(); ++i) {
    const std::string slot = "slot-" + std::to_string(i);
    ASSERT_EQ(Probe(slot), 0);
    EXPECT_TRUE(daemon->WaitForErr("ERROR: Error detected during upload: Post \"" + front.url() +
                                   "/agent-api/v1/profile-slots/" + slot +
                                   "\": the connection closed inside the answer's header block: unexpected EOF\n"))
        << daemon->Err();
  }
  EXPECT_EQ(front.requests(), cut.size());
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Err();
}

TEST_F(ServiceFaultsTest, AHungKeysRefreshIsRetriedAndTheKeysArriveOnceTheServiceAnswers) {
  const std::string keys = routes_->PublicKeysJson();
  service_.Script("GET", kKeysPath,
                  {Answer::Json(200, R"({"publicKeys": []})").WithCacheControl("max-age=1"),
                   moonquill::testing::Hanging(gate_),
                   moonquill::testing::CutOff(Answer::Json(200, keys).WithCacheControl("max-age=1"), 10, gate_),
                   Answer::Json(200, keys).WithCacheControl("max-age=3600")});
  auto daemon = Daemon();
  // No valid key yet: the probe's signature is refused.
  EXPECT_EQ(Probe("slot-early"), 2);

  const std::string failed = "ERROR: Error while retrieving public keys from API: Get \"" + service_.url() + kKeysPath +
                             "\": no byte moved for 1s: i/o timeout\n";
  EXPECT_TRUE(Eventually([&] { return Count(daemon->Err(), failed) >= 2; })) << daemon->Err();
  EXPECT_TRUE(Eventually([&] { return service_.RequestsTo("GET", kKeysPath).size() >= 4; })) << daemon->Err();
  // The fresh keys reach the agent: the same kind of query is served now.
  EXPECT_TRUE(Eventually([&] { return Probe("slot-late") == 0; })) << daemon->Err();
  EXPECT_TRUE(Eventually([&] { return Uploads("slot-late") == 1; })) << daemon->Err();

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Err();
}

TEST_F(ServiceFaultsTest, AbsurdRateLimitHeadersDoNotShutTheAgentOut) {
  struct Case {
    const char* name;
    // The specification answer, made when it is asked for: the windows
    // count from then.
    std::function<Answer()> specs;
  };
  for (const Case& c : std::vector<Case>{
           // Concurrency -1 for a month would refuse everything until then.
           {"concurrency -1", [] { return moonquill::testing::NoConcurrencyForAMonth(Answer::Json(200, "{}")); }},
           // Nothing remains for some seconds: refused, then open again by
           // itself.
           {"nothing remains for a while",
            [] { return moonquill::testing::NothingRemainsFor(Answer::Json(200, "{}"), 5); }},
       }) {
    service_.ClearRequests();
    service_.Route("GET", "/agent-api/v1/specs",
                   [specs = c.specs](const moonquill::testing::Request&) { return specs(); });
    service_.Answer("GET", kKeysPath, Answer::Json(200, routes_->PublicKeysJson()).WithCacheControl("max-age=1"));
    auto daemon = Daemon();
    // Uploads go out again, and the key refreshes were never abandoned.
    EXPECT_TRUE(Eventually([&] {
      (void)Probe("slot-1");
      return Uploads("slot-1") >= 1;
    })) << c.name << daemon->Err();
    EXPECT_TRUE(Eventually([&] { return service_.RequestsTo("GET", kKeysPath).size() >= 3; }))
        << c.name << daemon->Err();
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(), 0) << daemon->Err();
    if (std::string(c.name) == "nothing remains for a while") {
      // The window was held to, and the refusals only delayed the refresh.
      EXPECT_NE(daemon->Err().find("ERROR: Error while retrieving public keys from API: Get \"" + service_.url() +
                                   kKeysPath + "\": Rate limited by Agent\n"),
                std::string::npos)
          << daemon->Err();
    }
  }
}

TEST_F(ServiceFaultsTest, CollectorCredentialsNeverShowInTheLogOrTheDump) {
  const std::string secret = "collector-secret";
  const std::string authority = "127.0.0.1:" + std::to_string(service_.port());
  collector_ = "http://" + kID + ":" + secret + "@" + authority;
  const std::string masked = "http://" + kID + ":********@" + authority;
  service_.Script("POST", "/agent-api/v1/profile-slots/*",
                  {Answer::Message(500, "boom"), moonquill::testing::Hanging(gate_)});

  std::string log = tmp_.Path("agent.log");
  auto daemon = Daemon("5", log);
  EXPECT_EQ(Probe("slot-bad", "not a profile at all\n"), 0);
  EXPECT_EQ(Probe("slot-1"), 0);
  EXPECT_EQ(Probe("slot-2"), 0);
  EXPECT_TRUE(Eventually([&] { return Count(Log(*daemon, log), "Error detected during upload:") >= 2; }))
      << Log(*daemon, log);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(), 0) << daemon->Err();
  std::string text = Log(*daemon, log);
  EXPECT_NE(text.find("ERROR: Profile data is truncated. Please check " + masked +
                      "/docs/up-and-running/troubleshooting\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Sending request GET " + service_.url() + kKeysPath), std::string::npos) << text;
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_EQ(daemon->Err().find(secret), std::string::npos) << daemon->Err();

  auto dump = testutil::Run(Command({"-d"}), testutil::CleanEnv(tmp_.path()));
  EXPECT_EQ(dump.code, 0) << dump.err;
  EXPECT_NE(dump.out.find("\r\ncollector=" + masked + "\r\n"), std::string::npos) << dump.out;
  EXPECT_EQ(dump.out.find(secret), std::string::npos) << dump.out;
  EXPECT_EQ(dump.err.find(secret), std::string::npos) << dump.err;

  std::string fresh = tmp_.Path("new/agent.ini");
  auto reg = testutil::Run({kAgent, "-register", "-config", fresh, "-collector", collector_},
                           testutil::CleanEnv(tmp_.path()), kID + "\n" + kToken + "\n");
  EXPECT_EQ(reg.code, 0) << reg.out << reg.err;
  EXPECT_NE(reg.out.find(masked + "/account#server\n"), std::string::npos) << reg.out;
  EXPECT_EQ(reg.out.find(secret), std::string::npos) << reg.out;
  EXPECT_EQ(reg.err.find(secret), std::string::npos) << reg.err;
}

TEST_F(ServiceFaultsTest, ANewLogFileIsNotForEveryoneAndAnOldOneKeepsItsMode) {
  struct Case {
    const char* name;
    int existing_mode;  // 0: no file yet
    unsigned want;
  };
  for (const Case& c : std::vector<Case>{{"new", 0, 0640}, {"old 0644", 0644, 0644}, {"old 0600", 0600, 0600}}) {
    std::string log = tmp_.Path(std::string("agent-") + std::to_string(c.existing_mode) + ".log");
    if (c.existing_mode != 0) {
      tmp_.WriteFile(log.substr(tmp_.path().size() + 1), "", c.existing_mode);
      ASSERT_EQ(::chmod(log.c_str(), c.existing_mode), 0);
    }
    auto daemon = Daemon("4", log);
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->Wait(), 0) << daemon->Err();
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.want) << c.name;
  }
}

}  // namespace
}  // namespace moonquill::agent::server
