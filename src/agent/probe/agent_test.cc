#include "agent/probe/agent.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "agent/graph/native_format.h"
#include "agent/probe/event_loop.h"
#include "agent/probe/protocol_test_helpers.h"
#include "agent/sign/sign.h"
#include "agent/sign/test_keys.h"
#include "testing/temp_dir.h"

namespace moonquill::agent::probe {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSample =
    "file-format: MoonquillProbe\n"
    "Cost-Dimensions: wt cpu mu pmu\n"
    "\n"
    "main()//1 100 80 1000 2000\n"
    "main()==>foo//2 50 40 500 600\n";

int64_t Now() { return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(); }

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = sign::testing::GenerateKeyPair(7);
    KeySet pks;
    pks.Keys.push_back(http::PublicKey{keys_.KeyText(), "", ""});
    pks.FetchedAt = std::chrono::system_clock::now();
    pks.MaxAge = std::chrono::hours(24);
    auto spec = std::make_shared<app::SpecConfig>();
    agent_ = NewAgent({"srv"}, spec, pks, logs_.logger());
    ASSERT_TRUE(agent_);
  }
  void TearDown() override {
    if (agent_) agent_->Close();
    if (accept_.joinable()) accept_.join();
  }

  void Start(const std::string& source = "tcp://127.0.0.1:0") {
    ASSERT_FALSE(agent_->Listen(Source(source)));
    accept_ = std::thread([this] { agent_->Accept(); });
    network_ = Source(source).Protocol();
  }

  // A signed query; `extra` goes into the signed part.
  std::string Query(const std::string& extra, int64_t expires_in = 3600, const std::string& agents = "srv") {
    std::string signed_part = "agentIds=" + agents + "&expires=" + std::to_string(Now() + expires_in) +
                              "&profileSlot=slot1&collabToken=ct&userId=u1" + extra;
    return signed_part + "&signature=" + url::QueryEscape(keys_.SignText(signed_part));
  }

  // A probe connection that has sent its header block and read the answer
  // up to its empty line (and sent the project YAML when asked for it).
  struct OpenProbe {
    std::unique_ptr<Conn> conn;
    std::unique_ptr<BufReader> br;
    std::string answer;  // everything the agent wrote so far
    bool wants_sample = false;
  };

  OpenProbe Begin(const std::string& headers, std::string_view yaml = {}) {
    OpenProbe p;
    auto conn = Dial(network_, agent_->Addr(), 2000ms);
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    if (!conn.ok()) return p;
    p.conn = std::move(*conn);
    // An agent that never answers fails the test, not hangs it.
    p.conn->SetReadDeadline(std::chrono::steady_clock::now() + answer_bound_);
    p.br = std::make_unique<BufReader>(*p.conn);
    EXPECT_FALSE(p.conn->WriteAll(headers));
    auto first = p.br->ReadLine(1 << 20);
    if (!first.ok()) return p;
    p.answer += *first;
    if (first->find("moonquill_yml=true") != std::string::npos) {
      EXPECT_FALSE(p.conn->WriteAll("Moonquill-Yaml-Size: " + std::to_string(yaml.size()) + "\n" + std::string(yaml)));
    }
    // Keys line (not for errors), then the empty line (aborted, errors) or
    // the header section.
    while (true) {
      auto line = p.br->ReadLine(1 << 20);
      if (!line.ok()) return p;
      p.answer += *line;
      if (*line == "\n") break;
    }
    p.wants_sample = !first->starts_with("Moonquill-Error");
    return p;
  }

  // Sends the sample, when the answer asked for it, and reads to the end.
  std::string Finish(OpenProbe& p, std::string_view sample = kSample) {
    if (p.wants_sample) {
      EXPECT_FALSE(p.conn->WriteAll(sample));
      (void)p.conn->CloseWrite();
      std::string rest;
      (void)p.br->ReadAll(&rest, 1 << 20);
      p.answer += rest;
    }
    return p.answer;
  }

  // One probe connection: sends the header block, reads the answer up to its
  // empty line, then sends `sample` when the answer asked for it. Returns
  // everything the agent wrote.
  std::string Exchange(const std::string& headers, std::string_view sample = kSample, std::string_view yaml = {},
                       bool send_sample = true) {
    OpenProbe p = Begin(headers, yaml);
    if (!send_sample) return p.answer;
    return Finish(p, sample);
  }

  // The profile that the slot table holds for a query; it creates none.
  ProfilePtr ProfileOf(const std::string& query) {
    auto request = NewRequest({"Moonquill-Query: " + query});
    if (!request.ok()) return nullptr;
    auto lookup = agent_->slots().Get({"srv"}, request->Signature(), request->Expires());
    if (!lookup.ok()) return nullptr;
    EXPECT_FALSE(lookup->created);
    return lookup->profile;
  }

  // Whether `done` holds, polled until it does or a bound has passed.
  // The bound is only there so that a fault fails the test rather than
  // hangs it: a slow build (ThreadSanitizer) on a loaded machine takes
  // long over what the tests wait for, large header blocks parsed, checked
  // and logged, or a crowd of connections accepted.
  static bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 24000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
  }

  // Until `n` connections wait for the profile's lock.
  static bool WaitForWaiters(Profile& profile, size_t n) {
    return Eventually([&] { return profile.LockWaiters() >= n; });
  }

  // No connection is counted any more.
  bool Settled() {
    return Eventually([&] { return agent_->openConnections() == 0; });
  }

  // After a failure that leaves a connection counted: Close would wait for
  // it for ever, so the agent is left to the process.
  void Abandon() {
    (void)agent_.release();
    accept_.detach();
  }

  // Drivers finish after the probe has read their answer.
  size_t SlotsWhenSettled() {
    (void)Eventually([&] { return agent_->slots().size() == 0 && agent_->openConnections() == 0; });
    return agent_->slots().size();
  }

  // The next finished profile; the default wait is a bound as in Eventually.
  std::optional<http::ProfileRequest> NextProfile(std::chrono::milliseconds wait = 120000ms) {
    return agent_->Profiles.RecvFor(wait);
  }

  sign::testing::KeyPair keys_;
  // How long a probe waits for its answer, from its dial: only so that an
  // agent that never answers fails the test rather than hangs it. Tests
  // whose answers wait behind the handling of large header blocks raise
  // it: a slow build (ThreadSanitizer) on a loaded machine takes tens of
  // seconds over it, mostly in writing their texts to the log.
  std::chrono::seconds answer_bound_ = 30s;
  // Aggregations are detached: one may log its cancellation after the test.
  log::CaptureLogger& logs_ = log::CaptureLogger::Lasting();
  std::unique_ptr<Agent> agent_;
  std::thread accept_;
  std::string network_;
};

