/*
 * Tests the Proxy by sending probe connections through it, either to a real agent on a loopback
 * port or to a bare listener that each test scripts by hand. The tests then check what reaches the
 * agent, what the proxy logs and what it hands to the shared SyncedWaiting. The fixture owns the
 * agent and its accept task, plus one proxy whose Start runs on a task of its own and sets an
 * atomic flag when it returns. Relaying and counting happen on other tasks, so tests poll with
 * Eventually instead of checking once.
 */
#include "agent/probe/proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/graph/native_format.h"
#include "agent/probe/agent.h"
#include "agent/probe/probe_client.h"
#include "agent/probe/protocol_test_helpers.h"
#include "agent/sign/sign.h"
#include "agent/sign/test_keys.h"

namespace moonquill::agent::probe {
namespace {

using namespace std::chrono_literals;

using testing_helpers::kOneCallSample;

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The public half of this key pair goes into the agent's key set, so queries signed by Query
    // pass the agent's signature check.
    keys_ = sign::testing::GenerateKeyPair(11);
    KeySet pks;
    pks.Keys.push_back(http::PublicKey{keys_.KeyText(), "", ""});
    // The key set is stamped as just fetched and valid for a day, so it stays fresh for the whole
    // run.
    pks.FetchedAt = std::chrono::system_clock::now();
    pks.MaxAge = std::chrono::hours(24);
    agent_ = NewAgent({"srv"}, std::make_shared<app::SpecConfig>(), pks, agent_logs_.logger());
    ASSERT_TRUE(agent_);
  }
  void TearDown() override {
    // Closing the proxy ends its accept loop and closing the agent ends its own, so each join that
    // follows can return instead of waiting on a blocked loop.
    if (proxy_) proxy_->Close();
    if (proxy_task_.joinable()) proxy_task_.join();
    agent_->Close();
    if (accept_.joinable()) accept_.join();
  }

  void StartAgent() {
    // Port 0 lets the system pick a free port; Listen returns an empty Error on success, hence
    // ASSERT_FALSE.
    ASSERT_FALSE(agent_->Listen(Source("tcp://:0")));
    accept_ = std::thread([this] { agent_->Accept(); });
  }

  // A proxy in front of `addr`, its accept loop on a task of its own.
  void StartProxy(const std::string& addr, int64_t expected, const std::string& signature = "") {
    // Every fixture proxy reports into sw_, which the tests inspect after the connections end.
    proxy_ = NewProxy(Source("tcp://:0"), addr, signature, expected, logs_.logger(), sw_);
    ASSERT_FALSE(proxy_->Listen());
    proxy_task_ = std::thread([this] {
      proxy_->Start();
      // Set only after Start returns, so a test can tell a finished accept loop from one still
      // waiting.
      start_returned_ = true;
    });
  }

  std::string Query(int samples, bool valid = true) { return testing_helpers::SignedQuery(keys_, samples, valid); }

