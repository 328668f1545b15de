// A real agent under seeded noise from several probes at once: broken and
// oversized header blocks, bad payloads, unknown and expired signatures,
// connections cut in the middle, mutated samples and interleaved connections
// of one profile. Afterwards a valid profile must still be served and queued
// whole, and the agent must close.
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/graph/native_format.h"
#include "agent/probe/agent.h"
#include "agent/probe/protocol_test_helpers.h"
#include "agent/sign/test_keys.h"

namespace moonquill::agent::probe {
namespace {

using namespace std::chrono_literals;
using testing_helpers::Base64;
using testing_helpers::Gzip;
using testing_helpers::Rng;

constexpr int kProbes = 4;
constexpr int kActionsPerProbe = 100;

constexpr std::string_view kSample =
    "file-format: MoonquillProbe\n"
    "Cost-Dimensions: wt cpu mu pmu\n"
    "threshold-1-start: main()==>PDO::exec?1=SELECT 1//1 2\n"
    "\n"
    "main()//1 100 80 1000 2000\n"
    "main()==>foo//2 50 40 500 600\n"
    "foo==>PDO::exec?1=SELECT * FROM t WHERE a = 'x'//1 10 10 10 10\n";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const std::vector<moonquill::testing::Edit> kEdits = {
    moonquill::testing::Truncation(),       moonquill::testing::ByteChange(),
    moonquill::testing::RangeDeletion(20),  moonquill::testing::RangeRepetition(80),
    testing_helpers::BytesInsertion(8),     moonquill::testing::LineRepetitionOrDeletion(),
};

std::string Mutate(const std::string& s, Rng& r) { return moonquill::testing::Mutate(s, r.engine(), kEdits, 4); }

class AgentFuzzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = sign::testing::GenerateKeyPair(7);
    stranger_ = sign::testing::GenerateKeyPair(8);
    KeySet pks;
    pks.Keys.push_back(http::PublicKey{keys_.KeyText(), "", ""});
    pks.FetchedAt = std::chrono::system_clock::now();
    pks.MaxAge = std::chrono::hours(24);
    agent_ = NewAgent({"srv"}, std::make_shared<app::SpecConfig>(), pks, logs_.logger());
    ASSERT_TRUE(agent_);
    ASSERT_FALSE(agent_->Listen(Source("tcp://127.0.0.1:0")));
    accept_ = std::thread([this] { agent_->Accept(); });
  }
  void TearDown() override {
    if (agent_) agent_->Close();
    if (accept_.joinable()) accept_.join();
  }

  std::string Query(const std::string& extra, int64_t expires_in = 3600,
                    const sign::testing::KeyPair* signer = nullptr) {
    std::string signed_part = "agentIds=srv&expires=" + std::to_string(Now() + expires_in) +
                              "&profileSlot=slot1&collabToken=ct&userId=u1" + extra;
    return signed_part + "&signature=" + url::QueryEscape((signer ? *signer : keys_).SignText(signed_part));
  }

  // The client's connections get deadlines, so that a misbehaving agent
  // fails the test instead of hanging it.
  std::unique_ptr<Conn> Connect() {
    auto conn = Dial("tcp", agent_->Addr(), 5000ms);
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    if (!conn.ok()) return nullptr;
    (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 60s);
    (*conn)->SetWriteDeadline(std::chrono::steady_clock::now() + 60s);
    return std::move(*conn);
  }

  // Reads the answer up to its empty line, sending `yaml` through the
  // exchange when the answer asks for it. The first line is returned.
  // With `cut`, the probe goes away after the YAML it sent.
  static std::string ReadAnswer(Conn& conn, BufReader& br, const std::string& yaml, bool cut = false) {
    auto first = br.ReadLine(1 << 20);
    if (!first.ok()) return "";
    if (first->find("moonquill_yml=true") != std::string::npos) {
      (void)conn.WriteAll(yaml);
      if (cut) (void)conn.CloseWrite();
    }
    while (true) {
      auto line = br.ReadLine(1 << 20);
      if (!line.ok() || *line == "\n") break;
    }
    return *first;
  }