TEST_F(AgentTest, ThreeSampleProfileOverTCP) {
  Start();
  std::string query = Query("&aggreg_samples=3");
  std::string headers = "Moonquill-Query: " + query + "\nMoonquill-Probe: php-8.2\n\n";
  std::string a = Exchange(headers);
  EXPECT_TRUE(a.starts_with("Moonquill-Response: continue=true&progress=33&wait=0&first_sample=true\n"
                            "Moonquill-Keys: 8639"))
      << a;
  EXPECT_NE(a.find(";" + keys_.KeyText() + "\n"), std::string::npos) << a;
  std::string b = Exchange(headers);
  EXPECT_TRUE(b.starts_with("Moonquill-Response: continue=true&progress=66&wait=0\n")) << b;
  std::string c = Exchange(headers);
  EXPECT_TRUE(c.starts_with("Moonquill-Response: continue=false\n")) << c;

  auto profile = NextProfile();
  ASSERT_TRUE(profile.has_value()) << logs_.str();
  EXPECT_EQ(profile->slot, "slot1");
  EXPECT_EQ(profile->collabToken, "ct");
  EXPECT_EQ(profile->userID, "u1");
  EXPECT_EQ(profile->serverIDs, std::vector<std::string>{"srv"});
  EXPECT_TRUE(profile->queryString.starts_with("agentIds=srv&expires="));
  graph::Profile merged = graph::NewProfile();
  ASSERT_FALSE(graph::Unmarshall(profile->body, merged, nullptr));
  graph::Node* foo = merged.graph.FindNode("foo");
  ASSERT_NE(foo, nullptr) << profile->body;
  EXPECT_EQ(foo->inclusive_cost.values()[0], 6);
  EXPECT_EQ(agent_->Upload.load(), 1);
  EXPECT_EQ(agent_->Profiles.TryRecv(), std::nullopt);
  // The slot is gone once the last connection is done.
  EXPECT_EQ(SlotsWhenSettled(), 0u);
}