  // Waits up to 5 s for `pred`.
  template <typename F>
  bool Eventually(F pred) {
    // 500 polls of 10 ms make the 5 s; the last call catches a predicate that turned true during
    // the final sleep.
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  sign::testing::KeyPair keys_;
  log::CaptureLogger agent_logs_;
  log::CaptureLogger logs_;
  std::unique_ptr<Agent> agent_;
  std::thread accept_;
  SyncedWaiting sw_;
  std::unique_ptr<Proxy> proxy_;
  std::thread proxy_task_;
  std::atomic<bool> start_returned_{false};
};

TEST_F(ProxyTest, NoExpectedConnectionReturnsAtOnce) {
  StartAgent();
  // Zero and a negative count both mean nothing is awaited: Start must return at once without
  // accepting, and the waiting is never started.
  for (int64_t expected : {0, -3}) {
    SyncedWaiting sw;
    auto proxy = NewProxy(Source("tcp://:0"), agent_->Addr(), "", expected, logs_.logger(), sw);
    ASSERT_FALSE(proxy->Listen());
    EXPECT_NE(proxy->Addr().find("127.0.0.1:"), std::string::npos) << proxy->Addr();
    proxy->Start();
    proxy->Close();
    EXPECT_FALSE(sw.started());
  }
  EXPECT_NE(logs_.str().find("[proxy] listening on 127.0.0.1:"), std::string::npos) << logs_.str();
}

// One valid signed query for one sample, headers read, one sample written: the agent finishes a
// profile holding main(), the connection counts so Start returns, and the waiting is started with
// no error and not finished.
TEST_F(ProxyTest, CleanSampleCounts) {
  StartAgent();
  StartProxy(agent_->Addr(), 1);
  Probe probe = NewProbe(Source("tcp://:0").Protocol(), proxy_->Addr());
  auto resp = probe.SendSignature(Query(1));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_FALSE((*resp)->IsError()) << (*resp)->Line();
  EXPECT_FALSE(probe.ReadHeaders());
  ASSERT_TRUE(probe.Write(kOneCallSample).ok());
  probe.Close();

  EXPECT_TRUE(Eventually([&] { return start_returned_.load(); })) << logs_.str();
  auto profile = agent_->Profiles.RecvFor(5000ms);
  ASSERT_TRUE(profile.has_value()) << agent_logs_.str();
  graph::Profile got = graph::NewProfile();
  ASSERT_FALSE(graph::Unmarshall(profile->body, got, nullptr));
  EXPECT_NE(got.graph.FindNode("main()"), nullptr) << profile->body;
  EXPECT_TRUE(sw_.started());
  EXPECT_FALSE(sw_.finished());
  EXPECT_FALSE(sw_.GetError());
}

// Three connections carry one sample each for a query asking three, so Start returns only after
// the third and main()'s inclusive cost sums to 3.
TEST_F(ProxyTest, ThreeSamplesOneAfterTheOther) {
  StartAgent();
  StartProxy(agent_->Addr(), 3);
  std::string query = Query(3);
  for (int i = 0; i < 3; ++i) {
    Probe probe = NewProbe(Source("tcp://:0").Protocol(), proxy_->Addr());
    ASSERT_FALSE(probe.Send(kOneCallSample, query)) << i;
  }
  EXPECT_TRUE(Eventually([&] { return start_returned_.load(); })) << logs_.str();
  auto profile = agent_->Profiles.RecvFor(5000ms);
  ASSERT_TRUE(profile.has_value()) << agent_logs_.str();
  graph::Profile got = graph::NewProfile();
  ASSERT_FALSE(graph::Unmarshall(profile->body, got, nullptr));
  ASSERT_NE(got.graph.FindNode("main()"), nullptr);
  EXPECT_EQ(got.graph.FindNode("main()")->inclusive_cost.values()[0], 3);
}

// An invalid signature makes the agent answer with an error line (code 205). The proxy forwards
// that line unchanged, hands the waiting an error quoting it, and does not count the connection,
// so Start keeps waiting.
TEST_F(ProxyTest, ErrorAnswerIsForwardedAndNotCounted) {
  StartAgent();
  StartProxy(agent_->Addr(), 1);
  Probe probe = NewProbe(Source("tcp://:0").Protocol(), proxy_->Addr());
  auto resp = probe.SendSignature(Query(1, /*valid=*/false));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  ASSERT_TRUE((*resp)->IsError());
  std::string line = (*resp)->Line();
  EXPECT_TRUE(line.starts_with("Moonquill-Error: 205 ")) << line;
  probe.Close();

  EXPECT_TRUE(Eventually([&] { return sw_.finished(); })) << logs_.str();
  EXPECT_EQ(sw_.GetError().message(), "[proxy] Received an error response from the agent: " + line);
  EXPECT_FALSE(start_returned_.load());
  EXPECT_TRUE(Eventually([&] {
    return logs_.str().find("[proxy] Error processing connection: [proxy] Received an error response") !=
           std::string::npos;
  })) << logs_.str();
}

TEST_F(ProxyTest, AgentDownClosesTheProbeAndLeavesTheWaitingAlone) {
  // A port that nobody listens on any more.
  std::string down;
  {
    // The listener is destroyed at the end of this block, so its port is free and dialling it
    // fails.
    auto l = Listen(Source("tcp://:0").Protocol(), Source("tcp://:0").Addr());
    ASSERT_TRUE(l.ok());
    down = (*l)->Addr();
  }
  StartProxy(down, 1);
  auto conn = Dial(Source("tcp://:0").Protocol(), proxy_->Addr(), 2000ms);
  ASSERT_TRUE(conn.ok());
  (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  char c;
  auto n = (*conn)->Read(&c, 1);
  // The proxy ends the probe's connection itself: the read fails with EOF or another error, but
  // not by running into the 5 s deadline.
  EXPECT_TRUE(!n.ok() && (Is(n.error(), kEOF) || !Is(n.error(), kTimeout))) << (n.ok() ? "data" : n.error().message());
  EXPECT_FALSE(sw_.started());
  EXPECT_TRUE(Eventually([&] { return logs_.str().find("[proxy] Error processing connection: ") != std::string::npos; }))
      << logs_.str();
}

// The scripted agent reads the header block up to its blank line, answers continue with progress
// 100 and hangs up before any sample. The proxy must report kAgentClosedConnection to the waiting.
TEST_F(ProxyTest, AgentHangingUpFirstIsAFailure) {
  // An agent that answers and hangs up before the probe has sent its sample.
  auto l = Listen(Source("tcp://:0").Protocol(), Source("tcp://:0").Addr());
  ASSERT_TRUE(l.ok());
  std::thread agent([&] {
    auto c = (*l)->Accept();
    if (!c.ok()) return;
    BufReader br(**c);
    while (true) {
      auto line = br.ReadLine(1 << 20);
      if (!line.ok() || *line == "\n") break;
    }
    (void)(*c)->WriteAll("Moonquill-Response: continue=true&progress=100\n\n");
  });
  StartProxy((*l)->Addr(), 1);
  Probe probe = NewProbe(Source("tcp://:0").Protocol(), proxy_->Addr());
  auto resp = probe.SendSignature("a=1&signature=b");
  agent.join();
  EXPECT_TRUE(Eventually([&] { return sw_.finished(); })) << logs_.str();
  EXPECT_TRUE(Is(sw_.GetError(), kAgentClosedConnection)) << sw_.GetError().message();
  probe.Close();
}

// Stop needs no Listen: it dials the agent and writes the signature with its percent escapes
// decoded ("b%3D%3D" becomes "b=="), then "&aggreg_samples=0" and an empty line. The agent reads
// to EOF, so got holds everything Stop sent.
TEST_F(ProxyTest, StopWritesTheCancellingQueryInOneWrite) {
  auto l = Listen(Source("tcp://:0").Protocol(), Source("tcp://:0").Addr());
  ASSERT_TRUE(l.ok());
  std::string got;
  std::thread agent([&] {
    auto c = (*l)->Accept();
    if (!c.ok()) return;
    BufReader br(**c);
    (void)br.ReadAll(&got, 1 << 20);
  });
  SyncedWaiting sw;
  auto proxy = NewProxy(Source("tcp://:0"), (*l)->Addr(), "a=1&signature=b%3D%3D", 1, logs_.logger(), sw);
  EXPECT_FALSE(proxy->Stop());
  agent.join();
  EXPECT_EQ(got, "Moonquill-Query: a=1&signature=b==&aggreg_samples=0\n\n");
  EXPECT_FALSE(sw.started());
}

// One of three samples goes straight to the agent, then Stop cancels the profile; once the agent
// has no open connections, the two remaining samples must produce no profile.
TEST_F(ProxyTest, StopCancelsTheProfileOfTheAgent) {
  StartAgent();
  std::string query = Query(3);
  // One of three samples, then the cancel.
  {
    Probe probe = NewProbe(Source("tcp://:0").Protocol(), agent_->Addr());
    ASSERT_FALSE(probe.Send(kOneCallSample, query));
  }
  SyncedWaiting sw;
  auto proxy = NewProxy(Source("tcp://:0"), agent_->Addr(), query, 3, logs_.logger(), sw);
  EXPECT_FALSE(proxy->Stop());
  // The profile is gone once the agent took the cancel: the two samples
  // that would have finished it do not make a profile.
  EXPECT_TRUE(Eventually([&] { return agent_->openConnections() == 0; }));
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 2; ++i) {
    Probe probe = NewProbe(Source("tcp://:0").Protocol(), agent_->Addr());
    (void)probe.Send(kOneCallSample, query);
  }
  EXPECT_FALSE(agent_->Profiles.RecvFor(500ms).has_value()) << agent_logs_.str();
}

// Stop against a freed port returns a non-empty Error.
TEST_F(ProxyTest, StopWithoutAgentFails) {
  std::string down;
  {
    auto l = Listen(Source("tcp://:0").Protocol(), Source("tcp://:0").Addr());
    ASSERT_TRUE(l.ok());
    down = (*l)->Addr();
  }
  SyncedWaiting sw;
  auto proxy = NewProxy(Source("tcp://:0"), down, "a=1", 1, logs_.logger(), sw);
  EXPECT_TRUE(proxy->Stop());
}

// With five connections expected and none arriving, Close alone must make Start return.
TEST_F(ProxyTest, CloseEndsAWaitingAcceptLoop) {
  StartAgent();
  StartProxy(agent_->Addr(), 5);
  std::this_thread::sleep_for(20ms);
  proxy_->Close();
  EXPECT_TRUE(Eventually([&] { return start_returned_.load(); }));
}

}  // namespace
}  // namespace moonquill::agent::probe