  // One whole probe connection; the first answer line is returned.
  std::string Exchange(const std::string& headers, std::string_view sample,
                       const std::string& yaml = "Moonquill-Yaml-Size: 0\n", bool cut = false) {
    auto conn = Connect();
    if (!conn) return "";
    (void)conn->WriteAll(headers);
    BufReader br(*conn);
    std::string first = ReadAnswer(*conn, br, yaml, cut);
    // A continue answer asks for the sample; after the aborted answer the
    // agent has closed, and what is sent goes nowhere.
    if (first.starts_with("Moonquill-Response: ")) {
      (void)conn->WriteAll(sample);
      (void)conn->CloseWrite();
      std::string rest;
      (void)br.ReadAll(&rest, 1 << 20);
    }
    return first;
  }

  // Sends raw bytes, then closes in one of several ways.
  void Raw(const std::string& bytes, Rng& r) {
    auto conn = Connect();
    if (!conn) return;
    (void)conn->WriteAll(bytes);
    switch (r.Pick(3)) {
      case 0: {  // reset, without reading anything
        linger l{1, 0};
        setsockopt(conn->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
      }
      case 1: {  // half-close, then read what comes
        (void)conn->CloseWrite();
        BufReader br(*conn);
        std::string rest;
        (void)br.ReadAll(&rest, 1 << 20);
        break;
      }
      default:  // plain close
        break;
    }
  }

  void Noise(unsigned seed) {
    Rng r(seed);
    for (int i = 0; i < kActionsPerProbe; ++i) {
      std::string tag = "&n=" + std::to_string(seed) + "-" + std::to_string(i);
      std::string n = "&aggreg_samples=" + std::to_string(1 + r.Pick(3));
      std::string valid = "Moonquill-Query: " + Query(n + tag) + "\n";
      switch (r.Pick(13)) {
        case 0:  // random bytes, with or without the end of a block
          Raw(r.Bytes(1 + r.Pick(3000)) + (r.Pick(2) ? "\n\n" : ""), r);
          break;
        case 1:  // a header block cut short
          Raw(valid.substr(0, r.Pick(valid.size())), r);
          break;
        case 2:  // one line above the line limit
          Raw("Moonquill-Query: " + std::string(kMaxHeaderLineSize + 1, 'a') + "\n\n", r);
          break;
        case 3: {  // many long lines, each below the limit
          std::string block = valid;
          for (int k = 0; k < 3; ++k) block += "X-Pad: " + std::string(kMaxHeaderLineSize - 16, 'p') + "\n";
          Raw(block + "\n", r);
          break;
        }
        case 4: {  // bad project YAML payloads in the query
          std::string yml;
          switch (r.Pick(4)) {
            case 0: yml = "%%%not-base64"; break;
            case 1: yml = url::QueryEscape(Base64(r.Bytes(1 + r.Pick(64)))); break;
            case 2: yml = url::QueryEscape(Base64(Gzip(std::string(4 << 20, 'y')))); break;
            default: yml = url::QueryEscape(Base64(Gzip("metrics: [").substr(0, 12))); break;
          }
          Exchange("Moonquill-Query: " + Query("&aggreg_samples=1&config_yml=" + yml + tag) + "\n\n", kSample);
          break;
        }
        case 5:  // signed by a key the agent does not hold
          Exchange("Moonquill-Query: " + Query(n + tag, 3600, &stranger_) + "\n\n", kSample);
          break;
        case 6:  // already expired
          Exchange("Moonquill-Query: " + Query(n + tag, -10) + "\n\n", kSample);
          break;
        case 7:  // a mutated sample
          Exchange(valid + "\n", Mutate(std::string(kSample), r));
          break;
        case 8: {  // a sample cut off by a reset
          auto conn = Connect();
          if (!conn) break;
          (void)conn->WriteAll(valid + "\n");
          BufReader br(*conn);
          ReadAnswer(*conn, br, "");
          (void)conn->WriteAll(kSample.substr(0, r.Pick(kSample.size())));
          linger l{1, 0};
          setsockopt(conn->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
          break;
        }
        case 9: {  // a broken project YAML exchange
          std::string yaml;
          bool cut = false;
          switch (r.Pick(4)) {
            case 0: yaml = "Moonquill-Yaml-Size: -5\n"; break;
            case 1: yaml = "Moonquill-Yaml-Size: 99999999999999\n"; break;
            case 2: yaml = "Moonquill-Yaml-Size: 100\nshort"; cut = true; break;
            default: yaml = "garbage instead of a size line\n"; break;
          }
          Exchange(valid + "Moonquill-Probe: moonquill_yml\n\n", kSample, yaml, cut);
          break;
        }
        case 10: {  // connections of one profile at once, from probes of their own
          std::string headers = "Moonquill-Query: " + Query("&aggreg_samples=2" + tag) + "\n\n";
          std::string other = Mutate(std::string(kSample), r);
          std::thread second([&] { Exchange(headers, other); });
          Exchange(headers, kSample);
          second.join();
          break;
        }
        case 11:  // more requests than the profile has samples
          for (int k = 0; k < 3; ++k) Exchange("Moonquill-Query: " + Query("&aggreg_samples=1" + tag) + "\n\n", kSample);
          break;
        default:  // connected, then gone
          Raw("", r);
          break;
      }
    }
  }

  sign::testing::KeyPair keys_, stranger_;
  // Aggregations are detached: one may log its cancellation after the test.
  log::CaptureLogger& logs_ = log::CaptureLogger::Lasting(log::lib::kWarning);
  std::unique_ptr<Agent> agent_;
  std::thread accept_;
};

TEST_F(AgentFuzzTest, ValidProfileServedAfterNoise) {
  // A profile whose signature runs out around the time of the noise: its
  // second sample comes either before or after the expiry, and either way is
  // answered.
  std::string expiring = "Moonquill-Query: " + Query("&aggreg_samples=2&n=expiring", 2) + "\n\n";
  EXPECT_TRUE(Exchange(expiring, kSample).starts_with("Moonquill-Response: continue=true"));

  std::vector<std::thread> probes;
  for (int p = 0; p < kProbes; ++p) probes.emplace_back([this, p] { Noise(100 + static_cast<unsigned>(p)); });
  for (auto& t : probes) t.join();

  EXPECT_TRUE(Exchange(expiring, kSample).starts_with("Moonquill-"));

  std::string headers = "Moonquill-Query: " + Query("&aggreg_samples=3&n=final") + "\n\n";
  std::string sample = std::string(kSample) + "foo==>final_marker//1 1 1 1 1\n";
  EXPECT_EQ(Exchange(headers, sample), "Moonquill-Response: continue=true&progress=33&wait=0&first_sample=true\n");
  EXPECT_EQ(Exchange(headers, sample), "Moonquill-Response: continue=true&progress=66&wait=0\n");
  EXPECT_EQ(Exchange(headers, sample), "Moonquill-Response: continue=false\n");

  // Profiles of the noise come out too; ours is the one with the marker.
  std::optional<http::ProfileRequest> ours;
  while (!ours) {
    auto next = agent_->Profiles.RecvFor(20000ms);
    ASSERT_TRUE(next.has_value()) << "the valid profile never came out";
    if (next->body.find("final_marker") != std::string::npos) ours = std::move(next);
  }
  EXPECT_NE(ours->queryString.find("&n=final"), std::string::npos);
  graph::Profile merged = graph::NewProfile();
  ASSERT_FALSE(graph::Unmarshall(ours->body, merged, nullptr)) << ours->body;
  graph::Node* foo = merged.graph.FindNode("foo");
  ASSERT_NE(foo, nullptr) << ours->body;
  EXPECT_EQ(foo->inclusive_cost.values()[0], 6) << ours->body;
  EXPECT_EQ(merged.graph.FindNode("final_marker")->inclusive_cost.values()[0], 3) << ours->body;
  EXPECT_EQ(ours->body.find("'x'"), std::string::npos) << ours->body;

  EXPECT_FALSE(agent_->Close());
  accept_.join();
  EXPECT_EQ(agent_->openConnections(), 0);
}

}  // namespace
}  // namespace moonquill::agent::probe