TEST_F(AgentTest, ErrorAnswers) {
  Start();
  struct Case {
    std::string headers;
    std::string answer;
  } cases[] = {
      {"GET / HTTP/1.1\n\n", "Moonquill-Error: 203 Error while reading headers: Unknown protocol\n\n"},
      {"Moonquill-Query: agentIds=srv&expires=1&signature=x\n\n",
       "Moonquill-Error: 204 Impossible to acquire profile\n\n"},
      {"Moonquill-Query: " + Query("", 3600, "other") + "\n\n",
       "Moonquill-Error: 204 Agents 'srv' are not targeted, 'other' given\n\n"},
      {"Moonquill-Query: agentIds=srv&expires=" + std::to_string(Now() + 60) + "&signature=bad\n\n",
       "Moonquill-Error: 205 Signature 'bad' is invalid\n\n"},
      {"Moonquill-Query: " + Query("&aggreg_samples=0") + "\n\n",
       "Moonquill-Error: 207 Cancelling as requested\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Exchange(c.headers), c.answer) << c.headers;
  EXPECT_EQ(SlotsWhenSettled(), 0u);
}

TEST_F(AgentTest, NoopProbeIsAborted) {
  Start();
  std::string out = Exchange("Moonquill-Query: " + Query("") + "\nMoonquill-Probe: noop\n\n", kSample, {}, false);
  EXPECT_TRUE(out.starts_with("Moonquill-Response: continue=false\nMoonquill-Keys: 86")) << out;
  EXPECT_TRUE(out.ends_with(";" + keys_.KeyText() + "\n\n")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
  EXPECT_EQ(SlotsWhenSettled(), 0u);
}

TEST_F(AgentTest, SingleSampleProfile) {
  Start();
  std::string headers = "Moonquill-Query: " + Query("&aggreg_samples=1") + "\n\n";
  EXPECT_TRUE(Exchange(headers).starts_with("Moonquill-Response: continue=false&first_sample=true\n"));
  ASSERT_TRUE(NextProfile().has_value());
}

TEST_F(AgentTest, LiteralsNeverLeaveTheMachine) {
  Start();
  std::string sql_sample = std::string(kSample) + "main()==>PDO::query?1=SELECT a FROM t WHERE b = 'canary'//1 10 8 100 200\n";
  EXPECT_TRUE(Exchange("Moonquill-Query: " + Query("&aggreg_samples=1") + "\n\n", sql_sample)
                  .starts_with("Moonquill-Response: continue=false"));
  auto profile = NextProfile();
  ASSERT_TRUE(profile.has_value()) << logs_.str();
  EXPECT_EQ(profile->body.find("canary"), std::string::npos) << profile->body;
  EXPECT_NE(profile->body.find("PDO::query?1=select "), std::string::npos) << profile->body;

  // A malformed "event-" header makes the chain fail: nothing is uploaded.
  std::string bad = "file-format: MoonquillProbe\nCost-Dimensions: wt cpu mu pmu\nevent-x: foo\n\n"
                    "main()//1 100 80 1000 2000\nmain()==>PDO::query?1=SELECT 'canary'//1 10 8 100 200\n";
  EXPECT_TRUE(Exchange("Moonquill-Query: " + Query("&aggreg_samples=1&n=2") + "\n\n", bad)
                  .starts_with("Moonquill-Response: continue=false"));
  auto err = agent_->Errors.RecvFor(5000ms);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->message().find("No double-slash detected."), std::string::npos) << err->message();
  EXPECT_EQ(NextProfile(200ms), std::nullopt);
}

// A stopping service loop waits on ProfilesWG: a profile counts from the
// moment its probe is done, also while it is still being transformed, and
// stops counting when it is dropped.
TEST_F(AgentTest, FinishedProfilesCountUntilQueuedOrDropped) {
  Start();
  EXPECT_TRUE(Exchange("Moonquill-Query: " + Query("&aggreg_samples=1") + "\n\n")
                  .starts_with("Moonquill-Response: continue=false"));
  // The probe is done: counted at once, whether or not it is queued yet.
  EXPECT_EQ(agent_->ProfilesWG.count(), 1);
  ASSERT_TRUE(NextProfile().has_value());
  // Taken but not uploaded: still counted, until the taker says so.
  EXPECT_EQ(agent_->ProfilesWG.count(), 1);
  agent_->ProfilesWG.Done();

  // A chain that fails drops the profile, and with it the count.
  std::string bad = "file-format: MoonquillProbe\nCost-Dimensions: wt cpu mu pmu\nevent-x: foo\n\n"
                    "main()//1 100 80 1000 2000\n";
  EXPECT_TRUE(Exchange("Moonquill-Query: " + Query("&aggreg_samples=1&n=3") + "\n\n", bad)
                  .starts_with("Moonquill-Response: continue=false"));
  EXPECT_TRUE(agent_->ProfilesWG.WaitFor(5000ms)) << logs_.str();
  // So does a last sample that does not decode.
  EXPECT_TRUE(Exchange("Moonquill-Query: " + Query("&aggreg_samples=1&n=4") + "\n\n", "not a profile\n")
                  .starts_with("Moonquill-Response: continue=false"));
  EXPECT_TRUE(agent_->ProfilesWG.WaitFor(5000ms)) << logs_.str();
  EXPECT_EQ(NextProfile(100ms), std::nullopt);
}

TEST_F(AgentTest, ProjectYamlInTheQuery) {
  Start();
  // gzip of "metrics: {}\n", base64.
  std::string yml = "H4sIAAAAAAAAA8tNLSnKTC62Uqiu5QIAyKtTXAwAAAA=";
  std::string out = Exchange("Moonquill-Query: " + Query("&aggreg_samples=1&config_yml=" + url::QueryEscape(yml)) +
                             "\nMoonquill-Probe: moonquill_yml\n\n");
  EXPECT_TRUE(out.starts_with("Moonquill-Response: continue=false&first_sample=true\n")) << out;
  auto profile = NextProfile();
  ASSERT_TRUE(profile.has_value()) << logs_.str();
  EXPECT_EQ(profile->yaml, "metrics: {}\n");
}

TEST_F(AgentTest, UnverifiedFirstRequestsLeaveNoSlots) {
  Start();
  for (int i = 0; i < 1000; ++i) {
    std::string q = "agentIds=srv&expires=" + std::to_string(Now() + 3600) + "&n=" + std::to_string(i) +
                    "&signature=bad" + std::to_string(i);
    std::string out = Exchange("Moonquill-Query: " + q + "\n\n");
    ASSERT_TRUE(out.starts_with("Moonquill-Error: 205")) << out;
  }
  EXPECT_EQ(SlotsWhenSettled(), 0u);
}

TEST_F(AgentTest, SampleThatDoesNotDecodeCancelsTheProfile) {
  Start();
  std::string headers = "Moonquill-Query: " + Query("&aggreg_samples=2") + "\n\n";
  Exchange(headers, "this is not a profile\n");
  auto err = agent_->Errors.RecvFor(5000ms);
  ASSERT_TRUE(err.has_value()) << logs_.str();
  EXPECT_NE(logs_.str().find("Profile data is truncated. Please check"), std::string::npos);
  EXPECT_TRUE(Exchange(headers).starts_with("Moonquill-Error: 206 Broken probe pipe")) << logs_.str();
  EXPECT_EQ(NextProfile(100ms), std::nullopt);
}

TEST_F(AgentTest, ExpiryDuringAProfileCancelsIt) {
  Start();
  // Expiry is in whole seconds: two seconds ahead is at least one second away.
  std::string headers = "Moonquill-Query: " + Query("&aggreg_samples=2", 2) + "\n\n";
  EXPECT_TRUE(Exchange(headers).starts_with("Moonquill-Response: continue=true&progress=50"));
  std::this_thread::sleep_for(3500ms);
  EXPECT_NE(logs_.str().find("Aggregation canceled."), std::string::npos) << logs_.str();
  EXPECT_EQ(NextProfile(100ms), std::nullopt);
  EXPECT_EQ(SlotsWhenSettled(), 0u);
}

TEST_F(AgentTest, ProjectYamlByExchange) {
  Start();
  std::string headers = "Moonquill-Query: " + Query("&aggreg_samples=1") + "\nMoonquill-Probe: moonquill_yml\n\n";
  std::string out = Exchange(headers, kSample, "metrics: {}\n");
  EXPECT_TRUE(out.starts_with("Moonquill-Response: continue=false&moonquill_yml=true&first_sample=true\n")) << out;
  auto profile = NextProfile();
  ASSERT_TRUE(profile.has_value()) << logs_.str();
  EXPECT_EQ(profile->yaml, "metrics: {}\n");
}

TEST_F(AgentTest, ManyConcurrentProfiles) {
  Start();
  const int fds = moonquill::testing::OpenDescriptorCount();
  constexpr int kProbes = 200;
  std::vector<std::thread> probes;
  std::atomic<int> ok{0};
  for (int i = 0; i < kProbes; ++i) {
    probes.emplace_back([&, i] {
      std::string out = Exchange("Moonquill-Query: " + Query("&aggreg_samples=1&i=" + std::to_string(i)) + "\n\n");
      if (out.starts_with("Moonquill-Response: continue=false&first_sample=true")) ++ok;
    });
  }
  for (auto& t : probes) t.join();
  EXPECT_EQ(ok.load(), kProbes);
  for (int i = 0; i < kProbes; ++i) ASSERT_TRUE(NextProfile().has_value()) << i;
  EXPECT_TRUE(Settled());
  // The loops reserve descriptors of their own while the agent starts, so
  // the count taken then may hold some that are closed since.
  EXPECT_TRUE(Eventually([&] { return moonquill::testing::OpenDescriptorCount() <= fds; }))
      << moonquill::testing::OpenDescriptorCount() << " open, " << fds << " at the start";
}

// More idle connections than the agent prepares for at its start: it makes
// room for more while the crowd grows, serves probes meanwhile, and once the
// crowd is gone nothing it opened for the crowd is left open.
TEST_F(AgentTest, ACrowdOfIdleConnectionsIsHeldAndLeavesNoDescriptorOpen) {
  const int idle = static_cast<int>(EventLoopCount()) * 300;
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < static_cast<rlim_t>(2 * idle + 1024)) {
    GTEST_SKIP() << "needs " << 2 * idle + 1024 << " descriptors, has " << rl.rlim_cur;
  }
  moonquill::testing::TempDir tmp;
  Start("unix://" + tmp.Path("crowd.sock"));
  const int fds = moonquill::testing::OpenDescriptorCount();
  std::vector<std::unique_ptr<Conn>> crowd;
  for (int i = 0; i < idle; ++i) {
    auto conn = Dial(network_, agent_->Addr(), 2000ms);
    // A full listen queue refuses at once: the agent is given a moment.
    for (int retry = 0; !conn.ok() && retry < 200; ++retry) {
      std::this_thread::sleep_for(5ms);
      conn = Dial(network_, agent_->Addr(), 2000ms);
    }
    ASSERT_TRUE(conn.ok()) << i << ": " << conn.error().message();
    crowd.push_back(std::move(*conn));
  }
  (void)Eventually([&] { return agent_->openConnections() >= idle; });
  ASSERT_EQ(agent_->openConnections(), idle);

  std::string out = Exchange("Moonquill-Query: " + Query("&aggreg_samples=1") + "\n\n");
  EXPECT_TRUE(out.starts_with("Moonquill-Response: continue=false&first_sample=true")) << out;
  EXPECT_TRUE(NextProfile().has_value());

  crowd.clear();
  EXPECT_TRUE(Settled());
  // The loops reserve descriptors of their own while the agent starts, so
  // the count taken then may hold some that are closed since.
  EXPECT_TRUE(Eventually([&] { return moonquill::testing::OpenDescriptorCount() <= fds; }))
      << moonquill::testing::OpenDescriptorCount() << " open, " << fds << " at the start";
}

TEST_F(AgentTest, UnixSocketListen) {
  std::string dir = ::testing::TempDir() + "mq-agent-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  std::string path = dir + "/agent.sock";
  unlink(path.c_str());
  Start("unix://" + path);
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_TRUE(Exchange("Moonquill-Query: " + Query("&aggreg_samples=1") + "\n\n").starts_with("Moonquill-Response"));
  ASSERT_TRUE(NextProfile().has_value());

  // A second agent on a live socket is refused.
  auto other = NewAgent({"srv"}, std::make_shared<app::SpecConfig>(), KeySet{}, logs_.logger());
  Error err = other->Listen(Source("unix://" + path));
  EXPECT_EQ(err.message(), "Socket '" + path + "' already exists and a process is already listening on it. Aborting.\n");

  // A stale socket is replaced; a regular file survives.
  agent_->Close();
  accept_.join();
  auto stale = Listen("unix", path);  // leaves a socket file behind once destroyed without Close
  ASSERT_TRUE(stale.ok());
  stale->reset();
  auto third = NewAgent({"srv"}, std::make_shared<app::SpecConfig>(), KeySet{}, logs_.logger());
  EXPECT_FALSE(third->Listen(Source("unix://" + path)));
  third->Close();
  std::string file = dir + "/regular";
  std::ofstream(file) << "keep me";
  auto fourth = NewAgent({"srv"}, std::make_shared<app::SpecConfig>(), KeySet{}, logs_.logger());
  EXPECT_TRUE(fourth->Listen(Source("unix://" + file)));
  std::ifstream in(file);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");

  // An empty path names no socket.
  auto fifth = NewAgent({"srv"}, std::make_shared<app::SpecConfig>(), KeySet{}, logs_.logger());
  EXPECT_EQ(fifth->Listen(Source("unix://")).message(),
            "Error while trying to listen for connections on 'unix://': the socket path is empty\n");
}

// Someone who may write the socket's folder swaps the new socket for a
// link to another file right after bind: that file's mode never changes.
TEST_F(AgentTest, SocketSwappedForALinkLeavesTheTargetAlone) {
  std::string dir = ::testing::TempDir() + "mq-swap-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  std::string path = dir + "/agent.sock";
  std::string target = dir + "/secret";
  std::string link = dir + "/link";
  std::ofstream(target) << "secret";
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  for (int i = 0; i < 60; ++i) {
    unlink(path.c_str());
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop.load()) {
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
          unlink(link.c_str());
          if (symlink(target.c_str(), link.c_str()) == 0) rename(link.c_str(), path.c_str());
        }
      }
    });
    auto agent = NewAgent({"srv"}, std::make_shared<app::SpecConfig>(), KeySet{}, logs_.logger());
    (void)agent->Listen(Source("unix://" + path));
    std::this_thread::sleep_for(1ms);
    stop = true;
    swapper.join();
    agent->Close();
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 0777, 0600u) << "try " << i;
  }
  unlink(path.c_str());
  unlink(link.c_str());
  unlink(target.c_str());
}

// The refresher replaces the key record while probes are being checked:
// every probe is served, and its answer names the keys of one whole record.
TEST_F(AgentTest, KeysReplacedWhileProbesAreCheckedServeEveryProbeFromOneRecord) {
  Start();
  const std::string other = sign::testing::GenerateKeyPair(8).KeyText();
  KeySet one, two;
  one.Keys.push_back(http::PublicKey{keys_.KeyText(), "", ""});
  two.Keys.push_back(http::PublicKey{other, "", ""});
  two.Keys.push_back(http::PublicKey{keys_.KeyText(), "", ""});
  for (KeySet* k : {&one, &two}) {
    k->FetchedAt = std::chrono::system_clock::now();
    k->MaxAge = std::chrono::hours(24);
  }
  std::atomic<bool> done{false};
  std::thread refresher([&] {
    for (int i = 0; !done; ++i) agent_->UpdatePublicKeys(i % 2 ? one : two);
  });
  constexpr int kProbes = 4, kEach = 15;
  std::vector<std::vector<std::string>> answers(kProbes);
  std::vector<std::thread> probes;
  for (int p = 0; p < kProbes; ++p) {
    probes.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        std::string extra = "&aggreg_samples=1&i=" + std::to_string(p * kEach + i);
        answers[p].push_back(Exchange("Moonquill-Query: " + Query(extra) + "\n\n"));
      }
    });
  }
  for (auto& t : probes) t.join();
  done = true;
  refresher.join();

  for (const auto& of_probe : answers) {
    for (const std::string& a : of_probe) {
      EXPECT_TRUE(a.starts_with("Moonquill-Response: continue=false&first_sample=true\nMoonquill-Keys: ")) << a;
      size_t semi = a.find(';'), end = a.find('\n', semi);
      ASSERT_NE(semi, std::string::npos) << a;
      std::string keys = a.substr(semi + 1, end - semi - 1);
      EXPECT_TRUE(keys == keys_.KeyText() || keys == other + "," + keys_.KeyText()) << a;
    }
  }
  for (int i = 0; i < kProbes * kEach; ++i) ASSERT_TRUE(NextProfile().has_value()) << i;
}

// The requests of one profile are served one at a time: a second
// connection waits for the profile's lock while the first sends its sample,
// and its answer counts that sample.
TEST_F(AgentTest, ASecondConnectionOfAProfileWaitsForTheFirstSample) {
  Start();
  struct Case {
    int samples;
    std::string first, second, third;
    int merged;  // samples in the one profile uploaded
  } cases[] = {
      // The second sample is the last; the slot goes with it, and the
      // same query then starts a new profile.
      {2, "Moonquill-Response: continue=true&progress=50&wait=0&first_sample=true\n",
       "Moonquill-Response: continue=false\n",
       "Moonquill-Response: continue=true&progress=50&wait=0&first_sample=true\n", 2},
      // A probe that did not stop: the signature is refused until it
      // expires.
      {1, "Moonquill-Response: continue=false&first_sample=true\n", "Moonquill-Error: 206 Buffer already full\n\n",
       "Moonquill-Error: 204 Impossible to acquire profile\n\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    std::string query = Query("&aggreg_samples=" + std::to_string(c.samples));
    std::string headers = "Moonquill-Query: " + query + "\n\n";
    OpenProbe first = Begin(headers);
    EXPECT_TRUE(first.answer.starts_with(c.first)) << first.answer;
    ProfilePtr profile = ProfileOf(query);
    ASSERT_TRUE(profile);
    std::string second;
    std::thread waiting([&] { second = Exchange(headers); });
    EXPECT_TRUE(WaitForWaiters(*profile, 1));
    profile.reset();
    Finish(first);
    waiting.join();
    EXPECT_TRUE(second.starts_with(c.second)) << second;
    std::string third = Exchange(headers, kSample, {}, false);
    EXPECT_TRUE(third.starts_with(c.third)) << third;

    auto uploaded = NextProfile();
    ASSERT_TRUE(uploaded.has_value()) << logs_.str();
    graph::Profile merged = graph::NewProfile();
    ASSERT_FALSE(graph::Unmarshall(uploaded->body, merged, nullptr));
    graph::Node* foo = merged.graph.FindNode("foo");
    ASSERT_NE(foo, nullptr) << uploaded->body;
    EXPECT_EQ(foo->inclusive_cost.values()[0], 2 * c.merged);
    EXPECT_EQ(NextProfile(100ms), std::nullopt);
  }
}

// The connection of a one-sample profile breaks during its sample: the
// profile is cancelled and its slot goes, so the same query, tried again,
// is a fresh profile and is uploaded once.
TEST_F(AgentTest, ALastSampleCutByAResetLeavesTheQueryUsable) {
  Start();
  std::string headers = "Moonquill-Query: " + Query("&aggreg_samples=1") + "\n\n";
  OpenProbe broken = Begin(headers);
  ASSERT_TRUE(broken.answer.starts_with("Moonquill-Response: continue=false&first_sample=true\n")) << broken.answer;
  EXPECT_FALSE(broken.conn->WriteAll(kSample.substr(0, kSample.size() / 2)));
  linger reset{1, 0};
  ASSERT_EQ(setsockopt(broken.conn->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  broken.br.reset();
  broken.conn.reset();
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(agent_->Errors.TryRecv().has_value());

  std::string retry = Exchange(headers);
  EXPECT_TRUE(retry.starts_with("Moonquill-Response: continue=false&first_sample=true\n")) << retry;
  EXPECT_TRUE(NextProfile().has_value()) << logs_.str();
  EXPECT_EQ(NextProfile(200ms), std::nullopt);
  EXPECT_EQ(agent_->Upload.load(), 1);
  EXPECT_EQ(SlotsWhenSettled(), 0u);
}

// A first request that is refused leaves the profile as it was: a real
// request of the same signature that waited behind it runs the first
// steps again and is served.
TEST_F(AgentTest, ARefusedFirstRequestServesTheRealOneBehindIt) {
  Start();
  struct Case {
    std::string name;
    // The refused request, from the real request's query (without its
    // sample count).
    std::function<std::string(const std::string&)> headers;
    std::function<std::string(const Request&)> answer;
  } cases[] = {
      {"noop", [](const std::string& q) { return "Moonquill-Query: " + q + "\nMoonquill-Probe: noop\n\n"; },
       [](const Request&) { return std::string("Moonquill-Response: continue=false\nMoonquill-Keys: "); }},
      {"not-targeted",
       [](const std::string& q) {
         return "Moonquill-Query: agentIds=other&" + q.substr(q.find("expires=")) + "\n\n";
       },
       [](const Request&) { return std::string("Moonquill-Error: 204 Agents 'srv' are not targeted, 'other' given\n\n"); }},
      {"forged",
       [](const std::string& q) {
         std::string forged = q;
         forged.insert(forged.find("&signature="), "&forged=1");
         return "Moonquill-Query: " + forged + "\n\n";
       },
       [](const Request& r) { return "Moonquill-Error: 205 Signature '" + r.Signature() + "' is invalid\n\n"; }},
      {"cancelling", [](const std::string& q) { return "Moonquill-Query: " + q + "&aggreg_samples=0\n\n"; },
       [](const Request&) { return std::string("Moonquill-Error: 207 Cancelling as requested\n\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sample count stays out of the signed part, so that the
    // cancelling request carries the same signature.
    std::string query = Query("&case=" + c.name);
    auto request = NewRequest({"Moonquill-Query: " + query});
    ASSERT_TRUE(request.ok());
    // The test holds the new profile's lock until both requests wait for
    // it, the refused one first.
    auto lookup = agent_->slots().Get({"srv"}, request->Signature(), request->Expires());
    ASSERT_TRUE(lookup.ok() && lookup->created);
    ProfilePtr held = std::move(lookup->profile);
    std::string refused, real;
    std::thread first([&] { refused = Exchange(c.headers(query), kSample, {}, false); });
    ASSERT_TRUE(WaitForWaiters(*held, 1));
    std::thread second([&] { real = Exchange("Moonquill-Query: " + query + "&aggreg_samples=1\n\n"); });
    ASSERT_TRUE(WaitForWaiters(*held, 2));
    held->Unlock();
    held.reset();
    first.join();
    second.join();
    EXPECT_TRUE(refused.starts_with(c.answer(*request))) << refused;
    EXPECT_TRUE(real.starts_with("Moonquill-Response: continue=false&first_sample=true\n")) << real;
    EXPECT_TRUE(NextProfile().has_value()) << logs_.str();
  }
  EXPECT_EQ(NextProfile(100ms), std::nullopt);
  EXPECT_EQ(SlotsWhenSettled(), 0u);
}

// A driver that ends by an exception (a failed allocation) still releases
// its profile's lock and is no longer counted, so the profile's next
// request is served and Close returns.
TEST_F(AgentTest, ADriverThatThrowsStillEndsItsConnection) {
  agent_->SetDriverFaultForTesting([](const Request& r) {
    if (r.hasFeature("fault")) throw std::bad_alloc();
  });
  Start();
  std::string query = Query("&aggreg_samples=1");
  EXPECT_EQ(Exchange("Moonquill-Query: " + query + "\nMoonquill-Probe: fault\n\n"), "");
  std::string served = Exchange("Moonquill-Query: " + query + "\n\n");
  EXPECT_TRUE(served.starts_with("Moonquill-Response: continue=false&first_sample=true\n")) << served;
  if (!Settled()) {
    ADD_FAILURE() << "a connection is still counted\n" << logs_.str();
    Abandon();
    return;
  }
  EXPECT_TRUE(NextProfile().has_value()) << logs_.str();
  auto err = agent_->Errors.TryRecv();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "The connection's handling failed: std::bad_alloc");
  EXPECT_NE(logs_.str().find("] The connection's handling failed: std::bad_alloc\n"), std::string::npos) << logs_.str();
}

// A step of a connection's end that throws (a log line, the offer to
// Errors) leaves the others to run: the profile's lock goes to the request
// waiting for it, and the connection is no longer counted.
TEST_F(AgentTest, AnEndStepThatThrowsLeavesTheOthersToRun) {
  struct Fault {
    std::mutex mu;
    std::string at;  // the step that throws next, once
    int thrown = 0;
  };
  auto fault = std::make_shared<Fault>();
  agent_->SetEndFaultForTesting([fault](std::string_view step) {
    std::lock_guard<std::mutex> lock(fault->mu);
    if (fault->at.empty() || step != fault->at) return;
    fault->at.clear();
    ++fault->thrown;
    throw std::bad_alloc();
  });
  Start();
  const std::string steps[] = {"Releasing lock on profile", "Notifying error to listeners", "Errors",
                               "Closing connection"};
  for (const auto& step : steps) {
    SCOPED_TRACE(step);
    {
      std::lock_guard<std::mutex> lock(fault->mu);
      fault->at = step;
      fault->thrown = 0;
    }
    std::string query = Query("&step=" + std::to_string(&step - steps) + "&aggreg_samples=2");
    std::string headers = "Moonquill-Query: " + query + "\n\n";
    // The first request's sample breaks off, with the next request waiting
    // for the profile: the first's end steps release the lock, offer the
    // error and close.
    OpenProbe first = Begin(headers);
    ASSERT_TRUE(first.answer.starts_with("Moonquill-Response: continue=true")) << first.answer;
    ProfilePtr profile = ProfileOf(query);
    ASSERT_TRUE(profile);
    std::string second;
    std::thread waiting([&] { second = Exchange(headers, kSample, {}, false); });
    ASSERT_TRUE(WaitForWaiters(*profile, 1));
    profile.reset();
    EXPECT_FALSE(first.conn->WriteAll(kSample.substr(0, 10)));
    linger reset{1, 0};
    ASSERT_EQ(setsockopt(first.conn->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    first.br.reset();
    first.conn.reset();
    waiting.join();
    EXPECT_EQ(second, "Moonquill-Error: 206 Broken probe pipe\n\n");
    if (!Settled()) {
      ADD_FAILURE() << "a connection is still counted\n" << logs_.str();
      Abandon();
      return;
    }
    std::lock_guard<std::mutex> lock(fault->mu);
    EXPECT_EQ(fault->thrown, 1);
    while (agent_->Errors.TryRecv()) {
    }
  }
}

// What peers whose signature is not checked yet may make the agent hold
// of their header blocks is bounded in total: past the bound a peer is
// answered 203 and closed, a small request is still served, and what a
// closed peer held is given back.
TEST_F(AgentTest, HeaderBlocksOfUncheckedRequestsAreBoundedInTotal) {
  constexpr size_t kBound = 64 << 10;
  agent_->SetHeaderBytesBound(kBound);
  Start();
  auto padding = [](size_t bytes) {
    std::string lines;
    while (lines.size() < bytes) lines += "X-Pad: " + std::string(1000, 'p') + "\n";
    return lines;
  };
  // Never sends its empty line.
  auto hog = Dial(network_, agent_->Addr(), 2000ms);
  ASSERT_TRUE(hog.ok());
  ASSERT_FALSE((*hog)->WriteAll("Moonquill-Query: a=1&signature=x\n" + padding(kBound + kHeaderBytesFree - 4000)));
  (void)Eventually([&] { return agent_->headerBytesHeld() >= kBound - 4000; });
  ASSERT_GE(agent_->headerBytesHeld(), kBound - 4000);

  std::string small = Exchange("Moonquill-Query: " + Query("&aggreg_samples=1") + "\n\n");
  EXPECT_TRUE(small.starts_with("Moonquill-Response: continue=false&first_sample=true\n")) << small;
  ASSERT_TRUE(NextProfile().has_value()) << logs_.str();

  std::string big = "Moonquill-Query: " + Query("&case=big&aggreg_samples=1") + "\n" + padding(kHeaderBytesFree + 10000) + "\n";
  EXPECT_EQ(Exchange(big),
            "Moonquill-Error: 203 Error while reading headers: the agent holds as many bytes of unchecked header "
            "blocks as it takes (65536)\n\n");
  EXPECT_NE(logs_.str().find("Error while reading headers: the agent holds as many bytes of unchecked header "
                             "blocks as it takes (65536)\n"),
            std::string::npos)
      << logs_.str();

  hog->reset();
  (void)Eventually([&] { return agent_->headerBytesHeld() == 0; });
  EXPECT_EQ(agent_->headerBytesHeld(), 0u);
  std::string served = Exchange(big);
  EXPECT_TRUE(served.starts_with("Moonquill-Response: continue=false&first_sample=true\n")) << served;
  ASSERT_TRUE(NextProfile().has_value()) << logs_.str();
  EXPECT_TRUE(Settled());
  EXPECT_EQ(agent_->headerBytesHeld(), 0u);
}

// The request and the profile of a refused first request are let go once
// its answer is decided: a real request of the same signature waiting
// behind it is served while the refused peer has not read its answer, and
// what that unread answer holds counts against the budget of unchecked
// header blocks until the peer takes it.
TEST_F(AgentTest, ARefusalThePeerHasNotReadHoldsNoLockAndCountsItsBytes) {
  // The request behind waits for the refused one to be handled, and then
  // for its own handling: with blocks of this size, that may take longer
  // than any bound the test could pick, and so may the refused peer's
  // wait to be read. Neither is what is tested here.
  answer_bound_ = 600s;
  agent_->SetRefusalBound(std::chrono::hours(1));
  moonquill::testing::TempDir tmp;
  // A unix socket takes far less than these answers.
  Start("unix://" + tmp.Path("refused.sock"));
  const std::string big(400 << 10, 'o');
  const std::string real = Query("&case=real");
  const std::string forged = "agentIds=srv&expires=" + std::to_string(Now() + 3600) + "&signature=x" + big;
  struct Case {
    std::string name;
    std::string refused;  // the query of the peer that does not read
    std::string answer;   // what it is answered
    std::string behind;   // the query of the request waiting behind it
    std::string served;   // what that one's answer starts with
  } cases[] = {
      {"not targeted", "agentIds=other" + big + "&" + real.substr(real.find("expires=")),
       "Moonquill-Error: 204 Agents 'srv' are not targeted, 'other" + big + "' given\n\n",
       real + "&aggreg_samples=1", "Moonquill-Response: continue=false&first_sample=true\n"},
      {"forged", forged, "Moonquill-Error: 205 Signature 'x" + big + "' is invalid\n\n", forged,
       "Moonquill-Error: 205 Signature 'x" + big + "' is invalid\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = NewRequest({"Moonquill-Query: " + c.refused});
    ASSERT_TRUE(request.ok());
    auto lookup = agent_->slots().Get({"srv"}, request->Signature(), request->Expires());
    ASSERT_TRUE(lookup.ok() && lookup->created);
    ProfilePtr held = std::move(lookup->profile);
    // The refused peer first, then the other one, both waiting for the lock.
    auto refused = Dial(network_, agent_->Addr(), 2000ms);
    ASSERT_TRUE(refused.ok());
    ASSERT_FALSE((*refused)->WriteAll("Moonquill-Query: " + c.refused + "\n\n"));
    ASSERT_TRUE(WaitForWaiters(*held, 1));
    std::string behind;
    std::thread second([&] { behind = Exchange("Moonquill-Query: " + c.behind + "\n\n"); });
    if (!WaitForWaiters(*held, 2)) {
      ADD_FAILURE() << "the second request does not wait for the profile\n" << logs_.str();
      held->Unlock();
      second.join();
      return;
    }
    // The test lets its reference go before it hands the lock on: a
    // refused first request removes its slot only when nobody else holds
    // the profile, and this thread may not run again for a while once the
    // lock is gone.
    Profile* handed = held.get();
    held.reset();
    handed->Unlock();
    second.join();
    EXPECT_TRUE(behind.starts_with(c.served)) << behind.substr(0, 200);
    if (c.served.starts_with("Moonquill-Response")) {
      EXPECT_TRUE(NextProfile().has_value()) << logs_.str();
    }
    // Not read yet: the answer is counted, as a refusal; its header
    // block no longer is.
    EXPECT_GT(agent_->refusalBytesHeld(), size_t{300} << 10);
    (*refused)->SetReadDeadline(std::chrono::steady_clock::now() + answer_bound_);
    BufReader br(**refused);
    std::string answer;
    EXPECT_FALSE(br.ReadAll(&answer, 4 << 20));
    EXPECT_TRUE(answer == c.answer) << answer.substr(0, 200);
    EXPECT_TRUE(Settled());
    EXPECT_EQ(agent_->headerBytesHeld(), 0u);
    EXPECT_EQ(agent_->refusalBytesHeld(), 0u);
  }
  EXPECT_EQ(SlotsWhenSettled(), 0u);
}

// A peer that does not take its refusal is cut once the refusal bound has
// passed, and what it held goes back; a probe is served meanwhile.
TEST_F(AgentTest, ARefusalThePeerDoesNotTakeIsCutAfterTheBound) {
  agent_->SetRefusalBound(300ms);
  // The probe may be read behind the peers' large blocks.
  answer_bound_ = 600s;
  moonquill::testing::TempDir tmp;
  Start("unix://" + tmp.Path("cut.sock"));
  std::vector<std::unique_ptr<Conn>> peers;
  for (int i = 0; i < 3; ++i) {
    auto peer = Dial(network_, agent_->Addr(), 2000ms);
    ASSERT_TRUE(peer.ok());
    std::string q = "agentIds=srv&expires=" + std::to_string(Now() + 3600) + "&signature=" + std::to_string(i) +
                    std::string(400 << 10, 'A');
    ASSERT_FALSE((*peer)->WriteAll("Moonquill-Query: " + q + "\n\n"));
    peers.push_back(std::move(*peer));
  }
  std::string served = Exchange("Moonquill-Query: " + Query("&aggreg_samples=1") + "\n\n");
  EXPECT_TRUE(served.starts_with("Moonquill-Response: continue=false&first_sample=true\n")) << served;
  EXPECT_TRUE(NextProfile().has_value()) << logs_.str();
  // Cut by the agent, not by the test.
  ASSERT_TRUE(Settled()) << logs_.str();
  EXPECT_EQ(agent_->headerBytesHeld(), 0u);
  EXPECT_EQ(agent_->refusalBytesHeld(), 0u);
  std::string logged = logs_.str();
  size_t cuts = 0;
  for (size_t at = 0; (at = logged.find("ERROR: Error while writing to probe: i/o timeout\n", at)) != std::string::npos; ++at) {
    ++cuts;
  }
  EXPECT_EQ(cuts, peers.size()) << logged;
  // What each had been sent before the cut is the start of its answer.
  for (auto& peer : peers) {
    char head[32];
    ssize_t n = ::recv(peer->fd(), head, sizeof head, 0);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(std::string_view(head, static_cast<size_t>(n)).starts_with("Moonquill-Error: 205 Signature '"));
  }
}

// What peers leave unread of their refusals takes none of the room for
// header blocks: while refusals that their peers do not read fill what the
// header blocks may hold, and more, a probe that reads its answers and
// whose header block is well past the free part is served.
TEST_F(AgentTest, RefusalsLeftUnreadTakeNoRoomFromTheHeaderBlocks) {
  // Project YAML that compresses little: its gzip in base64 fills a header
  // block of some 16 KiB, as a probe sends it.
  std::mt19937 rng(7);
  std::string yaml = "metrics: {}\n";
  while (yaml.size() < (24 << 10)) yaml += fmt::format("# {:08x}{:08x}\n", rng(), rng());
  const std::string config_yml = url::QueryEscape(testing_helpers::Base64(testing_helpers::Gzip(yaml)));
  struct Case {
    std::string name;
    std::string extra;  // in the probe's query
    std::string yaml;   // what the profile then carries
  } cases[] = {
      {"config_yml", "&config_yml=" + config_yml, yaml},
      {"64 KiB block", "&profile_title=" + std::string((64 << 10) - 400, 't'), ""},
  };
  // Two peers that never read their 205, each of some 400 KiB; the header
  // blocks may hold what the two hold and less than any probe below needs.
  const std::string big(400 << 10, 'A');
  std::vector<std::string> refused;
  size_t charged = 0;
  for (int i = 0; i < 2; ++i) {
    const std::string signature = std::to_string(i) + big;
    refused.push_back("Moonquill-Query: agentIds=srv&expires=" + std::to_string(Now() + 3600) +
                      "&signature=" + signature + "\n\n");
    charged += ("Moonquill-Error: 205 Signature '" + signature + "' is invalid\n\n").size() - kHeaderBytesFree;
  }
  agent_->SetHeaderBytesBound(charged + 4096);
  // Held however slowly the probes below go.
  agent_->SetRefusalBound(std::chrono::hours(1));
  answer_bound_ = 600s;
  moonquill::testing::TempDir tmp;
  // A unix socket takes far less than these answers.
  Start("unix://" + tmp.Path("unread.sock"));
  std::vector<std::unique_ptr<Conn>> peers;
  for (const auto& headers : refused) {
    auto peer = Dial(network_, agent_->Addr(), 2000ms);
    ASSERT_TRUE(peer.ok());
    ASSERT_FALSE((*peer)->WriteAll(headers));
    peers.push_back(std::move(*peer));
  }
  (void)Eventually([&] { return agent_->refusalBytesHeld() == charged; });
  ASSERT_EQ(agent_->refusalBytesHeld(), charged) << logs_.str();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string headers = "Moonquill-Query: " + Query("&case=" + c.name + "&aggreg_samples=1" + c.extra) + "\n\n";
    ASSERT_GT(headers.size(), size_t{16} << 10);
    ASSERT_LE(headers.size(), size_t{64} << 10);
    std::string served = Exchange(headers);
    EXPECT_TRUE(served.starts_with("Moonquill-Response: continue=false&first_sample=true\n")) << served;
    auto profile = NextProfile();
    ASSERT_TRUE(profile.has_value()) << logs_.str();
    EXPECT_EQ(profile->yaml, c.yaml);
  }
  // The refusals were held all along, and are still.
  EXPECT_EQ(agent_->refusalBytesHeld(), charged);
  peers.clear();
  EXPECT_TRUE(Settled()) << logs_.str();
  EXPECT_EQ(agent_->headerBytesHeld(), 0u);
  EXPECT_EQ(agent_->refusalBytesHeld(), 0u);
}

// Refusals left unread stay bounded in total, apart from the header
// blocks: one that finds the bound taken is cut at once, the log says why,
// and probes are still served.
TEST_F(AgentTest, ARefusalPastTheBoundOfUnreadRefusalsIsCutAtOnce) {
  const std::string big(400 << 10, 'A');
  std::vector<std::string> refused, answers;
  for (int i = 0; i < 2; ++i) {
    const std::string signature = std::to_string(i) + big;
    refused.push_back("Moonquill-Query: agentIds=srv&expires=" + std::to_string(Now() + 3600) +
                      "&signature=" + signature + "\n\n");
    answers.push_back("Moonquill-Error: 205 Signature '" + signature + "' is invalid\n\n");
  }
  const size_t first = answers[0].size() - kHeaderBytesFree;
  const size_t bound = first + 4096;
  agent_->SetRefusalBytesBound(bound);
  agent_->SetRefusalBound(std::chrono::hours(1));
  answer_bound_ = 600s;
  moonquill::testing::TempDir tmp;
  Start("unix://" + tmp.Path("bounded.sock"));
  auto held = Dial(network_, agent_->Addr(), 2000ms);
  ASSERT_TRUE(held.ok());
  ASSERT_FALSE((*held)->WriteAll(refused[0]));
  (void)Eventually([&] { return agent_->refusalBytesHeld() >= first; });
  ASSERT_EQ(agent_->refusalBytesHeld(), first) << logs_.str();

  auto cut = Dial(network_, agent_->Addr(), 2000ms);
  ASSERT_TRUE(cut.ok());
  ASSERT_FALSE((*cut)->WriteAll(refused[1]));
  // Read only once the agent has cut it: a peer that reads at once may
  // take it whole.
  const std::string cut_line = fmt::format(
      "ERROR: Error while writing to probe: the agent holds as many bytes of unread refusals as it takes ({})\n", bound);
  ASSERT_TRUE(Eventually([&] { return logs_.str().find(cut_line) != std::string::npos; })) << logs_.str();
  (*cut)->SetReadDeadline(std::chrono::steady_clock::now() + answer_bound_);
  BufReader br(**cut);
  std::string part;
  EXPECT_FALSE(br.ReadAll(&part, 4 << 20));
  // What the socket took at once, then the end.
  EXPECT_LT(part.size(), answers[1].size());
  EXPECT_TRUE(answers[1].starts_with(part)) << part.substr(0, 200);
  EXPECT_EQ(agent_->refusalBytesHeld(), first);

  std::string served = Exchange("Moonquill-Query: " + Query("&aggreg_samples=1") + "\n\n");
  EXPECT_TRUE(served.starts_with("Moonquill-Response: continue=false&first_sample=true\n")) << served;
  EXPECT_TRUE(NextProfile().has_value()) << logs_.str();
  held->reset();
  EXPECT_TRUE(Settled()) << logs_.str();
  EXPECT_EQ(agent_->headerBytesHeld(), 0u);
  EXPECT_EQ(agent_->refusalBytesHeld(), 0u);
}

// What a peer chose reaches the log with its control characters shown, so
// that no line of the log starts with a peer's text; the answer keeps the
// peer's bytes.
TEST_F(AgentTest, PeerTextReachesTheLogEscaped) {
  Start();
  const std::string forged = "[2000-01-01T00:00:00Z] ERROR: forged by a peer";
  const std::string expires = std::to_string(Now() + 3600);
  struct Case {
    std::string name;
    std::string headers;
    std::string yaml_size;  // the size line sent when the answer asks for the project YAML
    std::string answer;     // what the answer starts with
    std::string logged;     // a piece of the log
    bool uploaded;
  } cases[] = {
      {"signature", "Moonquill-Query: agentIds=srv&expires=" + expires + "&signature=x%0A" + url::QueryEscape(forged) + "\n\n",
       "", "Moonquill-Error: 205 Signature 'x\n" + forged + "' is invalid\n\n",
       "] Request signature 'x\\n" + forged + "' cannot be validated\n", false},
      {"agent ids", "Moonquill-Query: agentIds=other%0D%0A" + url::QueryEscape(forged) + "&expires=" + expires + "&signature=s\n\n",
       "", "Moonquill-Error: 204 Agents 'srv' are not targeted, 'other\r\n" + forged + "' given\n\n",
       "by request serverIDs 'other\\r\\n" + forged + "'\n", false},
      {"expires", "Moonquill-Query: agentIds=srv&expires=1%0A" + url::QueryEscape(forged) + "&signature=s\n\n", "",
       "Moonquill-Error: 204 Impossible to acquire profile\n\n", "parsing \"1\\n" + forged + "\"", false},
      {"header line", "Moonquill-Query: " + Query("&aggreg_samples=1") + "\nMoonquill-Probe: php\x1b]0;title\x07\rx\n\n", "",
       "Moonquill-Response: continue=false", "DEBUG: Moonquill-Probe: php\\x1b]0;title\\x07\\rx\n", true},
      {"yaml size", "Moonquill-Query: " + Query("&aggreg_samples=1&n=2") + "\nMoonquill-Probe: moonquill_yml\n\n",
       // Not the size line: what was looked at is logged, then read as the
       // start of the sample, which then does not decode.
       "\r" + forged.substr(0, 20), "Moonquill-Response: continue=false",
       "Invalid header \\r" + forged.substr(0, 20) + " (\"Moonquill-Yaml-Size\" expected)\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    OpenProbe p;
    auto conn = Dial(network_, agent_->Addr(), 2000ms);
    ASSERT_TRUE(conn.ok());
    p.conn = std::move(*conn);
    p.conn->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
    BufReader br(*p.conn);
    ASSERT_FALSE(p.conn->WriteAll(c.headers));
    auto first = br.ReadLine(1 << 20);
    ASSERT_TRUE(first.ok());
    std::string answer = *first;
    if (!c.yaml_size.empty()) {
      ASSERT_NE(answer.find("moonquill_yml=true"), std::string::npos) << answer;
      ASSERT_FALSE(p.conn->WriteAll(c.yaml_size));
    }
    if (answer.starts_with("Moonquill-Error")) {
      std::string rest;
      (void)br.ReadAll(&rest, 1 << 20);
      answer += rest;
    } else {
      while (true) {
        auto line = br.ReadLine(1 << 20);
        ASSERT_TRUE(line.ok());
        if (*line == "\n") break;
      }
      ASSERT_FALSE(p.conn->WriteAll(kSample));
      (void)p.conn->CloseWrite();
      std::string rest;
      (void)br.ReadAll(&rest, 1 << 20);
      if (c.uploaded) {
        EXPECT_TRUE(NextProfile().has_value()) << logs_.str();
      }
    }
    EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
    ASSERT_TRUE(Settled());
    std::string logged = logs_.str();
    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    std::string_view rest = logged;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      bool ours = false;
      for (std::string_view level : {"TRACE: ", "DEBUG: ", "INFO: ", "WARNING: ", "ERROR: "}) ours = ours || line.starts_with(level);
      EXPECT_TRUE(ours) << "a line the agent did not start: " << line;
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
  }
}

// Sample counts beyond 32 bits are read as they are: a negative one
// cancels, a large one keeps the profile open past its first sample.
TEST_F(AgentTest, SampleCountsBeyondThirtyTwoBits) {
  Start();
  struct Case {
    std::string count;
    std::string answer;
  } cases[] = {
      {"-2147483649", "Moonquill-Error: 207 Cancelling as requested\n\n"},
      {"-9223372036854775808", "Moonquill-Error: 207 Cancelling as requested\n\n"},
      {"2147483648", "Moonquill-Response: continue=true&progress=0&wait=0&first_sample=true\n"},
      {"9223372036854775807", "Moonquill-Response: continue=true&progress=0&wait=0&first_sample=true\n"},
  };
  for (const auto& c : cases) {
    std::string headers = "Moonquill-Query: " + Query("&case=" + c.count) + "&aggreg_samples=" + c.count + "\n\n";
    std::string first = Exchange(headers);
    EXPECT_TRUE(first.starts_with(c.answer)) << c.count << ": " << first;
    if (c.answer.starts_with("Moonquill-Response")) {
      std::string second = Exchange(headers);
      EXPECT_TRUE(second.starts_with("Moonquill-Response: continue=true&progress=0&wait=0\n")) << c.count << ": "
                                                                                               << second;
    }
  }
  EXPECT_EQ(NextProfile(200ms), std::nullopt);
}

// Expiries at the edges of what 64 bits hold: any before now is expired,
// any past what the clock holds is the far future. Checked before the
// seconds become an instant, so none of them overflows.
TEST_F(AgentTest, ExpiriesAtTheEdgesOfSixtyFourBits) {
  struct Case {
    std::string expires;
    bool expired;
  } cases[] = {
      {"-9223372036854775808", true}, {"-9223372037", true}, {"-9223372036", true}, {"-1", true}, {"0", true},
      {std::to_string(Now() - 2), true}, {std::to_string(Now() + 60), false}, {"9223372035", false},
      {"9223372036", false}, {"9223372037", false}, {"9223372036854775807", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires);
    auto lookup = agent_->slots().Get({"srv"}, "sig" + c.expires, c.expires);
    if (c.expired) {
      ASSERT_FALSE(lookup.ok());
      EXPECT_TRUE(Is(lookup.error(), kErrAlreadyExpired)) << lookup.error().message();
      // Marking such a signature keeps nothing.
      agent_->slots().Blacklist("mark" + c.expires, c.expires);
      auto marked = agent_->slots().Get({"srv"}, "mark" + c.expires, std::to_string(Now() + 60));
      ASSERT_TRUE(marked.ok());
      marked->profile->Unlock();
      agent_->slots().Remove("mark" + c.expires, false);
    } else {
      ASSERT_TRUE(lookup.ok()) << lookup.error().message();
      EXPECT_TRUE(lookup->created);
      lookup->profile->Unlock();
      agent_->slots().Remove("sig" + c.expires, false);
      agent_->slots().Blacklist("mark" + c.expires, c.expires);
      auto marked = agent_->slots().Get({"srv"}, "mark" + c.expires, std::to_string(Now() + 60));
      ASSERT_FALSE(marked.ok());
      EXPECT_TRUE(Is(marked.error(), kErrMarkedErroneous)) << marked.error().message();
      agent_->slots().Remove("mark" + c.expires, false);
    }
  }
  // Past 64 bits the text is no number at all.
  auto lookup = agent_->slots().Get({"srv"}, "sig-past", "9223372036854775808");
  ASSERT_FALSE(lookup.ok());
  EXPECT_NE(lookup.error().message().find("value out of range"), std::string::npos) << lookup.error().message();
}

TEST(ProgressTest, SinglePrecision) {
  EXPECT_EQ(Progress(0, 10), 10);
  EXPECT_EQ(Progress(8, 10), 90);
  EXPECT_EQ(Progress(52, 100), 52);
  EXPECT_EQ(Progress(58, 100), 58);
  EXPECT_EQ(Progress(0, 3), 33);
  EXPECT_EQ(Progress(1, 3), 66);
  EXPECT_EQ(Progress(5, 3), 100);
}

}  // namespace
}  // namespace moonquill::agent::probe
